// User-certificate enrolment against the fake cloud as the subscriber API,
// with TPM use off and on (swtpm), checked with the openssl command line.
#include "ueapp/app/certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/utils/logger/log.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/tpm/testing/swtpm_peer.h"
#include "tools/fakecloud/fakecloud.h"
#include "ueapp/common/secrets.h"
#include "ueapp/common/state.h"
#include "ueapp/common/tpm/tpm.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string Openssl(const std::vector<std::string>& args, const std::string& input = "") {
  auto r = platform::Run("openssl", args, {.stdin_data = input, .merge_stderr = true});
  return r ? r->out : "<openssl did not run>";
}

// A private data folder, registry hive and machine key; the fake cloud as
// the subscriber API, issuing certificates with its CA; TPM use off, or on
// with a swtpm of the test's own (GetParam()).
class Enrolment : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("certs_test_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(dir_);
    ::setenv("CORVANTA_REGISTRY", (dir_ / "hive.json").c_str(), 1);
    ASSERT_TRUE(platform::registry::SetString("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                              "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    common::SetMachineKeyPath((dir_ / "conf" / "machine.key").string());
    base_ = dir_ / "certs";
    fs::create_directories(base_);
    common::NasPrivCertsPath.Set(base_.string());
    tpm::ResetTpmConfForTest();
    if (GetParam()) {
      peer_ = std::make_unique<platform::tpm::SwtpmPeer>();
      ASSERT_TRUE(peer_->Ok()) << peer_->Error();
      platform::tpm::SetTcti(peer_->Tcti());
      tpm::GetTpmConf(true).WithEnabled(true);
    } else {
      platform::tpm::SetTcti("swtpm:host=127.0.0.1,port=1");  // no TPM: nothing may try to reach one
    }
    pki_ = fakecloud::TestPki::Make((dir_ / "pki").string());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    cloud_->Handle("PUT", "/user/issuecert/user-1", [this](const fakecloud::Request& r) { return Issue(r); });
    cloud_->Handle("PUT", "/user/issuecert/user-2", [this](const fakecloud::Request& r) { return Issue(r); });
    cloud_->Start();
    common::TopsEndpoint.Set(cloud_->Url(""));
    common::SubApiCertPath.Set(pki_.ca_file);
    logs_ = std::make_shared<logger::MemoryOutput>();
    old_ = logger::SetOutput(logs_);
  }
  void TearDown() override {
    logger::SetOutput(old_);
    cloud_.reset();
    tpm::ResetTpmConfForTest();
    platform::tpm::SetTcti("");
    peer_.reset();
    common::SetMachineKeyPath("");
    common::TopsEndpoint.Set(common::kDefaultTopsEndpoint);
    common::SubApiCertPath.Set("");
    common::NasPrivCertsPath.Set("");
    ::unsetenv("CORVANTA_REGISTRY");
    fs::remove_all(dir_);
  }

  fakecloud::Reply Issue(const fakecloud::Request& r) {
    if (during_) during_(r);
    if (status_ != 200) return {status_, "refused"};
    std::string cert = testpki::IssueCertificate(pki_.ca, r.body, ++serial_);
    if (cert.starts_with("error: ")) return {400, cert};
    return {200, cert, "application/x-pem-file"};
  }
  bool Logged(const std::string& text) {
    for (auto& l : logs_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  fs::path User(const std::string& supi) { return common::GetNasCertPath(supi); }
  std::vector<std::string> PersistentHandles() {
    auto r = platform::Run("tpm2_getcap", {"handles-persistent"}, {.env = {{"TPM2TOOLS_TCTI", peer_->Tcti()}}});
    std::vector<std::string> out;
    if (!r) return out;
    std::istringstream in(r->out);
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("- 0x")) {
        std::string h = line.substr(2);
        for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out.push_back(h);
      }
    return out;
  }
  std::string Modulus(const std::vector<std::string>& args, const std::string& input = "") {
    return Openssl(args, input);
  }

  fs::path dir_, base_;
  std::unique_ptr<platform::tpm::SwtpmPeer> peer_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::atomic<int> status_{200};
  std::atomic<long> serial_{100};
  std::function<void(const fakecloud::Request&)> during_;
  std::shared_ptr<logger::MemoryOutput> logs_;
  std::shared_ptr<logger::Output> old_;
};

TEST_P(Enrolment, RequestKeyAndCertificate) {
  const std::string supi = "nai-u@r";
  ASSERT_TRUE(app::CreateCert("user-1", supi, false, false));
  fs::path u = User(supi);
  auto reqs = cloud_->Requests("/user/issuecert/user-1");
  ASSERT_EQ(reqs.size(), 1u);
  std::string csr = ReadAll(u / "client.csr");
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, csr);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "windows");

  std::string text = Openssl({"req", "-in", (u / "client.csr").string(), "-verify", "-noout", "-text"});
  for (const char* want : {"verify OK", "Version: 1 (0x0)", "Subject: C = , ST = , L = , O = , OU = , CN = u@r",
                           "Signature Algorithm: sha256WithRSAEncryption", "Public-Key: (2048 bit)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(Mode(u / "client.csr"), 0644);
  EXPECT_EQ(Mode(u / "client.pem"), 0644);
  EXPECT_EQ(Mode(u), 0755);
  EXPECT_TRUE(Logged("Writing user certificate at path [" + (u / "client.pem").string() + "]"));
  EXPECT_TRUE(Logged("CreateCert Received  id = [user-1], supi = [nai-u@r]"));
  EXPECT_TRUE(Logged("isProd == false"));
  EXPECT_TRUE(Logged("TLS Creation at Staging"));

  // The key is sealed: the secret-file layout, no PEM text on disk.
  std::string sealed = ReadAll(u / "client.key");
  EXPECT_EQ(sealed.find("BEGIN"), std::string::npos);
  EXPECT_EQ(Mode(u / "client.key"), 0600);
  auto key = common::ReadSecret(common::GetProtectedPasscode(supi), (u / "client.key").string());
  ASSERT_TRUE(key) << key.error().Text();
  std::string pem(key->begin(), key->end());
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_EQ(sealed.size(), pem.size() + 28);
  std::string modulus = Openssl({"rsa", "-noout", "-modulus"}, pem);
  EXPECT_TRUE(modulus.starts_with("Modulus="));
  EXPECT_EQ(Openssl({"req", "-noout", "-modulus", "-in", (u / "client.csr").string()}), modulus);
  EXPECT_EQ(Openssl({"x509", "-noout", "-modulus", "-in", (u / "client.pem").string()}), modulus);
  if (!GetParam()) {
    auto wrong = common::ReadSecret(common::GetProtectedPasscode("nai-other@r"), (u / "client.key").string());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Text(), "cipher: message authentication failed");
  } else {
    auto handles = PersistentHandles();
    EXPECT_NE(std::find(handles.begin(), handles.end(), tpm::GetTpmConf(true).ObjectHandle), handles.end())
        << tpm::GetTpmConf(true).ObjectHandle;
  }
  for (auto& l : logs_->Lines()) EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos) << l;

  // Again without recreate: nothing is sent.
  std::string pemFile = ReadAll(u / "client.pem");
  ASSERT_TRUE(app::CreateCert("user-1", supi, false, false));
  EXPECT_EQ(cloud_->Requests("/user/issuecert/user-1").size(), 1u);
  EXPECT_TRUE(Logged("User Certificate already created for id = [nai-u@r]"));
  EXPECT_TRUE(Logged("CSR and Private Key already Created"));

  // With recreate: the stored request again, the key untouched, a new certificate.
  ASSERT_TRUE(app::CreateCert("user-1", supi, true, true));
  reqs = cloud_->Requests("/user/issuecert/user-1");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, csr);
  EXPECT_EQ(ReadAll(u / "client.key"), sealed);
  EXPECT_NE(ReadAll(u / "client.pem"), pemFile);
  EXPECT_TRUE(Logged("TLS Creation at Production"));

  // Request and key but no certificate: the request is sent again, the key kept.
  fs::remove(u / "client.pem");
  ASSERT_TRUE(app::CreateCert("user-1", supi, false, false));
  reqs = cloud_->Requests("/user/issuecert/user-1");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body, csr);
  EXPECT_EQ(ReadAll(u / "client.key"), sealed);
  EXPECT_TRUE(fs::exists(u / "client.pem"));

  // A request without its key: a new key and a new request.
  fs::remove(u / "client.key");
  ASSERT_TRUE(app::CreateCert("user-1", supi, false, false));
  EXPECT_NE(ReadAll(u / "client.csr"), csr);
  auto key2 = common::ReadSecret(common::GetProtectedPasscode(supi), (u / "client.key").string());
  ASSERT_TRUE(key2);
  EXPECT_NE(Openssl({"rsa", "-noout", "-modulus"}, std::string(key2->begin(), key2->end())), modulus);
  EXPECT_EQ(Openssl({"req", "-noout", "-modulus", "-in", (u / "client.csr").string()}),
            Openssl({"rsa", "-noout", "-modulus"}, std::string(key2->begin(), key2->end())));
}

TEST_P(Enrolment, CommonNameWithoutNaiPrefix) {
  for (const char* supi : {"nai-u@r", "u@r"}) {
    SCOPED_TRACE(supi);
    ASSERT_TRUE(app::CreateCert("user-1", supi, false, false));
    std::string text = Openssl({"req", "-in", (User(supi) / "client.csr").string(), "-noout", "-subject"});
    EXPECT_EQ(text, "subject=C = , ST = , L = , O = , OU = , CN = u@r\n");
  }
  // One user's certificates at a time: the second user's folder replaced the first's.
  EXPECT_FALSE(fs::exists(User("nai-u@r")));
  EXPECT_TRUE(fs::exists(User("u@r")));
}

TEST_P(Enrolment, FailuresRemoveEveryUserFolder) {
  // A 403 answer.
  status_ = 403;
  auto r = app::CreateCert("user-1", "nai-u@r", false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Error ! Status -[403 Forbidden] ,code [403] ");
  EXPECT_TRUE(fs::is_empty(base_));
  if (GetParam()) {
    EXPECT_TRUE(PersistentHandles().empty());
  }
  // A 500 answer.
  status_ = 500;
  r = app::CreateCert("user-1", "nai-u@r", false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Error ! Status -[500 Internal Server Error] ,code [500] ");
  EXPECT_TRUE(fs::is_empty(base_));

  // The subscriber API gone: the HTTP client's error.
  status_ = 200;
  cloud_->Stop();
  r = app::CreateCert("user-1", "nai-u@r", false, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("PUT \"" + cloud_->Url("/user/issuecert/user-1") + "\""), std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(fs::is_empty(base_));
  if (GetParam()) {
    EXPECT_TRUE(PersistentHandles().empty());
  }
}

// The identifier is one path segment: "../admin" travels as "..%2Fadmin"
// (the server decodes it back), where unescaped it would become "/user/admin".
TEST_P(Enrolment, IdentifierCannotChangeThePath) {
  auto r = app::CreateCert("../admin", "nai-u@r", false, false);
  ASSERT_FALSE(r);
  auto all = cloud_->Requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, "/user/issuecert/../admin");
  EXPECT_TRUE(fs::is_empty(base_));
}

TEST_P(Enrolment, RemoveUserCertsKeepsFilesAndFolderlessBases) {
  ASSERT_TRUE(app::CreateCert("user-1", "nai-u@r", false, false));
  fs::create_directories(base_ / "other" / "deep");
  std::ofstream(base_ / "client.pem") << "base certificate";
  logs_->Lines();
  ASSERT_TRUE(app::RemoveUserCerts());
  EXPECT_FALSE(fs::exists(User("nai-u@r")));
  EXPECT_FALSE(fs::exists(base_ / "other"));
  EXPECT_EQ(ReadAll(base_ / "client.pem"), "base certificate");
  EXPECT_TRUE(Logged("GetNasCertsBasePath: " + base_.string()));
  EXPECT_TRUE(Logged("removing dir: " + User("nai-u@r").string() + "..ERROR: \""));
  EXPECT_TRUE(Logged("removing dir: " + (base_ / "other").string() + "..ERROR: \""));
  if (GetParam()) {
    EXPECT_TRUE(PersistentHandles().empty());
  }

  // A base that cannot be listed: nothing is removed.
  fs::create_directories(dir_ / "keep" / "sub");
  common::NasPrivCertsPath.Set((base_ / "client.pem").string());
  EXPECT_TRUE(app::RemoveUserCerts());
  EXPECT_EQ(ReadAll(base_ / "client.pem"), "base certificate");
  common::NasPrivCertsPath.Set((dir_ / "missing").string());
  EXPECT_TRUE(app::RemoveUserCerts());
  EXPECT_TRUE(fs::exists(dir_ / "keep" / "sub"));
}

// Enrolment and removal from two tasks never interleave: while the request
// is with the subscriber API, the user's request and key are in place.
TEST_P(Enrolment, EnrolmentAndRemovalNeverInterleave) {
  std::atomic<int> broken{0}, seen{0};
  during_ = [&](const fakecloud::Request&) {
    ++seen;
    fs::path u = User("nai-u@r");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a window for a removal to slip in
    if (!fs::exists(u / "client.csr") || !fs::exists(u / "client.key")) ++broken;
  };
  std::atomic<bool> stop{false};
  std::thread remover([&] {
    while (!stop) {
      (void)app::RemoveUserCerts();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 8; ++i) (void)app::CreateCert("user-1", "nai-u@r", true, false);
  stop = true;
  remover.join();
  EXPECT_EQ(seen.load(), 8);
  EXPECT_EQ(broken.load(), 0);
}

// A process that enrols in a loop, killed at random moments, never leaves a
// short request or certificate behind. The process is this test program
// started afresh (a fork of a process with TLS server threads could inherit
// a lock held mid-handshake), running the loop below.
TEST_P(Enrolment, KilledMidWriteLeavesNoShortFiles) {
  if (GetParam()) GTEST_SKIP() << "the file writes do not depend on the TPM setting";
  std::mt19937 rng(12345);
  const std::string supi = "nai-u@r";
  fs::path u = User(supi);
  int checked = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::mutex mu;
    std::condition_variable cv;
    int enrolled = 0;
    platform::RunOptions o;
    o.env = {
        {"CERTS_CHILD_DIR", dir_.string()}, {"CERTS_CHILD_URL", cloud_->Url("")}, {"CERTS_CHILD_CA", pki_.ca_file}};
    auto child = platform::Process::Start(
        "/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=EnrolLoop.DISABLED_UntilKilled"}, o,
        [&](std::string_view out) {
          std::lock_guard hold(mu);
          for (std::size_t i = out.find("enrolled"); i != std::string_view::npos; i = out.find("enrolled", i + 1))
            ++enrolled;
          cv.notify_all();
        },
        [](std::string_view) {});
    ASSERT_TRUE(child);
    {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::seconds(60), [&] { return enrolled > 0; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
    (void)(*child)->Signal(SIGKILL);
    (*child)->Wait();
    {
      std::lock_guard hold(mu);
      ASSERT_GT(enrolled, 0) << "the enrolling process made no progress";
    }
    for (const char* name : {"client.csr", "client.pem"}) {
      SCOPED_TRACE(name);
      if (!fs::exists(u / name)) continue;
      std::string text = ReadAll(u / name);
      BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
      void* obj = std::string(name) == "client.csr"
                      ? static_cast<void*>(PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr))
                      : static_cast<void*>(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
      BIO_free(b);
      EXPECT_NE(obj, nullptr) << "short file: " << text.size() << " bytes";
      if (std::string(name) == "client.csr")
        X509_REQ_free(static_cast<X509_REQ*>(obj));
      else
        X509_free(static_cast<X509*>(obj));
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// The enrolling process of the test above: a new key, request and
// certificate, over and over, until it is killed.
TEST(EnrolLoop, DISABLED_UntilKilled) {
  const char* dir = std::getenv("CERTS_CHILD_DIR");
  ASSERT_NE(dir, nullptr);
  fs::path d(dir);
  ::setenv("CORVANTA_REGISTRY", (d / "hive.json").c_str(), 1);
  common::SetMachineKeyPath((d / "conf" / "machine.key").string());
  common::NasPrivCertsPath.Set((d / "certs").string());
  common::TopsEndpoint.Set(std::getenv("CERTS_CHILD_URL"));
  common::SubApiCertPath.Set(std::getenv("CERTS_CHILD_CA"));
  logger::SetOutput(std::make_shared<logger::MemoryOutput>());
  fs::path key = common::GetNasCertKeyPath("nai-u@r");
  for (;;) {
    std::error_code ec;
    fs::remove(key, ec);  // a new key and request each time, then the certificate
    if (app::CreateCert("user-1", "nai-u@r", true, false)) {
      std::printf("enrolled\n");
      std::fflush(stdout);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TpmUse, Enrolment, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TpmOn" : "TpmOff"; });

}  // namespace
