#include "talue/common/splittunnel.h"

#include <functional>
#include <vector>

#include "common/base/error.h"
#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "talue/common/clientrules.h"
#include "ueapp/common/acl.h"

namespace tcommon {

namespace {

constexpr const char* kAllKeys[] = {kIncludeIps,     kExcludeIps,  kIncludeDomains,
                                    kExcludeDomains, kIncludeApps, kExcludeApps};

bool HasAnyKey(const base::Json& req) {
  if (!req.is_object()) return false;
  for (const char* k : kAllKeys)
    if (req.contains(k)) return true;
  return false;
}

const base::Error& MissingData() {
  static const base::Error e = base::Error::New("Invalid Request. Missing include/exclude data ");
  return e;
}

// The texts of a step's list; none when the key is missing, not a list or
// empty. Elements that are not texts are logged and skipped.
std::optional<std::vector<std::string>> StepTexts(const base::Json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (e.is_string())
      out.push_back(e.get<std::string>());
    else
      logger::Errorf("{}: element {} is not a text, skipped", key, e.dump());
  }
  return out;
}

// One change of the lists: the request key whose texts it takes and what it
// does with them.
struct Step {
  const char* key;
  std::function<void(common::AccessControl&, const std::vector<std::string>&)> apply;
};

// Runs the steps in order while no error occurred; each with the connected
// flag refreshed, its change and the reading of the lists' errors under the
// lists' lock (domain steps let the lock go while the resolver works).
base::Status RunSteps(const base::Json& req, const std::vector<Step>& steps, bool lockStep[]) {
  auto* acl = common::GetAccessControlInstance();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto texts = StepTexts(req, steps[i].key);
    if (!texts) continue;
    base::Status st;
    if (lockStep[i]) {
      auto lk = acl->Lock();
      acl->WithVpnConnected(isSessionEstablished());
      steps[i].apply(*acl, *texts);
      st = acl->Error();
    } else {
      acl->WithVpnConnected(isSessionEstablished());
      steps[i].apply(*acl, *texts);
      st = acl->Error();
    }
    if (!st) return st;
  }
  return base::Ok();
}

void Reply(bool ok, const base::Error& err, const char* success, const char* failed) {
  if (!ok) {
    logger::Errorf("ERROR: {}", err);
    replies::sendReply(failed, 400);
    return;
  }
  replies::sendReply(success, 200);
}

std::vector<std::string> Keys(const common::AccessMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

}  // namespace

void HandleSplitTunnelAdd(const base::Json& req) {
  utils::Guarded(true, [&] {
    base::Error err;
    if (!HasAnyKey(req)) {
      err = MissingData();
    } else {
      bool lockStep[] = {true, true, false, false};
      err = base::ErrOf(
          RunSteps(req,
                   {{kIncludeIps, [](common::AccessControl& a, const auto& t) { a.WithIP(true, "local", t); }},
                    {kExcludeIps, [](common::AccessControl& a, const auto& t) { a.WithIP(false, "local", t); }},
                    {kIncludeDomains, [](common::AccessControl& a, const auto& t) { a.WithDomains(true, t); }},
                    {kExcludeDomains, [](common::AccessControl& a, const auto& t) { a.WithDomains(false, t); }}},
                   lockStep));
    }
    Reply(!err, err, "SplitTunnelAddSuccess", "SplitTunnelAddFailed");
  });
}

void HandleSplitTunnelDelete(const base::Json& req) {
  utils::Guarded(true, [&] {
    base::Error err;
    if (!HasAnyKey(req)) {
      err = MissingData();
    } else {
      bool lockStep[] = {true, true, true, true};
      err = base::ErrOf(
          RunSteps(req,
                   {{kIncludeIps, [](common::AccessControl& a, const auto& t) { a.HardDelIPs(true, t); }},
                    {kExcludeIps, [](common::AccessControl& a, const auto& t) { a.HardDelIPs(false, t); }},
                    {kIncludeDomains, [](common::AccessControl& a, const auto& t) { a.WithoutDomains(true, t); }},
                    {kExcludeDomains, [](common::AccessControl& a, const auto& t) { a.WithoutDomains(false, t); }}},
                   lockStep));
    }
    Reply(!err, err, "SplitTunnelDeleteSuccess", "SplitTunnelDeleteFailed");
  });
}

void HandleSplitTunnelUpdate(const base::Json& req) {
  utils::Guarded(true, [&] {
    // Nothing is updated in place: a request that names a list is refused
    // rather than answered with a success for work not done.
    if (HasAnyKey(req)) {
      logger::Error("SplitTunnel: update is not supported");
      replies::sendReply("SplitTunnelUpdateFailed", 400);
      return;
    }
    replies::sendReply("SplitTunnelUpdateSuccess", 200);
  });
}

replies::DataMap GetSplitTunnelData() {
  auto* acl = common::GetAccessControlInstance();
  auto lk = acl->Lock();
  replies::DataMap d;
  d[kIncludeIps] = Keys(acl->GetIPList(true));
  d[kExcludeIps] = Keys(acl->GetIPList(false));
  d[kIncludeDomains] = Keys(acl->GetDomainList(true));
  d[kExcludeDomains] = Keys(acl->GetDomainList(false));
  d[kIncludeApps] = Keys(acl->GetAppIdList(true));
  d[kExcludeApps] = Keys(acl->GetAppIdList(false));
  for (auto& [k, v] : d)
    if (v.is_null()) v = base::Json::array();
  return d;
}

void sendSplitTunnelData(const replies::DataMap& data) { replies::sendReply("SplitTunnelGetSuccess", 200, {data}); }

void getSplitTunnelData() { sendSplitTunnelData(GetSplitTunnelData()); }

void HandleSplitTunnelGet(const base::Json&) {
  utils::Guarded(true, [] { getSplitTunnelData(); });
}

}  // namespace tcommon
