// The service's parts and what each of them reaches of the others, built in
// one place. The program installs Root::Program(), bound to the service's own
// functions, before anything starts; a test builds a root with stand-ins for
// the parts it does not run for real and installs it for its span
// (ScopedRoot). A part that a root leaves empty is skipped where it is used
// (logged where that matters).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/error.h"
#include "common/base/json.h"
#include "talue/common/reconnect.h"
#include "talue/service/sessionctl.h"
#include "talue/service/status.h"

namespace app {
struct UEConfig;
}

namespace talue {

struct Root {
  // ---- session control (sessionctl.cpp) ----
  // The user and the server a sign-in chose; fails when the record could
  // not be stored.
  std::function<base::Status(const std::string& workspace, const std::string& supi, const std::string& username,
                             const std::string& server)>
      config;
  tcommon::ConnectFunc connect;                                // the reconnect workers' connect (Reconnect)
  std::function<base::Result<std::string>()> disconnect;      // Disconnect
  std::function<void(bool cleanup)> logout;                   // Logout (with certificate clean-up)
  std::function<void()> cleanup;                              // Cleanup: ends the process
  // How getIp resolves the edge server's name (empty: the system resolver)
  // and pings each address it found (empty: the system's ping).
  Resolver resolve;
  Pinger ping;
  // The client rules' fetch of a connect (empty: not fetched, logged).
  RulesFetch fetchRules;

  // ---- the connection status (status.cpp) ----
  // The status name of the current session (empty: "SessionDisconnected").
  std::function<std::string()> connStatus;
  // The current session's view (empty or nullopt: no application or no
  // session).
  std::function<std::optional<SessionView>()> sessionProbe;

  // ---- the UE application ----
  std::function<void(std::shared_ptr<app::UEConfig>)> ueEventReceiver;  // UeEventReceiver
  // The user certificate's enrolment that GetUserCertificate starts, with
  // its transaction id.
  std::function<void(const std::string& transId)> enrolUserCert;
  // CreateCert's enrolment, with the production service or the staging one.
  std::function<void(const std::string& transId, bool prod)> createCert;
  // The speed test the UI shows as it runs (StartSpeedtest): its answer.
  std::function<std::string()> startSpeedTest;

  // ---- the subscriber API and the TPM ----
  // The user's verification (VerifyUser).
  std::function<base::Status(const std::string& workspace, const std::string& userId)> verifyUser;
  // EnableTpm with the request: its own event tells the UI the outcome.
  std::function<base::Status(const base::Json& req)> enableTpm;

  // ---- the IKE daemon (ikedaemon.cpp, reset.cpp) ----
  std::function<void()> startIPSec;              // StartIPSec
  std::function<void()> monitorCharonSvcStatus;  // MonitorCharonSvcStatus
  std::function<void()> checkIpSecStatus;        // the UE configuration's IpSecStatus
  std::function<bool()> charonInRuningState;     // CharonInRuningState
  std::function<void()> startIKEEXTSvc;          // StartIKEEXTSvc
  std::function<base::Status()> resetService;    // ResetService: ends the process

  // ---- the tunnel, routes and the host's network ----
  std::function<std::string()> externalIP;  // GetExternalIP
  std::function<base::Status()> deleteDefaultDataAdaptorRoute;
  std::function<void()> registerWindowsCallbacks;
  std::function<void()> registerRouteEventCallbacks;
  std::function<void(const std::string&, bool)> removeTERoutes;  // RemoveTERoutes
  std::function<void(const std::string& name)> restartAdapater;   // RestartAdapater
  std::function<void(const std::string& name)> getDniDneStatus;   // GetDniDneStatus
  std::function<void()> dumpRouteAndDnsInfo;                      // DumpRouteAndDnsInfo
  std::function<void()> closeCheckInternetStatus;                 // the connectivity watcher's end

  // ---- reconnects ----
  std::function<void(tcommon::ConnectFunc, std::atomic<bool>*, bool, bool, bool)> connectOnCrash;
  std::function<void(tcommon::ConnectFunc, std::atomic<bool>*, bool, uint32_t, int64_t)> tryWaitAndReconnect;
  // The reconnect worker, run in the caller's task with connect, the
  // reconnect flag and the configuration's ipv6 flag bound.
  std::function<void()> tryReconnect;

  // ---- the cloud ----
  std::function<void()> syncClientRules;            // SyncClientRules with the record's places
  std::function<void()> periodicFetchRemoteConfig;  // PeriodicFetchRemoteConfig("v2", ...)

  // How a part starts a task (empty: a guarded new task).
  std::function<void(std::function<void()>)> go;

  // The program's root: every part bound to the service's own functions.
  static Root Program();
};

// The root in force (the program's until one is installed).
std::shared_ptr<const Root> CurrentRoot();
void InstallRoot(Root root);

// The root in force with `change` made to a copy of it: a test's root with
// a part or two of its own, installed with InstallRoot or ScopedRoot.
Root ChangedRoot(const std::function<void(Root&)>& change);

// Installs a root for a scope and puts the former one back at its end.
class ScopedRoot {
 public:
  explicit ScopedRoot(Root root);
  ~ScopedRoot();
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::shared_ptr<const Root> former_;
};

}  // namespace talue
