#include <gtest/gtest.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "common/base/eventually.h"
#include "common/utils/logger/log.h"
#include "platform/process.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testdir.h"
#include "tools/testpeers/testpeers.h"
#include "ueapp/common/http.h"

namespace {

namespace fs = std::filesystem;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testpeers::TestDir("http_test_");
    pki_ = fakecloud::TestPki::Make(dir_ / "good");
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    cloud_->Handle("POST", "/echo", [](const fakecloud::Request& r) { return fakecloud::Reply{200, "got:" + r.body}; });
    cloud_->Handle("GET", "/slow", [](const fakecloud::Request&) {
      return fakecloud::Reply{200, "late", "text/plain", std::chrono::milliseconds(900)};
    });
    cloud_->Start();
  }
  void TearDown() override {
    cloud_.reset();
    fs::remove_all(dir_);
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    auto p = (dir_ / name).string();
    std::ofstream(p) << text;
    return p;
  }
  std::string ReadFile(const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  fs::path dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
};

TEST_F(HttpTest, AcceptsServerChainingToTheProvisionedCa) {
  for (const auto& url : {cloud_->Url("/echo"), cloud_->HostUrl("/echo")}) {
    auto r = common::DoHttp("POST", url, pki_.ca_file, "hello");
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->StatusCode, 200);
    EXPECT_EQ((*r)->Status, "200 OK");
    EXPECT_EQ((*r)->Body, "got:hello");
  }
  auto reqs = cloud_->Requests("/echo");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "windows");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));  // a posted body carries no content type
}

TEST_F(HttpTest, RefusesServersOutsideTheTrust) {
  auto other = fakecloud::TestPki::Make((dir_ / "other").string(), "Some Other CA");
  std::string good = ReadFile(pki_.ca_file);
  std::string junk = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string certPath;
    bool ok;
  } cases[] = {
      {"unknown CA", other.ca_file, false},
      {"no CA file: system roots only", "", false},
      {"CA file missing", (dir_ / "missing.pem").string(), false},
      {"bad block before the good one is skipped", WriteFile("bad_first.pem", junk + good), true},
      {"bad last certificate block fails the request", WriteFile("bad_last.pem", good + junk), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = common::DoHttp("POST", cloud_->Url("/echo"), c.certPath, "x");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? std::string() : r.error().Text());
    if (r) {
      EXPECT_TRUE(*r);
    }
  }
}

TEST_F(HttpTest, UnknownPathAnswersWithItsStatusLine) {
  auto r = common::DoHttp("GET", cloud_->Url("/nothing"), pki_.ca_file, "");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->StatusCode, 404);
  EXPECT_EQ((*r)->Status, "404 Not Found");
}

TEST_F(HttpTest, TimeLimitCoversTheWholeExchange) {
  auto r = common::DoHttpV2("GET", cloud_->Url("/slow"), pki_.ca_file, "", base::Millisecond * 200);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Client.Timeout exceeded"), std::string::npos) << r.error().Text();
}

TEST_F(HttpTest, PlainUrlsAreSentWithoutTls) {
  fakecloud::FakeCloud plain{fakecloud::TestPki{}};
  plain.Handle("POST", "/echo", [](const fakecloud::Request& r) { return fakecloud::Reply{200, "plain:" + r.body}; });
  plain.Start();
  auto r = common::DoHttp("POST", plain.Url("/echo"), pki_.ca_file, "x");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->Body, "plain:x");
  // A TLS server reached by a URL that does not begin with https fails.
  auto wrong = common::DoHttp("POST", "http://127.0.0.1:" + std::to_string(cloud_->Port()) + "/echo", "", "x");
  EXPECT_TRUE(!wrong || (*wrong)->StatusCode != 200);
}

// A local `openssl s_server` that speaks only TLS 1.0 or 1.1 (RSA key
// exchange, no forward secrecy), with the fake cloud's certificate so that
// trust is not what fails.
TEST_F(HttpTest, RefusesTlsBelowOnePointTwo) {
  if (!platform::HaveProgram("openssl")) GTEST_FAIL() << "openssl is needed";
  for (const char* version : {"-tls1", "-tls1_1"}) {
    SCOPED_TRACE(version);
    std::mutex mu;
    std::string out;
    auto p = platform::Process::Start(
        "openssl",
        {"s_server", "-accept", "127.0.0.1:0", version, "-cipher", "AES128-SHA:@SECLEVEL=0", "-cert", pki_.cert_file,
         "-key", pki_.key_file, "-www", "-naccept", "4"},
        {},
        [&](std::string_view s) {
          std::lock_guard l(mu);
          out += s;
        },
        [](std::string_view) {});
    ASSERT_TRUE(p);
    std::string port;
    base::Eventually(
        [&] {
          std::lock_guard l(mu);
          std::smatch m;
          if (std::regex_search(out, m, std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"))) port = m[1];
          return !port.empty();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    ASSERT_FALSE(port.empty()) << out;
    auto r = common::DoHttp("GET", "https://127.0.0.1:" + port + "/", pki_.ca_file, "");
    ASSERT_FALSE(r) << "served over " << version;
    EXPECT_NE(r.error().Text().find("protocol version"), std::string::npos) << r.error().Text();
    base::IgnoreError((*p)->Signal(SIGTERM), "the server is stopped only as clean-up");
    (*p)->Wait();
  }
}

// The scheme has no case: "HTTPS://" is TLS with the provisioned CA. And no
// request, TLS or plain, goes through a proxy named in the environment.
TEST_F(HttpTest, SchemeCaseAndEnvironmentProxies) {
  testpeers::RecordingProxy proxy;
  fakecloud::FakeCloud plain{fakecloud::TestPki{}};
  plain.Handle("POST", "/echo", [](const fakecloud::Request& r) { return fakecloud::Reply{200, "plain:" + r.body}; });
  plain.Start();
  const char* vars[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, proxy.Url().c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  std::string tlsUrl = cloud_->Url("/echo");
  std::string upper = "HTTPS" + tlsUrl.substr(5);
  std::string mixed = "HttpS" + tlsUrl.substr(5);
  struct Case {
    std::string url;
    std::string body;
  } cases[] = {{tlsUrl, "got:x"}, {upper, "got:x"}, {mixed, "got:x"}, {plain.Url("/echo"), "plain:x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = common::DoHttp("POST", c.url, pki_.ca_file, "x");
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->Body, c.body);
  }
  EXPECT_EQ(cloud_->Requests("/echo").size(), 3u);
  for (const char* v : vars) unsetenv(v);
  EXPECT_TRUE(proxy.Lines().empty()) << proxy.Lines().front();
}

// A response body beyond the cap fails the request instead of filling memory.
TEST_F(HttpTest, ResponseBodyIsCapped) {
  cloud_->Handle("GET", "/big", [](const fakecloud::Request&) {
    return fakecloud::Reply{200, std::string(3 << 20, 'a')};
  });
  auto old = common::HttpMaxBodySize.Get();
  common::HttpMaxBodySize.Set(1 << 20);
  auto r = common::DoHttp("GET", cloud_->Url("/big"), pki_.ca_file, "");
  common::HttpMaxBodySize.Set(3 << 20);
  auto fits = common::DoHttp("GET", cloud_->Url("/big"), pki_.ca_file, "");
  common::HttpMaxBodySize.Set(old);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("response body larger than 1048576 bytes"), std::string::npos) << r.error().Text();
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ((*fits)->Body.size(), 3u << 20);
  EXPECT_EQ(common::kDefaultHttpMaxBodySize, 32u << 20);
}

TEST_F(HttpTest, MalformedRequestIsLoggedAndFailsWhenSent) {
  auto out = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(out);
  auto c = common::NewHttpClient("GET", "https://[::1", "");
  logger::SetOutput(old);
  ASSERT_TRUE(c);
  bool logged = false;
  for (auto& l : out->Lines()) logged |= l.find("Failed to Create HTTP Request ERROR: ") != std::string::npos;
  EXPECT_TRUE(logged);
  auto r = c->Do(true);
  EXPECT_FALSE(r);
}

TEST(HttpHeaders, CanonicalNamesAndRepeatedValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"user-agent", "User-Agent"}, {"CONTENT-TYPE", "Content-Type"}, {"x-a-b", "X-A-B"}, {"accept", "Accept"}};
  for (const auto& c : cases) EXPECT_EQ(common::CanonicalHeaderKey(c.in), c.want);
  auto h = common::NewHttpClient("GET", "https://example.invalid/", "");
  h->WithHeader("x-token", "a").WithHeader("X-TOKEN", "b");
  ASSERT_EQ(h->Headers().size(), 2u);
  EXPECT_EQ(h->Headers()[0], (std::pair<std::string, std::string>{"X-Token", "a"}));
  EXPECT_EQ(h->Headers()[1], (std::pair<std::string, std::string>{"X-Token", "b"}));
}

}  // namespace
