#include "talue/common/clientrules.h"

#include <strings.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "talue/common/hooks.h"
#include "talue/common/notifychan.h"
#include "talue/common/upgrade.h"
#include "talue/common/userconfig.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"
#include "ueapp/app/tunnel.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/http.h"

namespace tcommon {

common::Shared<RuleLists> ruleLists;
common::Shared<SetTunMTUFunc> SetTunMTUHook{SetTunMTUFunc([](uint32_t mtu) { return app::SetTunMTU(mtu); })};
common::Shared<std::function<bool()>> IsSessionEstablishedHook{std::function<bool()>([] {
  auto srv = app::server.Get();
  if (!srv) return false;
  auto sess = srv->GetDefUeSess();
  return sess && sess->IsStatePduEstablished();
})};

namespace {

std::mutex topsSyncMutex;  // one fetch-and-apply at a time

[[noreturn]] void TypeError(const char* key, const base::Json& v, const char* want) {
  std::string got = v.is_number() ? "number" : v.is_boolean() ? "bool" : v.type_name();
  throw std::runtime_error(
      fmt::format("json: cannot unmarshal {} into Go struct field ClientRules.{} of type {}", got, key, want));
}

void ReadValue(const char* key, const base::Json& v, bool& out) {
  if (!v.is_boolean()) TypeError(key, v, "bool");
  out = v.get<bool>();
}
void ReadValue(const char* key, const base::Json& v, std::string& out) {
  if (!v.is_string()) TypeError(key, v, "string");
  out = v.get<std::string>();
}
void ReadValue(const char* key, const base::Json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return;
  }
  TypeError(key, v, "int64");
}
template <typename U>
requires std::is_unsigned_v<U> &&
    (!std::is_same_v<U, bool>)void ReadValue(const char* key, const base::Json& v, U& out) {
  const char* want = sizeof(U) == 8 ? "uint64" : "uint32";
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<U>::max()) {
    out = static_cast<U>(v.get<uint64_t>());
    return;
  }
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0 &&
      static_cast<uint64_t>(v.get<int64_t>()) <= std::numeric_limits<U>::max()) {
    out = static_cast<U>(v.get<int64_t>());
    return;
  }
  TypeError(key, v, want);
}

void ReadValue(const char* key, const base::Json& v, SdfT& out);
void ReadValue(const char* key, const base::Json& v, RuleList& out);
template <typename T>
void ReadValue(const char* key, const base::Json& v, std::vector<T>& out);

// A member read: missing or null leaves the field.
template <typename T>
void ReadMember(const base::Json& obj, const char* key, T& out) {
  const base::Json* v = base::FindKey(obj, key);
  if (!v || v->is_null()) return;
  ReadValue(key, *v, out);
}

void ReadValue(const char* key, const base::Json& v, SdfT& out) {
  if (!v.is_object()) TypeError(key, v, "common.SdfT");
  ReadMember(v, "ip", out.IP);
  ReadMember(v, "port", out.Port);
  ReadMember(v, "protocol", out.Protocol);
}
void ReadValue(const char* key, const base::Json& v, RuleList& out) {
  if (!v.is_object()) TypeError(key, v, "common.RuleList");
  ReadMember(v, "appid", out.Appid);
  ReadMember(v, "fqdn", out.Fqdn);
  ReadMember(v, "sdfs", out.Sdfs);
}
template <typename T>
void ReadValue(const char* key, const base::Json& v, std::vector<T>& out) {
  if (!v.is_array()) TypeError(key, v, "[]");
  out.clear();
  for (const auto& e : v) {
    T item{};
    if (!e.is_null()) ReadValue(key, e, item);
    out.push_back(std::move(item));
  }
}

base::Json RulesJson(const std::vector<RuleList>& l) {
  base::Json a = base::Json::array();
  for (const auto& r : l) {
    base::Json sdfs = base::Json::array();
    for (const auto& s : r.Sdfs) sdfs.push_back(base::Json{{"ip", s.IP}, {"port", s.Port}, {"protocol", s.Protocol}});
    base::Json o = base::Json::object();
    o["appid"] = r.Appid;
    o["fqdn"] = r.Fqdn;
    o["sdfs"] = sdfs;
    a.push_back(o);
  }
  return a;
}

void RedactCode(base::Json& j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (strcasecmp(k.c_str(), "uninstallcode") == 0)
        v = "***";
      else
        RedactCode(v);
    }
  } else if (j.is_array()) {
    for (auto& v : j) RedactCode(v);
  }
}

bool EqualFold(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool GatewayMode() { return EqualFold(common::GwMode.Get(), "true") || EqualFold(common::GwType.Get(), "lgw-vpp"); }

std::vector<std::string> WantedIPs(const std::vector<RuleList>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules)
    for (const auto& s : r.Sdfs) out.push_back(s.IP);
  return out;
}

// Entries not labelled "local" whose key and label are both outside `wanted`.
std::vector<std::string> StaleEntries(const common::AccessMap& m, const std::vector<std::string>& wanted) {
  std::set<std::string> w(wanted.begin(), wanted.end());
  std::vector<std::string> out;
  for (const auto& [key, attr] : m) {
    if (attr.Label == "local") continue;
    if (w.count(key) || w.count(attr.Label)) continue;
    out.push_back(key);
  }
  return out;
}

std::vector<std::string> Keys(const common::AccessMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// The record's reset flag as it stands (false for a record of another kind).
bool RecordResetFlag() {
  auto uc = std::dynamic_pointer_cast<UserConfig>(common::userConfig.Get());
  if (!uc) return false;
  return uc->With([](UserInitConfig& c) { return c.ResetService; });
}

}  // namespace

base::Result<ClientRules> DecodeClientRules(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object())
    return base::Failf("json: cannot unmarshal {} into Go value of type common.ClientRules", j->is_number() ? "number"
                                                                                             : j->is_boolean()
                                                                                                 ? "bool"
                                                                                                 : j->type_name());
  ClientRules r;
  try {
    ClientRules::Fields([&](const char* key, auto& field) { ReadMember(*j, key, field); }, r);
  } catch (const std::exception& e) {
    return base::Failf("{}", e.what());
  }
  return r;
}

base::Json ToJson(const ClientRules& r) {
  base::Json j = base::Json::object();
  ClientRules::Fields(
      [&](const char* key, const auto& field) {
        using F = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<F, std::vector<RuleList>>)
          j[key] = RulesJson(field);
        else
          j[key] = field;
      },
      r);
  return j;
}

std::string RulesForLog(const ClientRules& r) {
  base::Json j = ToJson(r);
  j["uninstallcode"] = "***";
  return j.dump();
}

std::string BodyForLog(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j) return fmt::format("<not JSON, {} bytes>", body.size());
  RedactCode(*j);
  return j->dump();
}

std::string getOpsClientRulesEndpoint() { return common::TopsEndpoint.Get() + "/clients/apprules"; }

bool isSessionEstablished() {
  auto f = IsSessionEstablishedHook.Get();
  return f && f();
}

base::Result<ClientRules> fetchRules(const std::string& tenantName, const std::string& userId) {
  if (tenantName.empty() || userId.empty()) return base::Failf("Invalid Credentials ");
  base::Json body = base::Json::object();
  body["tenantname"] = tenantName;
  body["userid"] = userId;
  // The operations service is checked against the system's trusted roots.
  auto resp = common::DoHttp("POST", getOpsClientRulesEndpoint(), "", body.dump());
  if (!resp) return base::Fail(resp.error());
  if (!*resp) return base::Failf("no response from {}", getOpsClientRulesEndpoint());
  if ((*resp)->StatusCode != 200) return base::Failf("Response Status[{}] Not OK ", (*resp)->Status);
  logger::Infof("Received rules from tOPS: {}", BodyForLog((*resp)->Body));
  return DecodeClientRules((*resp)->Body);
}

void UpdateClientRules(const ClientRules& rules) {
  auto* acl = common::GetAccessControlInstance();
  acl->WithSia(rules.IsSia).WithSpa(rules.IsSpa).WithXdr(rules.IsXdr);
  auto cfg = common::userConfig.Get();
  if (!cfg) {
    logger::Error("UpdateClientRules: no configuration record");
    return;
  }
  cfg->UpdateIkeServiceFlag(rules.IkeService);
  cfg->UpdateHrotFlag(rules.EnableHROT);
  cfg->UpdateUninstallCode(rules.UnInstallCode);
  cfg->UpdateDevPosUrl(rules.DevPosUrl);
}

void FetchNApplyRules(const std::string& tenantName, const std::string& userId, PersistFunc persist) {
  utils::Guarded(true, [&] {
    std::lock_guard lk(topsSyncMutex);
    logger::Info("Fetching rules from tOPS");
    auto rules = fetchRules(tenantName, userId);
    if (!rules) {
      logger::Errorf("Failed to fetch rules from remote...ERROR: {}", rules.error());
      return;
    }
    logger::Infof("Rules received: {}", RulesForLog(*rules));
    UpdateClientRules(*rules);
    if (auto cfg = common::userConfig.Get()) cfg->UpdateAllowLanTraffic(rules->AllowLanTraffic);
    applyRules(std::move(persist), std::move(*rules));
  });
}

void applyRules(PersistFunc persist, ClientRules rules) {
  utils::Guarded(true, [&] {
    auto cfg = common::userConfig.Get();
    auto callPersist = [&] {
      if (persist) base::IgnoreError(persist(), "the settings writer logs its own failure");
    };
    // 1. Upgrade settings.
    base::Json up = base::Json::object();
    up["auto"] = rules.AutoUpgrade;
    up["duration"] = rules.AutoUpgradeDuration;
    GetUpgradeConfigInstance()->HandleUpgradeConfigTOps(&up);

    // 2. Instant log upload.
    if (rules.LogsInstantUpload) {
      if (auto up = GetLogUploaderFunc()) {
        auto st = up();
        logger::Infof("LogInstantUpload ERROR: {}", base::ErrOf(st));
      } else {
        logger::Error("LogInstantUpload: ERROR: log uploader func not set");
      }
    }

    // 3. Periodic log upload stays off, whatever the rules say.
    if (auto lc = logger::GetLoggerConfigInstance()) {
      lc->WithLogUploadAuto(false);
      lc->Init();
    }

    // 4.
    callPersist();

    // 5.
    bool resetTurnedOn = false;
    if (!GatewayMode()) {
      alWaysConnected.store(rules.IsAlwaysConnected);
      if (cfg) {
        // The reset runs only when this application turns the flag on; the
        // application after the reset's restart finds it on already.
        resetTurnedOn = rules.IsResetService && !RecordResetFlag();
        cfg->HandleResetServiceFlag(rules.IsResetService);
        cfg->HandleAlwaysConnectedFlag(rules.IsAlwaysConnected);
      }

      if (rules.TunMtu != 0 && rules.TunMtu != common::TunMTU.Get()) {
        base::Status st;
        if (rules.TunMtu > std::numeric_limits<uint32_t>::max()) {
          st = base::Failf("MTU {} out of range", rules.TunMtu);
        } else if (auto set = SetTunMTUHook.Get()) {
          st = set(static_cast<uint32_t>(rules.TunMtu));
        } else {
          st = base::Failf("SetTunMTU not available");
        }
        if (!st)
          logger::Errorf("applyRules: SetTunMtu failed..ERROR: {}", st.error());
        else if (cfg)
          cfg->SetTunMtu(static_cast<uint32_t>(rules.TunMtu));
      }

      if (auto done = getDefaultExcludeListDone.Get()) {
        if (done->Read()) {
          getDefaultExcludeListDone.Update([&](std::shared_ptr<NotifyChanT>& cur) {
            if (cur == done) cur = nullptr;
          });
        }
      }

      ClientRules merged = rules;
      ruleLists.Update([&](RuleLists& l) {
        l.tOpsExcludeList = rules.Excludelist;
        merged.Excludelist.insert(merged.Excludelist.end(), l.defaultExcludeList.begin(), l.defaultExcludeList.end());
        l.tOpsIncludeList = rules.Includelist;
      });

      if (!rules.DnsIp.empty()) {
        common::PrivateDnsIps.Set(rules.DnsIp);
        logger::Infof("Received private DNS Ip from tops= [{}]", rules.DnsIp);
      } else {
        logger::Info("No private DNS Ip configured in tops");
      }

      applySplitTunnelRules(merged);
    } else {
      logger::Infof("CGW is only GWMode, Received trustpathlist = {}", RulesJson(rules.Trustpathlist).dump());
      if (cfg && cfg->AddTrustPathRoutesStatus()) applyCgwRules(rules);
    }

    // 6.
    callPersist();

    // 7.
    if (auto reset = GetClientResetFunc()) {
      if (resetTurnedOn)
        reset();
      else if (rules.IsResetService)
        logger::Info("Client reset already done for this reset flag");
    }
  });
}

void applySplitTunnelRules(const ClientRules& rules) {
  utils::Guarded(true, [&] {
    auto* acl = common::GetAccessControlInstance();
    auto lk = acl->Lock();
    acl->WithVpnConnected(isSessionEstablished());
    if (!rules.Includelist.empty()) {
      auto wanted = WantedIPs(rules.Includelist);
      auto stale = StaleEntries(acl->GetIPList(true), wanted);
      acl->HardDelIPs(false, Keys(acl->GetIPList(false)));
      acl->HardDelIPs(true, stale);
      acl->WithIP(true, "", wanted);
    } else {
      auto wanted = WantedIPs(rules.Excludelist);
      auto stale = StaleEntries(acl->GetIPList(false), wanted);
      logger::Debugf("applySplitTunnelRules: stale deny entries {}", Join(stale));
      acl->HardDelIPs(true, Keys(acl->GetIPList(true)));
      acl->HardDelIPs(false, stale);
      acl->WithIP(false, "", wanted);
    }
  });
}

void applyCgwRules(const ClientRules& rules) {
  utils::Guarded(true, [&] {
    auto* acl = common::GetAccessControlInstance();
    auto lk = acl->Lock();
    auto wanted = WantedIPs(rules.Trustpathlist);
    auto stale = StaleEntries(acl->GetTrustPathList(), wanted);
    logger::Infof("applyCgwRules: wanted trust paths {}", Join(wanted));
    logger::Infof("applyCgwRules: stale trust paths {}", Join(stale));
    acl->WithVpnConnected(isSessionEstablished());
    acl->WithoutTrustPathsIPs(stale);
    acl->WithTrustPathsIP("", wanted);
  });
}

void SyncClientRules(std::function<std::string()> workspace, std::function<std::string()> userName, PersistFunc persist,
                     std::function<bool()> stop) {
  for (;;) {
    utils::Guarded(true, [&] { FetchNApplyRules(workspace ? workspace() : "", userName ? userName() : "", persist); });
    if (stop && stop()) return;
    base::Sleep(kClientRulesPeriod);
  }
}

void ResetClientRulesForTest() {
  ruleLists.Set(RuleLists{});
  getDefaultExcludeListDone.Set(NewNotifyChanT());
}

}  // namespace tcommon
