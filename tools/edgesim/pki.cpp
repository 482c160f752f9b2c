/*
 * Makes the certificates of a run in memory and, when asked, writes those a client needs to a
 * directory. MakePki builds two separate CAs with the certificates they sign; WritePki passes the
 * operator side to writeFile one file at a time. The second CA and its server certificate stay in
 * memory.
 */
#include "tools/edgesim/pki.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace edgesim {

Pki MakePki(const std::string& userCn) {
  using testpki::CertOptions;
  Pki p;
  p.ca = testpki::MakeCA("Edge Operator CA");
  p.server = testpki::MakeCert(p.ca, CertOptions{.cn = "ausf.edge.test", .serial = 2, .serverAuth = true});
  p.user = testpki::MakeCert(p.ca, CertOptions{.cn = userCn, .serial = 3, .clientAuth = true});
  p.otherCa = testpki::MakeCA("Unknown CA");
  // Has the same name as the real server certificate, so a client can tell the two apart only by
  // the issuer.
  p.untrustedServer =
      testpki::MakeCert(p.otherCa, CertOptions{.cn = "ausf.edge.test", .serial = 4, .serverAuth = true});
  return p;
}

namespace {

base::Status writeFile(const std::filesystem::path& path, const std::string& text, bool secret) {
  std::error_code ec;
  // Truncating would keep an old file's mode, so the file is made anew. A missing file is no error
  // here.
  std::filesystem::remove(path, ec);
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return base::Failf("cannot write {}", path.string());
    // Set while the file is still empty, so the key text does not sit there under the wider
    // default mode.
    if (secret) ::chmod(path.c_str(), 0600);
    f << text;
    if (!f) return base::Failf("cannot write {}", path.string());
  }
  return {};
}

}  // namespace

base::Status WritePki(const Pki& pki, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Failf("cannot make {}: {}", dir, ec.message());
  const std::filesystem::path d(dir);
  for (auto [name, text, secret] :
       {std::tuple{"ca.pem", pki.ca.certPem(), false}, std::tuple{"server.pem", pki.server.certPem(), false},
        std::tuple{"server.key", pki.server.keyPem(), true}, std::tuple{"user.pem", pki.user.certPem(), false},
        std::tuple{"user.key", pki.user.keyPem(), true}}) {
    // Stops at the first failure; files already written stay.
    if (auto st = writeFile(d / name, text, secret); !st) return st;
  }
  return {};
}

}  // namespace edgesim
