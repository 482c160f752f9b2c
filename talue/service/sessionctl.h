// Session control: take the user and the selected server (Config), connect
// (checks, the IKE connection loaded into the daemon, routes, registration),
// disconnect, log out and clean up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "talue/service/request.h"

namespace talue {

// The IKE connection's name.
inline constexpr const char* kIkeConnName = "taledge";

// Connect attempts in a row that found the daemon down with a VICI error
// flagged; at MaxRetry the next such attempt resets the service.
extern std::atomic<int64_t> ipSecReadyChkCnt;

// Fails with the record write's error when the record could not be stored.
base::Status Config(const std::string& workspace, const std::string& supi, const std::string& username,
                    const std::string& serveraddr);
// "Register Sent", or the error (the text "Register Failed" goes with it).
base::Result<std::string> Connect();
// The reconnect workers' connect: as Connect, but it starts nothing once the
// user has disconnected (an answer, not an error: nothing to report).
base::Result<std::string> Reconnect();
base::Status loadConfig();
base::Result<std::string> getIp(const std::string& host);
void doPreConnect();
// "PDU Release Sent" or "Disconnect not allowed"; never an error.
std::string Disconnect();
base::Status Logout(bool cleanup);
// Ends the process with status 0.
void Cleanup();
// The service's stop: the session ends without waiting for the network, and
// the tunnel (address, routes, DNS servers), the edge host routes, the
// resolver's change and the IKE daemon go, as a disconnect leaves the machine.
void StopTeardown();

// ---- the commands of session control ----

// Config: the user name's workspace and the chosen server, taken in a task
// ("ConfigUpdated", or "ConfigUpdateFailed" with the write's error); while
// connected nothing changes.
Answer OnConfig(const base::Json& req);
// Disconnect: refused while always-connected is on; else the user's
// disconnect is recorded and Disconnect runs in a task.
Answer OnDisconnect(const base::Json& req);
// Logout with the request's "cleanup" flag.
Answer OnLogout(const base::Json& req);

// ---- what getIp and a connect reach of the host (parts of the root) ----

// The name resolution getIp uses; the system's gives the addresses in the
// order the resolver gives them.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
base::Result<std::vector<std::string>> SystemResolve(const std::string& host);

// One IPv4 ping of two echo requests: whether any answer came and the
// minimum round-trip time in milliseconds.
struct PingResult {
  bool answered = false;
  double minRttMs = 0;
};
using Pinger = std::function<PingResult(const std::string& address)>;
PingResult SystemPing(const std::string& address);  // through utils::PingCmd

// The client rules' fetch of a connect; the program's is FetchRules:
// FetchNApplyRules with the workspace, the user name and the configuration
// write as write-back.
using RulesFetch = std::function<void(const std::string& workspace, const std::string& username)>;
void FetchRules(const std::string& workspace, const std::string& username);

}  // namespace talue
