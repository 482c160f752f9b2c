// The client rules: the administrator's policy for one user of one workspace,
// fetched from the operations service (POST TopsEndpoint + "/clients/apprules")
// and applied to the configuration record, the upgrade settings, the log
// manager, the always-connected watchdog, the tunnel MTU and the access lists
// that drive split-tunnel routing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "ueapp/common/state.h"

namespace tcommon {

// One traffic filter; only IP is acted on.
struct SdfT {
  std::string IP;        // "ip"
  std::string Port;      // "port"
  std::string Protocol;  // "protocol"
};

// One rule: the addresses of all its filters.
struct RuleList {
  std::string Appid;       // "appid"
  std::string Fqdn;        // "fqdn"
  std::vector<SdfT> Sdfs;  // "sdfs"
};

// The operations service's answer. Keys match without regard to case,
// unknown keys are ignored, a missing key or null leaves the zero value, a
// value of the wrong JSON type fails the decode.
struct ClientRules {
  std::vector<RuleList> Excludelist;    // "excludelist"
  std::vector<RuleList> Includelist;    // "includelist"
  std::vector<RuleList> PerfServList;   // "perfservlist"
  bool IsAlwaysConnected = false;       // "isalwayson"
  bool LogsAutoUpload = false;          // "logsautoupload"
  bool LogsInstantUpload = false;       // "logsinstantupload"
  bool IsConnect = false;               // "isconnect"
  bool AutoUpgrade = false;             // "autoupgrade"
  int64_t AutoUpgradeDuration = 0;      // "autoupgradedur", seconds
  std::string DnsIp;                    // "dnsip"
  uint64_t TunMtu = 0;                  // "tunMtu"; 0: no change
  bool UplSpeedTestRep = false;         // "uplspeedtestrep"; nothing acts on it
  bool IsUserDashboardEnable = false;   // "isuserdashboardenable"
  bool IsSia = false;                   // "issia"
  bool IsSpa = false;                   // "isspa"
  bool IsXdr = false;                   // "isxdr"
  bool IsSilentAuth = false;            // "issilentauth"
  bool SpeedTest = false;               // no key: the service never sends it
  bool IsResetService = false;          // "clientresetflag"
  bool IkeService = false;              // "ikeservice"
  uint32_t UnInstallCode = 0;           // "uninstallcode"
  bool EnableHROT = false;              // "enable_hrot"
  std::string DevPosUrl;                // "devposurl"
  bool AllowLanTraffic = false;         // "allow_lan_traffic"
  std::vector<RuleList> Trustpathlist;  // "trustpathlist"

  template <typename V, typename R>
  static void Fields(V&& v, R& r) {
    v("excludelist", r.Excludelist);
    v("includelist", r.Includelist);
    v("perfservlist", r.PerfServList);
    v("isalwayson", r.IsAlwaysConnected);
    v("logsautoupload", r.LogsAutoUpload);
    v("logsinstantupload", r.LogsInstantUpload);
    v("isconnect", r.IsConnect);
    v("autoupgrade", r.AutoUpgrade);
    v("autoupgradedur", r.AutoUpgradeDuration);
    v("dnsip", r.DnsIp);
    v("tunMtu", r.TunMtu);
    v("uplspeedtestrep", r.UplSpeedTestRep);
    v("isuserdashboardenable", r.IsUserDashboardEnable);
    v("issia", r.IsSia);
    v("isspa", r.IsSpa);
    v("isxdr", r.IsXdr);
    v("issilentauth", r.IsSilentAuth);
    v("clientresetflag", r.IsResetService);
    v("ikeservice", r.IkeService);
    v("uninstallcode", r.UnInstallCode);
    v("enable_hrot", r.EnableHROT);
    v("devposurl", r.DevPosUrl);
    v("allow_lan_traffic", r.AllowLanTraffic);
    v("trustpathlist", r.Trustpathlist);
  }
};

// Strict decoding of cloud input (see ClientRules).
base::Result<ClientRules> DecodeClientRules(std::string_view body);
base::Json ToJson(const ClientRules& r);
// The rules' JSON for the log: the uninstall passcode shows as "***".
std::string RulesForLog(const ClientRules& r);
// A received body for the log: the value of "uninstallcode" (any case, at any
// depth) shows as "***"; a body that is no JSON is logged as "<not JSON, N bytes>".
std::string BodyForLog(std::string_view body);

// The configuration writer handed to the fetch-and-apply.
using PersistFunc = std::function<base::Status()>;

// TopsEndpoint + "/clients/apprules".
std::string getOpsClientRulesEndpoint();
base::Result<ClientRules> fetchRules(const std::string& tenantName, const std::string& userId);
// Fetch, store and apply under the rules lock; failures are logged.
void FetchNApplyRules(const std::string& tenantName, const std::string& userId, PersistFunc persist);
void UpdateClientRules(const ClientRules& rules);
void applyRules(PersistFunc persist, ClientRules rules);
void applySplitTunnelRules(const ClientRules& rules);
void applyCgwRules(const ClientRules& rules);
// The client-rules task: FetchNApplyRules at once, then every 900 s of the
// clock, with the workspace and user read afresh each pass. Returns only when
// `stop` (optional) answers true after a pass.
inline constexpr base::Duration kClientRulesPeriod = base::Second * 900;
void SyncClientRules(std::function<std::string()> workspace, std::function<std::string()> userName, PersistFunc persist,
                     std::function<bool()> stop = {});

// The package lists shared with the remote configuration, read and replaced
// under their own lock.
struct RuleLists {
  std::vector<RuleList> tOpsExcludeList;
  std::vector<RuleList> tOpsIncludeList;
  std::vector<RuleList> defaultExcludeList;
  std::vector<RuleList> defaultIncludeList;
};
extern common::Shared<RuleLists> ruleLists;

// The UE application's MTU change (SetTunMTU): changes the live data
// adapter's MTU when connected, else remembers it (app::SetTunMTU; tests
// put their own).
using SetTunMTUFunc = std::function<base::Status(uint32_t)>;
extern common::Shared<SetTunMTUFunc> SetTunMTUHook;
// Whether the current UE session is PDU-established (bound at start; absent:
// not connected).
extern common::Shared<std::function<bool()>> IsSessionEstablishedHook;
bool isSessionEstablished();

// Forgets the lists and re-creates the notifier (tests).
void ResetClientRulesForTest();

}  // namespace tcommon
