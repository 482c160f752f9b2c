#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "platform/registry.h"
#include "platform/tpm/testing/swtpm_peer.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/common/secrets.h"
#include "ueapp/common/state.h"
#include "ueapp/common/tpm/tpm.h"

namespace {

namespace fs = std::filesystem;

common::SecretBytes B(const std::string& s) { return common::SecretBytes(s.begin(), s.end()); }

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

int Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A private registry hive with a MachineGuid, a private machine key and a
// TPM setting with use off.
class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testpeers::TestDir("secrets_test_");
    fs::create_directories(dir_);
    ::setenv("CORVANTA_REGISTRY", (dir_ / "hive.json").c_str(), 1);
    ASSERT_TRUE(platform::registry::SetString("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                              "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    common::SetMachineKeyPath((dir_ / "conf" / "machine.key").string());
    tpm::ResetTpmConfForTest();
    logs_ = std::make_shared<logger::MemoryOutput>();
    old_ = logger::SetOutput(logs_);
  }
  void TearDown() override {
    logger::SetOutput(old_);
    tpm::ResetTpmConfForTest();
    platform::tpm::SetTcti("");
    common::SetMachineKeyPath("");
    ::unsetenv("CORVANTA_REGISTRY");
    fs::remove_all(dir_);
  }
  void ExpectNoSecretInLogs(const std::string& secret) {
    for (auto& l : logs_->Lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }

  fs::path dir_;
  std::shared_ptr<logger::MemoryOutput> logs_;
  std::shared_ptr<logger::Output> old_;
};

TEST_F(SecretStore, PasscodeFromMachineIdentity) {
  std::string pass = common::GetProtectedPasscode("imsi-001010000000001");
  EXPECT_EQ(pass, "2fc30f98a82e39b8f2d898f9441f3cd2");
  ExpectNoSecretInLogs(pass);
  // A hive that cannot be read gives no machine identity (a missing GUID is
  // made on reading, so only damage takes it away).
  std::ofstream(dir_ / "hive.json", std::ios::trunc) << "[]";
  EXPECT_EQ(common::GetProtectedPasscode("imsi-001010000000001"), "");
  bool logged = false;
  for (auto& l : logs_->Lines()) logged |= l.find("Failed to protect id..ERROR: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(SecretCipher, EncryptDecrypt) {
  for (std::size_t n : {16u, 24u, 32u}) {
    auto key = *common::GenerateRandomBytes(n);
    auto enc = common::Encrypt(key, B("hello"));
    ASSERT_TRUE(enc) << n;
    EXPECT_EQ(enc->size(), 5u + 28u);
    EXPECT_EQ(*common::Decrypt(key, *enc), B("hello"));
    auto other = *common::GenerateRandomBytes(n);
    EXPECT_FALSE(common::Decrypt(other, *enc));
  }
  EXPECT_FALSE(common::Encrypt(*common::GenerateRandomBytes(20), B("x")));
  auto key = *common::GenerateRandomBytes(32);
  EXPECT_FALSE(common::Decrypt(key, B("short")));  // no room for a nonce
  EXPECT_FALSE(common::Decrypt(key, common::SecretBytes(20, 0)));
  auto empty = common::Encrypt(key, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_TRUE(common::Decrypt(key, *empty)->empty());
}

TEST_F(SecretStore, FileLayoutAndTamperingWithTpmOff) {
  std::string pass = common::GetProtectedPasscode("imsi-1");
  auto path = dir_ / "u" / "client.key";
  std::string secret = "-----BEGIN PRIVATE KEY-----\nMIIE...\n-----END PRIVATE KEY-----\n";
  ASSERT_TRUE(common::PersistSecret(pass, path.string(), B(secret)));
  std::string file = ReadAll(path);
  EXPECT_EQ(file.size(), secret.size() + 28);
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(dir_ / "conf" / "machine.key"), 0600);
  EXPECT_EQ(*common::ReadSecret(pass, path.string()), B(secret));

  // Same secret again: a different file (fresh nonce).
  ASSERT_TRUE(common::PersistSecret(pass, path.string(), B(secret)));
  EXPECT_NE(ReadAll(path), file);
  file = ReadAll(path);

  // Every byte matters: nonce, ciphertext and tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{11}, std::size_t{12}, file.size() / 2, file.size() - 1}) {
    std::string bad = file;
    bad[i] ^= 0x01;
    WriteAll(path, bad);
    EXPECT_FALSE(common::ReadSecret(pass, path.string())) << "byte " << i;
  }
  WriteAll(path, file.substr(0, 11));
  EXPECT_FALSE(common::ReadSecret(pass, path.string()));
  WriteAll(path, file);
  // Another subscriber's passcode does not open it; nor does another machine key.
  EXPECT_FALSE(common::ReadSecret(common::GetProtectedPasscode("imsi-2"), path.string()));
  common::SetMachineKeyPath((dir_ / "other.key").string());
  EXPECT_FALSE(common::ReadSecret(pass, path.string()));
  ExpectNoSecretInLogs("PRIVATE KEY");
  ExpectNoSecretInLogs(pass);
}

TEST_F(SecretStore, EmptyPasscodeIsRefusedAndWritesNothing) {
  auto path = dir_ / "client.key";
  WriteAll(path, "old");
  for (bool tpmOn : {false, true}) {
    tpm::GetTpmConf(true).Enabled = tpmOn;
    auto w = common::PersistSecret("", path.string(), B("x"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "empty passcode is not admissible");
    auto r = common::ReadSecret("", path.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "empty passcode is not admissible");
    EXPECT_EQ(ReadAll(path), "old");
  }
}

TEST_F(SecretStore, TpmSealedKeyAndModeSwitches) {
  platform::tpm::SwtpmPeer peer;
  ASSERT_TRUE(peer.Ok()) << peer.Error();
  platform::tpm::SetTcti(peer.Tcti());
  std::string pass = common::GetProtectedPasscode("imsi-1");
  auto offFile = dir_ / "off.key";
  auto onFile = dir_ / "on.key";
  ASSERT_TRUE(common::PersistSecret(pass, offFile.string(), B("written with TPM off")));

  tpm::GetTpmConf(true).WithEnabled(true);
  ASSERT_TRUE(tpm::IsTpmEnabled());
  ASSERT_TRUE(common::PersistSecret(pass, onFile.string(), B("written with TPM on")));
  EXPECT_EQ(ReadAll(onFile).size(), std::string("written with TPM on").size() + 28);
  EXPECT_EQ(*common::ReadSecret(pass, onFile.string()), B("written with TPM on"));
  std::string first = ReadAll(onFile);
  std::string firstHandle = tpm::GetTpmConf(true).ObjectHandle;
  // A second write seals a new key in a new object; the file differs.
  ASSERT_TRUE(common::PersistSecret(pass, onFile.string(), B("written with TPM on")));
  EXPECT_NE(ReadAll(onFile), first);
  EXPECT_NE(tpm::GetTpmConf(true).ObjectHandle, firstHandle);
  EXPECT_EQ(*common::ReadSecret(pass, onFile.string()), B("written with TPM on"));
  // A wrong passcode cannot unseal the key.
  auto wrong = common::ReadSecret(common::GetProtectedPasscode("imsi-2"), onFile.string());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text().rfind("failed to Unseal key from TPM..ERROR: unable to unseal data: 0x", 0), 0u)
      << wrong.error().Text();

  // A file written with TPM use off cannot be read with it on ...
  EXPECT_FALSE(common::ReadSecret(pass, offFile.string()));
  // ... and one written with it on cannot be read with it off.
  tpm::GetTpmConf(true).WithEnabled(false);
  ASSERT_FALSE(tpm::IsTpmEnabled());
  EXPECT_FALSE(common::ReadSecret(pass, onFile.string()));
  EXPECT_EQ(*common::ReadSecret(pass, offFile.string()), B("written with TPM off"));
  ExpectNoSecretInLogs("written with TPM");
}

// A secret file and machine key as the store wrote them before its machine
// key handling changed (AES-256-GCM under HMAC-SHA-256(machine key, passcode),
// made independently with Python's cryptography package).
TEST_F(SecretStore, SecretsStoredEarlierStayReadable) {
  std::string mk;
  for (int i = 0; i < 32; ++i) mk.push_back(static_cast<char>(i));
  fs::create_directories(dir_ / "conf");
  WriteAll(dir_ / "conf" / "machine.key", mk);
  ::chmod((dir_ / "conf" / "machine.key").c_str(), 0600);
  auto file = base::Unhex(
      "6465666768696a6b6c6d6e6f7e070d683aad9f7f0c3963a10767d53dd2b680b1d6ad177772c05606d5008780a63171b7bf2dd04f");
  ASSERT_TRUE(file);
  WriteAll(dir_ / "old.key", std::string(file->begin(), file->end()));
  EXPECT_EQ(*common::ReadSecret("0123456789abcdef0123456789abcdef", (dir_ / "old.key").string()),
            B("stored before the change"));
}

// A machine key file that exists but cannot be used (one byte too many or
// too few, a folder, a key owned by someone else) is an error that names the
// file, for reads and writes alike, and the file is never replaced: putting
// the right 32 bytes back recovers every secret.
TEST_F(SecretStore, UnusableMachineKeyIsAnErrorAndIsKept) {
  std::string pass = common::GetProtectedPasscode("imsi-1");
  auto secretPath = dir_ / "u" / "client.key";
  ASSERT_TRUE(common::PersistSecret(pass, secretPath.string(), B("sealed text")));
  auto keyPath = dir_ / "conf" / "machine.key";
  std::string good = ReadAll(keyPath);
  ASSERT_EQ(good.size(), 32u);
  std::string stored = ReadAll(secretPath);

  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* want;
  } cases[] = {
      {"one byte appended", [&] { WriteAll(keyPath, good + "\n"); }, "has 33 bytes, want 32"},
      {"truncated copy", [&] { WriteAll(keyPath, good.substr(0, 31)); }, "has 31 bytes, want 32"},
      {"empty", [&] { WriteAll(keyPath, ""); }, "has 0 bytes, want 32"},
      {"owned by another user",
       [&] {
         WriteAll(keyPath, good);
         ASSERT_EQ(::chown(keyPath.c_str(), 65534, 65534), 0);
       },
       "is owned by user 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(keyPath);
    c.damage();
    std::string damaged = ReadAll(keyPath);
    auto r = common::ReadSecret(pass, secretPath.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(keyPath.string()), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    auto w = common::PersistSecret(pass, (dir_ / "u" / "other.key").string(), B("x"));
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().Text().find(keyPath.string()), std::string::npos);
    EXPECT_EQ(ReadAll(keyPath), damaged);  // never rewritten
    EXPECT_EQ(ReadAll(secretPath), stored);
    EXPECT_FALSE(fs::exists(dir_ / "u" / "other.key"));
  }
  fs::remove(keyPath);
  fs::create_directory(keyPath);
  EXPECT_FALSE(common::ReadSecret(pass, secretPath.string()));
  EXPECT_TRUE(fs::is_directory(keyPath));
  fs::remove(keyPath);

  WriteAll(keyPath, good);
  ::chmod(keyPath.c_str(), 0600);
  EXPECT_EQ(*common::ReadSecret(pass, secretPath.string()), B("sealed text"));
}

// A key that other users may read or write is tightened to 0600 with a
// warning, and keeps working.
TEST_F(SecretStore, MachineKeyOpenToOthersIsTightened) {
  std::string pass = common::GetProtectedPasscode("imsi-1");
  auto secretPath = dir_ / "client.key";
  ASSERT_TRUE(common::PersistSecret(pass, secretPath.string(), B("v")));
  auto keyPath = dir_ / "conf" / "machine.key";
  for (mode_t m : {0644, 0606, 0660, 0777}) {
    SCOPED_TRACE(m);
    ASSERT_EQ(::chmod(keyPath.c_str(), m), 0);
    std::size_t before = logs_->Lines().size();
    EXPECT_EQ(*common::ReadSecret(pass, secretPath.string()), B("v"));
    EXPECT_EQ(Mode(keyPath), 0600);
    bool warned = false;
    auto lines = logs_->Lines();
    for (std::size_t i = before; i < lines.size(); ++i) {
      warned |= lines[i].find("was open to other users") != std::string::npos &&
                lines[i].find("tightened to 0600") != std::string::npos;
    }
    EXPECT_TRUE(warned);
  }
}

// Two processes storing their first secret at the same moment must agree on
// one machine key: both secrets stay readable afterwards.
TEST_F(SecretStore, TwoProcessesRacingForTheFirstKeyAgree) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto keyDir = dir_ / ("round" + std::to_string(round));
    common::SetMachineKeyPath((keyDir / "machine.key").string());
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // released together when the parent closes the pipe
        std::string pass = common::GetProtectedPasscode("imsi-" + std::to_string(k));
        auto st = common::PersistSecret(pass, (keyDir / ("s" + std::to_string(k))).string(),
                                        B("secret " + std::to_string(k)));
        ::_exit(st ? 0 : 1);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int k = 0; k < 2; ++k) {
      auto r = common::ReadSecret(common::GetProtectedPasscode("imsi-" + std::to_string(k)),
                                  (keyDir / ("s" + std::to_string(k))).string());
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, B("secret " + std::to_string(k)));
    }
  }
}

// A link planted at a temporary name beside the secret never redirects the write.
TEST_F(SecretStore, PlantedLinkBesideTheSecretIsNotFollowed) {
  auto victim = dir_ / "victim";
  WriteAll(victim, "someone else's file");
  auto path = dir_ / "client.key";
  for (int n = 0; n < 16; ++n) {
    fs::create_symlink(victim, path.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n));
  }
  std::string pass = common::GetProtectedPasscode("imsi-1");
  ASSERT_TRUE(common::PersistSecret(pass, path.string(), B("v")));
  EXPECT_EQ(ReadAll(victim), "someone else's file");
  EXPECT_EQ(*common::ReadSecret(pass, path.string()), B("v"));
}

TEST_F(SecretStore, PerUserCertificateFolders) {
  common::SetCertPath((dir_ / "data").string(), (dir_ / "app").string());
  std::string base = (dir_ / "data" / "certs").string();
  EXPECT_EQ(common::GetNasCertsBasePath(), base);
  EXPECT_EQ(common::GetNasCertPath(""), base);
  std::string user = base + "/89067bac101f8b3d187cd7fa1ab63db640e42779";
  EXPECT_EQ(common::GetNasCertPath("imsi-001010000000001"), user);
  EXPECT_EQ(common::GetNasCertKeyPath("imsi-001010000000001"), user + "/client.key");
  EXPECT_EQ(common::GetNasCertCsrPath("imsi-001010000000001"), user + "/client.csr");
  EXPECT_EQ(common::GetNasCertPemPath("imsi-001010000000001"), user + "/client.pem");
}

}  // namespace
