#include "ui/services/auth.h"

#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"

namespace ui {

namespace {
TalAuth::Env g_env = TalAuth::Env::kDefault;
}

void TalAuth::init() {
  auto v = TPrefs::getInstance().getInt("auth_api_env");
  long long n = v && *v ? **v : 0;
  g_env = n == 1 ? Env::kProduction : n == 2 ? Env::kStaging : Env::kDefault;
  TalLog::debug(QString("TalAuth.init auth_api_env : %1").arg(n));
}

TalAuth::Env TalAuth::env() { return g_env; }

}  // namespace ui
