#include "talue/service/root.h"

#include <mutex>

#include "talue/common/certcmd.h"
#include "talue/service/sessionctl.h"

namespace talue {

namespace {

std::mutex g_mu;
std::shared_ptr<const Root> g_root;

void Put(std::shared_ptr<const Root> r) {
  std::lock_guard lk(g_mu);
  g_root = std::move(r);
}

}  // namespace

Root Root::Program() {
  Root r;
  r.session.Config = Config;
  // GetUserCertificate enrols with the production service.
  r.EnrolUserCert = [](const std::string& transId) { tcommon::HandleCreateCertCmd(transId, true); };
  return r;
}

std::shared_ptr<const Root> CurrentRoot() {
  std::lock_guard lk(g_mu);
  if (!g_root) g_root = std::make_shared<const Root>(Root::Program());
  return g_root;
}

void InstallRoot(Root root) { Put(std::make_shared<const Root>(std::move(root))); }

ScopedRoot::ScopedRoot(Root root) : former_(CurrentRoot()) { InstallRoot(std::move(root)); }

ScopedRoot::~ScopedRoot() { Put(former_); }

}  // namespace talue
