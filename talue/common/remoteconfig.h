// The remote configuration: the client configuration of the client service
// (edge servers, error texts, version, log settings per user and workspace,
// a default exclude list), fetched into the one process-wide record
// common::remoteConfig, with the user's identity and location (version "v2")
// and a check of the user's public address.
#pragma once

#include <functional>
#include <string>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "ueapp/common/http.h"
#include "ueapp/common/state.h"

namespace tcommon {

// Local override: read the configuration from LocalConfigPath when
// LocalConfig is neither empty nor "false" (both empty in this client).
extern common::Shared<std::string> LocalConfig;
extern common::Shared<std::string> LocalConfigPath;
// The public IP-echo service asked with "?format=json" (a setting); its
// certificate is checked against the system's roots.
inline constexpr const char* kDefaultUserIpEchoUrl = "https://api.ipify.org";
extern common::Shared<std::string> UserIpEchoUrl;

inline constexpr base::Duration kRemoteConfigPeriod = base::Second * 300;
inline constexpr base::Duration kRemoteConfigRetry = base::Second * 20;

// "v1" -> "/config", "v2" -> "/config/v2"; followed by "/" and the platform word.
std::string getConfigAPI(const std::string& version);
// The platform word: the first word of the system text, lower-cased ("windows").
std::string PlatformWord();

base::Result<std::string> GetRemoteConfig(const std::string& version, const std::string& userName,
                                          const std::string& workspace);
common::HttpResult doConfigV2(const std::string& url, const std::string& userName, const std::string& workspace);
// The "v2" request body, keys "ln", "lt", "tenantname", "userid", "userloc".
std::string ConfigV2Body(const std::string& userName, const std::string& workspace);
bool userIpChanged();
void HandleLoggerConfig(const std::string& userName, const std::string& workspace);

// The task: a pass at once, then one every 300 s; while no server list is
// held a failed pass is retried after 20 s. Returns only when `stop`
// (optional) answers true after a pass.
void PeriodicFetchRemoteConfig(const std::string& version, std::function<std::string()> userName,
                               std::function<std::string()> workspace, std::function<std::string()> supi,
                               std::function<bool()> stop = {});

// The user access report made before a "v2" request when the public address
// changed (bound to the UE application's LogUserAccess).
extern common::Shared<std::function<base::Status()>> LogUserAccessFunc;

// Waits (real time, at most `limit`) until the tasks the fetches started
// (log settings, default exclude list) have ended (tests).
bool WaitRemoteConfigTasks(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// Empties the record and its side state (tests).
void ResetRemoteConfigForTest();

}  // namespace tcommon
