/*
 * Keeps process-wide callbacks in shared slots, each with a setter and a getter that returns the
 * function by value. A caller tests what it got before calling it, as updateConf does.
 */
#include "talue/common/hooks.h"

namespace tcommon {

namespace {
common::Shared<ErrorFunc> g_logUploader;
common::Shared<ErrorFunc> g_updateConf;
common::Shared<VoidFunc> g_clientReset;
common::Shared<BoolFunc> g_ipsecStatus;
}  // namespace

std::atomic<bool> alWaysConnected{false};
common::Shared<std::string> ServiceName;

void SetLogUploaderFunc(ErrorFunc f) { g_logUploader.Set(std::move(f)); }
ErrorFunc GetLogUploaderFunc() { return g_logUploader.Get(); }
void SetUpdateLocalConfFunc(ErrorFunc f) { g_updateConf.Set(std::move(f)); }
ErrorFunc GetUpdateLocalConfFunc() { return g_updateConf.Get(); }
void SetClientResetFunc(VoidFunc f) { g_clientReset.Set(std::move(f)); }
VoidFunc GetClientResetFunc() { return g_clientReset.Get(); }
void SetIPSecStatusFunc(BoolFunc f) { g_ipsecStatus.Set(std::move(f)); }
BoolFunc GetIPSecStatusFunc() { return g_ipsecStatus.Get(); }

base::Status updateConf() {
  // Fetched once, so replacing the hook meanwhile cannot empty it between the test and the call.
  auto f = GetUpdateLocalConfFunc();
  if (!f) return base::Ok();
  return f();
}

}  // namespace tcommon
