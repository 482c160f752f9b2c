#include "ueapp/app/certs.h"

#include <openssl/crypto.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "platform/fs.h"
#include "talc-common/crypto/csr.h"
#include "ueapp/common/http.h"
#include "ueapp/common/secrets.h"
#include "ueapp/common/state.h"
#include "ueapp/common/tpm/tpm.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr base::Duration kIssueCertTimeout = 30 * base::Second;

// The lock of enrolment and removal. Recursive: the removals CreateCert
// makes itself run under the lock it already holds.
std::recursive_mutex& CertLock() {
  static std::recursive_mutex mu;
  return mu;
}

// `id` as one path segment: anything but unreserved characters is
// percent-encoded, so an identifier cannot change the request's path.
std::string PathSegment(const std::string& id) {
  std::string out;
  for (unsigned char c : id) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved && !(c == '.' && (id == "." || id == ".."))) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

bool checkPathExists(const std::string& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !(ec && ec == std::errc::no_such_file_or_directory);
}

void removeAllDirFrom(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;  // a folder that cannot be listed: nothing is removed
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec) && !it->is_symlink(sec)) folders.push_back(it->path());
    if (ec) break;
  }
  for (const auto& p : folders) {
    std::error_code rec;
    fs::remove_all(p, rec);
    logger::Infof("removing dir: {}..ERROR: {}", p.string(), rec ? rec.message() : "");
  }
}

base::Status RemoveUserCerts() {
  std::lock_guard l(CertLock());
  std::string base = common::GetNasCertsBasePath();
  logger::Infof("GetNasCertsBasePath: {}", base);
  removeAllDirFrom(base);
  if (tpm::GetTpmConf(true).Enabled) return common::DeleteSecret();
  return {};
}

bool createCertDir(const std::string& dirPath) {
  std::lock_guard l(CertLock());
  std::error_code ec;
  (void)fs::status(dirPath, ec);
  if (!ec || ec != std::errc::no_such_file_or_directory) {
    logger::Info("Directory Already Exist");
    return true;
  }
  if (auto st = RemoveUserCerts(); !st) logger::Errorf("Failed to remove certs..ERROR: {}", st.error());
  fs::create_directories(dirPath, ec);
  if (!ec) fs::permissions(dirPath, fs::perms(0755), ec);
  if (ec) {
    logger::Errorf("Failed to create DIR[{}] ERROR: {}", dirPath, ec.message());
    return false;
  }
  return true;
}

base::Status CreateCert(const std::string& id, const std::string& supi, bool recreate, bool isProd) {
  std::lock_guard l(CertLock());
  std::string commonName = supi.starts_with("nai-") ? supi.substr(4) : supi;
  logger::Infof("isProd == {}", base::GoBool(isProd));
  std::string folder = common::GetNasCertPath(supi);
  std::string csrPath = common::GetNasCertCsrPath(supi);
  std::string pemPath = common::GetNasCertPemPath(supi);
  std::string keyPath = common::GetNasCertKeyPath(supi);
  if (!createCertDir(folder)) return base::Failf("Failed to create cert directory ");
  logger::Infof("CreateCert Received  id = [{}], supi = [{}]", id, supi);

  std::string csr;
  if (checkPathExists(csrPath) && checkPathExists(keyPath)) {
    logger::Info("CSR and Private Key already Created");
    auto text = platform::ReadFile(csrPath);
    if (!text) return base::Fail(text.error());
    csr = std::move(*text);
  } else {
    auto req = talc::crypto::GenerateCertificateRequest(talc::crypto::kSHA256WithRSA, commonName, "", "", "", "", "");
    if (!req) return base::Failf("GenerateCertificateRequest error: {}", req.error());
    csr = req->CSRCertificate;
    // The request by temporary file and rename: a crash never leaves a short
    // request that a later call would take as complete.
    auto written = platform::WriteFileAtomic(csrPath, csr, 0644);
    if (!written) {
      Wipe(req->PrivateKey);
      return base::Fail(written.error());
    }
    common::SecretBytes key(req->PrivateKey.begin(), req->PrivateKey.end());
    Wipe(req->PrivateKey);
    auto sealed = common::PersistSecret(common::GetProtectedPasscode(supi), keyPath, key);
    OPENSSL_cleanse(key.data(), key.size());
    if (!sealed) return base::Fail(sealed.error());
  }

  if (!recreate && checkPathExists(pemPath)) {
    logger::Infof("User Certificate already created for id = [{}]", supi);
    return {};
  }

  logger::Info(isProd ? "TLS Creation at Production" : "TLS Creation at Staging");
  std::string url = fmt::format("{}/user/issuecert/{}", common::TopsEndpoint.Get(), PathSegment(id));
  auto result = [&]() -> base::Status {
    auto r = common::DoHttpV2("PUT", url, common::SubApiCertPath.Get(), csr, kIssueCertTimeout);
    if (!r) return base::Fail(r.error());
    if (!*r) return base::Failf("Response is nil ");
    const common::Response& resp = **r;
    logger::Debugf("Response Received: \n{}\n", resp.Body);
    if (resp.StatusCode != 200) return base::Failf("Error ! Status -[{}] ,code [{}] ", resp.Status, resp.StatusCode);
    logger::Infof("Writing user certificate at path [{}]", pemPath);
    return platform::WriteFileAtomic(pemPath, resp.Body, 0644);
  }();
  if (!result) base::IgnoreError(RemoveUserCerts(), "the enrolment error is the one to report; this is clean-up");
  return result;
}

}  // namespace app
