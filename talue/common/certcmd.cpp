#include "talue/common/certcmd.h"

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "talue/common/replies.h"
#include "ueapp/app/certs.h"
#include "ueapp/app/server.h"

namespace tcommon {

base::Status CreateCert(const std::string& userId, bool recreate, bool prodEnv) {
  logger::Infof("CreateCert called with id[{}], recreate[{}], prodEnv[{}]", userId, recreate, prodEnv);
  std::string supi;
  if (auto srv = app::server.Get(); srv && srv->UeConfig) {
    std::lock_guard l(srv->UeConfig->lock);
    supi = srv->UeConfig->Supi;
  }
  return app::CreateCert(userId, supi, recreate, prodEnv);
}

void HandleCreateCertCmd(const std::string& userId, bool prodEnv) {
  utils::Guarded(true, [&] {
    auto st = CreateCert(userId, false, prodEnv);
    if (!st) {
      logger::Errorf("handleCreateCertCmd: ERROR: {}", st.error());
      replies::sendReply("GetUserCertificateFailed", 400);
      return;
    }
    replies::sendReply("GetUserCertificateSuccess", 200);
  });
}

}  // namespace tcommon
