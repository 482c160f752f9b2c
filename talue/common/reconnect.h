// The reconnect workers: wait, make sure the network answers, wait for a
// busy session to settle, fall back to another edge server after too many
// attempts, then start the service core's connect operation; and the
// decision whether to reconnect after the service itself restarted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "ueapp/common/state.h"

namespace tcommon {

// Attempts before the fallback, and busy-session retries before the reset.
inline constexpr int64_t MaxRetry = 5;
// Wait between internet checks while no session exists.
inline constexpr base::Duration internetCheckInterval = base::Second * 10;
// Busy-session retries so far (shared by every worker).
extern std::atomic<int64_t> retryCount;
// A delayed reconnect is waiting or running.
extern std::atomic<bool> IsReconnectRunning;

// The service core's connect operation: a text and an error.
using ConnectFunc = std::function<base::Result<std::string>()>;

// The user has disconnected (or logged out) since the last connect, or did
// so since the worker began (`since`: DisconnectCount() at its start; a
// connect of the user's own after that does not revive it): a worker that
// asks ends without another attempt, and says so in the log under its name.
bool UserStoppedReconnect(const char* worker, std::optional<uint64_t> since = std::nullopt);
// Disconnects and log-outs of the user so far.
uint64_t DisconnectCount();
void NoteUserDisconnect();

void TryWaitAndReconnect(ConnectFunc connect, std::atomic<bool>* isReconnect, bool ipv6, uint32_t waitSec,
                         int64_t retryCounter);
// True to give up, false to go on.
bool HandleMaxReconnectTries();
void TryReconnect(ConnectFunc connect, std::atomic<bool>* isReconnect, bool ipv6);
void ConnectOnCrash(ConnectFunc connect, std::atomic<bool>* isReconnect, bool isAlwaysOn, bool isConnected, bool ipv6);
// The machine has been up for at most 40 s.
bool SystemRebooted();

// The remote configuration fetch of the fallback (GetRemoteConfig with the
// API version, user name and workspace), bound at start; absent: the fetch
// fails.
using RemoteConfigFetch =
    std::function<base::Status(const std::string& version, const std::string& user, const std::string& workspace)>;
extern common::Shared<RemoteConfigFetch> GetRemoteConfigHook;

}  // namespace tcommon

namespace tcommon {

// The cloud report of a failed UE event: "Event <name>" with the event as
// "addl_info"; the developer message becomes "EAP-5G-START not received"
// when the current session has not received the EAP-5G start.
base::Status LogUeEvent(const std::string& eventName, const std::string& userMsg, const std::string& devMsg,
                        uint32_t code, const std::string& data);

}  // namespace tcommon
