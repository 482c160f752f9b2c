#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/utils/logger/log.h"
#include "tools/fakecloud/fakecloud.h"
#include "ueapp/common/http.h"

namespace {

namespace fs = std::filesystem;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("http_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
    if (r) EXPECT_TRUE(*r);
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
  } cases[] = {{"user-agent", "User-Agent"}, {"CONTENT-TYPE", "Content-Type"}, {"x-a-b", "X-A-B"}, {"accept", "Accept"}};
  for (const auto& c : cases) EXPECT_EQ(common::CanonicalHeaderKey(c.in), c.want);
  auto h = common::NewHttpClient("GET", "https://example.invalid/", "");
  h->WithHeader("x-token", "a").WithHeader("X-TOKEN", "b");
  ASSERT_EQ(h->Headers().size(), 2u);
  EXPECT_EQ(h->Headers()[0], (std::pair<std::string, std::string>{"X-Token", "a"}));
  EXPECT_EQ(h->Headers()[1], (std::pair<std::string, std::string>{"X-Token", "b"}));
}

}  // namespace
