#include "ueapp/common/secrets.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "ueapp/common/state.h"
#include "ueapp/common/tpm/tpm.h"

namespace common {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::mutex g_keyMu;
std::string g_keyPath;

std::string Sha1Hex(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base::Hex(d, sizeof d);
}

const EVP_CIPHER* GcmFor(std::size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

constexpr std::size_t kMachineKeySize = 32;

// Reads an existing machine key through `fd`: it must be a regular file of
// exactly 32 bytes owned by this process's user; one that others may read or
// write is tightened to 0600 with a warning. Anything else is an error naming
// the file, and the file is left as it is: a new key would make every stored
// secret unreadable, while putting the old key back recovers them.
base::Result<SecretBytes> ReadMachineKey(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Failf("machine key {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Failf("machine key {} is not a regular file", path);
  if (st.st_uid != ::geteuid()) {
    return base::Failf("machine key {} is owned by user {}, not by {}; refusing to use it", path, st.st_uid,
                       ::geteuid());
  }
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) != 0) return base::Failf("machine key {}: chmod: {}", path, std::strerror(errno));
    logger::Warnf("machine key {} was open to other users (mode {:04o}); tightened to 0600", path, st.st_mode & 07777);
  }
  if (static_cast<std::size_t>(st.st_size) != kMachineKeySize) {
    return base::Failf("machine key {} has {} bytes, want {}; the file is kept as it is", path, st.st_size,
                       kMachineKeySize);
  }
  SecretBytes key(kMachineKeySize);
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::pread(fd, key.data() + got, key.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fill(key.begin(), key.end(), 0);
      return base::Failf("machine key {}: short read", path);
    }
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// The random machine key, created on first use (0600). Creation is exclusive
// and runs under a lock file beside the key that covers other processes, so
// two first users agree on one key.
base::Result<SecretBytes> MachineKey() {
  std::lock_guard l(g_keyMu);
  std::string path = g_keyPath.empty() ? platform::DataDir() + "/conf/machine.key" : g_keyPath;
  auto open_existing = [&]() -> std::optional<base::Result<SecretBytes>> {
    // A missing file is "no key yet", anything else an unusable key.
    auto fd = platform::OpenFd(path, platform::OpenMode::Read);
    if (!fd) {
      if (fd.error().Is(platform::ErrNotExist)) return std::nullopt;
      return base::Failf("machine key {}: {}", path, fd.error());
    }
    auto key = ReadMachineKey(*fd, path);
    ::close(*fd);
    return key;
  };
  if (auto have = open_existing()) return std::move(*have);

  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  auto lock = platform::FileLock::Acquire(path + ".lock", 0600);
  if (!lock) return base::Failf("machine key lock {}.lock: {}", path, lock.error());
  if (auto have = open_existing()) return std::move(*have);  // another process made it meanwhile
  auto fresh = GenerateRandomBytes(kMachineKeySize);
  if (!fresh) return base::Fail(fresh.error());
  std::string text(fresh->begin(), fresh->end());
  auto st = platform::CreateFileExclusive(path, text, 0600);
  std::fill(text.begin(), text.end(), 0);
  if (st) return fresh;
  std::fill(fresh->begin(), fresh->end(), 0);
  if (!st.error().Is(platform::ErrFileExists)) return base::Fail(st.error());
  if (auto have = open_existing()) return std::move(*have);  // the winner's key
  return base::Failf("machine key {} vanished while being created", path);
}

// The file key with TPM use off: HMAC-SHA-256 of the passcode under the machine key.
base::Result<SecretBytes> FileKey(const std::string& pass) {
  auto mk = MachineKey();
  if (!mk) return base::Fail(mk.error());
  unsigned char out[32];
  unsigned int len = sizeof out;
  HMAC(EVP_sha256(), mk->data(), static_cast<int>(mk->size()), reinterpret_cast<const unsigned char*>(pass.data()),
       pass.size(), out, &len);
  return SecretBytes(out, out + len);
}

}  // namespace

const base::Error ErrMessageAuthFailed = base::Error::New("cipher: message authentication failed");

std::string MachineKeyPath() {
  std::lock_guard l(g_keyMu);
  return g_keyPath.empty() ? platform::DataDir() + "/conf/machine.key" : g_keyPath;
}

void SetMachineKeyPath(const std::string& path) {
  std::lock_guard l(g_keyMu);
  g_keyPath = path;
}

std::string GetProtectedPasscode(const std::string& key) {
  auto guid = platform::registry::GetString("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  if (!guid) {
    logger::Errorf("Failed to protect id..ERROR: {}", guid.error());
    return "";
  }
  unsigned char mac[32];
  unsigned int len = sizeof mac;
  HMAC(EVP_sha256(), guid->data(), static_cast<int>(guid->size()), reinterpret_cast<const unsigned char*>(key.data()),
       key.size(), mac, &len);
  std::string hex = base::Hex(mac, len);
  unsigned char md[MD5_DIGEST_LENGTH];
  EVP_Digest(hex.data(), hex.size(), md, nullptr, EVP_md5(), nullptr);
  return base::Hex(md, sizeof md);
}

base::Result<SecretBytes> GenerateRandomBytes(std::size_t n) {
  SecretBytes b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) return base::Failf("crypto/rand: read failed");
  return b;
}

base::Result<SecretBytes> Encrypt(const SecretBytes& key, const SecretBytes& data) {
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (!cipher) return base::Failf("crypto/aes: invalid key size {}", key.size());
  auto nonce = GenerateRandomBytes(kNonceSize);
  if (!nonce) return base::Fail(nonce.error());
  SecretBytes out(*nonce);
  out.resize(kNonceSize + data.size() + kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce->data()) == 1 &&
            (data.empty() ||
             EVP_EncryptUpdate(ctx, out.data() + kNonceSize, &len, data.data(), static_cast<int>(data.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, out.data() + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + data.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return base::Failf("crypto/cipher: encryption failed");
  return out;
}

base::Result<SecretBytes> Decrypt(const SecretBytes& key, const SecretBytes& data) {
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (!cipher) return base::Failf("crypto/aes: invalid key size {}", key.size());
  if (data.size() < kNonceSize) return base::Failf("secret file too short: {} bytes", data.size());
  if (data.size() < kNonceSize + kTagSize) return base::Fail(ErrMessageAuthFailed);
  std::size_t n = data.size() - kNonceSize - kTagSize;
  SecretBytes out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  SecretBytes tag(data.end() - kTagSize, data.end());
  bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), data.data()) == 1 &&
            (n == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, data.data() + kNonceSize, static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    std::fill(out.begin(), out.end(), 0);
    return base::Fail(ErrMessageAuthFailed);
  }
  return out;
}

base::Status StoreSecret(const std::string& pass, const SecretBytes& data) {
  std::lock_guard l(tpm::TpmLock());
  return tpm::GetTpmConf().SealV2(pass, data);
}

base::Result<SecretBytes> LoadSecret(const std::string& pass) {
  std::lock_guard l(tpm::TpmLock());
  return tpm::GetTpmConf().UnsealV2(pass);
}

base::Status DeleteSecret() {
  std::lock_guard l(tpm::TpmLock());
  return tpm::GetTpmConf().RemoveSecret();
}

base::Status PersistSecret(const std::string& pass, const std::string& path, const SecretBytes& secret) {
  bool hw = tpm::IsTpmEnabled();
  logger::Errorf("PersistSecret: HwRootOfTrust Enabled: {}", base::GoBool(hw));
  if (pass.empty()) return base::Failf("empty passcode is not admissible");
  base::Result<SecretBytes> enc = base::Failf("no key");
  if (hw) {
    auto key = GenerateRandomBytes(32);
    if (!key) return base::Fail(key.error());
    enc = Encrypt(*key, secret);
    if (!enc) return base::Fail(enc.error());
    std::string hex = base::Hex(*key);
    SecretBytes sealed(hex.begin(), hex.end());
    auto st = StoreSecret(pass, sealed);
    std::fill(sealed.begin(), sealed.end(), 0);
    std::fill(hex.begin(), hex.end(), 0);
    std::fill(key->begin(), key->end(), 0);
    if (!st) return base::Fail(st.error());
  } else {
    auto key = FileKey(pass);
    if (!key) return base::Fail(key.error());
    enc = Encrypt(*key, secret);
    std::fill(key->begin(), key->end(), 0);
    if (!enc) return base::Fail(enc.error());
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return platform::WriteFileAtomic(path, std::string(enc->begin(), enc->end()), 0600);
}

base::Result<SecretBytes> ReadSecret(const std::string& pass, const std::string& keyPath) {
  bool hw = tpm::IsTpmEnabled();
  logger::Errorf("ReadSecret: HwRootOfTrust Enabled: {}", base::GoBool(hw));
  if (pass.empty()) return base::Failf("empty passcode is not admissible");
  auto file = platform::ReadFile(keyPath);
  if (!file) return base::Fail(file.error());
  SecretBytes data(file->begin(), file->end());
  if (!hw) {
    auto key = FileKey(pass);
    if (!key) return base::Fail(key.error());
    auto out = Decrypt(*key, data);
    std::fill(key->begin(), key->end(), 0);
    return out;
  }
  auto sealed = LoadSecret(pass);
  if (!sealed) return base::Failf("failed to Unseal key from TPM..ERROR: {}", sealed.error());
  auto key = base::Unhex(std::string(sealed->begin(), sealed->end()));
  std::fill(sealed->begin(), sealed->end(), 0);
  if (!key) return base::Failf("failed to Decode Encoded Key..ERROR: {}", "encoding/hex: invalid byte");
  auto out = Decrypt(*key, data);
  std::fill(key->begin(), key->end(), 0);
  return out;
}

std::string GetNasCertsBasePath() { return NasPrivCertsPath.Get(); }

std::string GetNasCertPath(const std::string& username) {
  std::string base = GetNasCertsBasePath();
  logger::Infof("GetNasCertsBasePath: {}", base);
  if (username.empty()) return base;
  return base + "/" + Sha1Hex(username);
}

std::string GetNasCertKeyPath(const std::string& username) { return GetNasCertPath(username) + "/client.key"; }
std::string GetNasCertCsrPath(const std::string& username) { return GetNasCertPath(username) + "/client.csr"; }
std::string GetNasCertPemPath(const std::string& username) { return GetNasCertPath(username) + "/client.pem"; }

}  // namespace common
