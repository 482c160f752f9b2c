// The connection as the UI and the tray see it: the status name derived from
// the UE session's state, the service state record's updates, and the
// status event "GetStatusSuccess".
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/base/error.h"
#include "common/base/json.h"
#include "talue/service/request.h"

namespace talue {

// The IKE daemon is up and its event listeners run (set by the daemon control).
extern std::atomic<bool> servicesIsReady;

// What the status needs of the UE application's current session.
struct SessionView {
  int state = 0;            // UEState: 0 IDLE ... 6 PDU-ESTABLISHED ... 14 DE-REGISTERED
  std::string smfUeIpAddr;  // the inner address the SMF assigned
  std::string ikeServer;    // the UE configuration's IkeServer
};
// The root's sessionProbe gives it; without one there is no session.

// The status name of a session state.
std::string ConnStatusOf(std::optional<int> ueState);
// The status name of the current session.
std::string getConnStatusOfSession();

// Stops the connectivity watcher: its stop queue is closed once and
// forgotten; a second stop, or one after the watcher ended, returns at once.
void CloseCheckInternetStatus();

void setCurrState(const std::string& state, bool clearAddress);
std::string getUeIp();
std::pair<std::string, std::string> getServer();
std::string getServerName(const std::string& address);
base::Result<base::Json> getStatus();
void GetStatus();
void GetStatusForTray();
// GetConnStatus: the connection status as the state part derives it.
Answer OnGetConnStatus(const base::Json& req);

}  // namespace talue
