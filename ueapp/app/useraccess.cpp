/*
 * Reports who uses the client and on what machine, and keeps the merged result in the UE
 * configuration. LogUserAccess copies the identity out, builds the record around HostRecord and
 * stores it before the request, so a failed report still leaves the local values for GetUserInfo.
 * The configuration is reached through the global server; its lock guards the identity and the
 * user information, and is not held during the POST.
 */
#include "ueapp/app/useraccess.h"

#include <fmt/format.h>

#include "common/utils/logger/log.h"
#include "platform/hostinfo/hostinfo.h"
#include "ueapp/app/server.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/http.h"
#include "ueapp/common/state.h"

namespace app {

namespace {

std::shared_ptr<UEConfig> Config() {
  auto srv = server.Get();
  return srv ? srv->UeConfig : nullptr;
}

}  // namespace

base::Json HostRecord() {
  const auto h = platform::hostinfo::Info();
  base::Json j = base::Json::object();
  j["hostname"] = h.hostname;
  j["uptime"] = h.uptime;
  j["bootTime"] = h.boot_time;
  j["procs"] = h.procs;
  j["os"] = h.os;
  j["platform"] = h.platform;
  j["platformFamily"] = h.platform_family;
  j["platformVersion"] = h.platform_version;
  j["kernelVersion"] = h.kernel_version;
  j["kernelArch"] = h.kernel_arch;
  j["virtualizationSystem"] = "";
  j["virtualizationRole"] = "";
  j["hostid"] = h.host_id;
  // One value that is not empty is enough to turn this false, so a partly filled record goes out
  // as it is and the fixed "os" and "kernelArch" stay out of it.
  bool nothing = true;
  for (const auto& [k, v] : j.items()) nothing = nothing && base::IsEmptyValue(v);
  if (nothing) {
    logger::Errorf("Failed to get host info..ERROR: {}", "no host information");
    j["os"] = "windows";
    j["kernelArch"] = "amd64";
  }
  return j;
}

base::Status LogUserAccess() {
  auto cfg = Config();
  std::string supi, userId;
  if (cfg) {
    std::lock_guard l(cfg->lock);
    supi = cfg->Supi;
    userId = cfg->UserID;
  }
  if (supi.empty()) return base::Fail(common::ErrSupiNotSet);

  common::UserInfo info;
  info.Timestamp = common::GetTimestamp();
  info.Supi = supi;
  info.UserId = userId;
  info.ClientVersion = common::Version.Get();
  info.ClientOS = common::GetOS();
  info.AddlInfo = {{"hostinfo", HostRecord()}, {"clntversion", info.ClientVersion}};
  {
    std::lock_guard l(cfg->lock);
    cfg->UserInfo = info;
  }
  const std::string body = base::Json(info).dump();
  auto r = common::DoHttp("POST", common::TalClServer.Get() + "/ueaccess", common::TalClClientCACertPath.Get(), body);
  if (!r) return base::Fail(r.error());
  const common::ResponsePtr& resp = *r;
  if (!resp) return base::Failf("Empty response from server");
  if (resp->StatusCode != 200) return base::Failf("Received response with Status[{}]", resp->Status);
  auto answer = base::ParseJson(resp->Body);
  if (!answer) return base::Fail(answer.error());
  // The answer is read into a copy of the local record: keys it lacks keep their values, and a
  // read that fails leaves the stored record untouched.
  common::UserInfo merged = info;
  if (auto st = base::ReadInto(*answer, merged); !st) return st;
  std::lock_guard l(cfg->lock);
  cfg->UserInfo = std::move(merged);
  return {};
}

void InstallUserAccessHooks() {
  LogUserAccessHook.Set([] { return LogUserAccess(); });
  common::userInfoFunc.Set([] { return GetUserInfo(); });
}

common::UserInfo GetUserInfo() {
  auto cfg = Config();
  if (!cfg) return {};
  std::lock_guard l(cfg->lock);
  return cfg->UserInfo;
}

}  // namespace app
