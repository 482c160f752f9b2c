#include "talc-common/eaptls/crl.h"

#include <chrono>

#include <gtest/gtest.h>

#include "common/utils/logger/testing/log_capture.h"
#include "talc-common/eaptls/testing/crlserver.h"
#include "tools/testpeers/testpeers.h"
#include "tools/testpeers/testpki.h"

namespace eaptls {
namespace {

using testpki::CertOptions;
using testpki::CRLOptions;
using testpki::KeyCert;
struct EapTlsRevocation : ::testing::Test {
  testcrl::Server http;
  KeyCert ca = testpki::MakeCA("Operator CA");
  KeyCert leaf = testpki::MakeCert(
      ca, CertOptions{.cn = "ausf.test", .serial = 0x1A2B3C, .serverAuth = true, .crlUrl = http.Url()});
  RevocationOptions opts{.FetchTimeout = 2 * base::Second};

  base::Status Check() { return verifyPeerCertificate({leaf.der()}, {leaf.der(), ca.der()}, opts); }
};

TEST_F(EapTlsRevocation, AcceptsAndRefusesByList) {
  struct Case {
    const char* name;
    std::vector<long> revoked;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"empty list", {}, nullptr},
      {"other serials", {5, 0x1A2B3D}, nullptr},
      {"leaf listed",
       {7, 0x1A2B3C, 9},
       "Certificate with Serial Number:1a2b3c, Subject:CN=ausf.test,O=Corvanta Test has been revoked"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.SetCRL(testpki::MakeCRL(ca, CRLOptions{.revoked = c.revoked}));
    auto s = Check();
    if (c.err) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
    } else {
      EXPECT_TRUE(s) << s.error().Text();
    }
  }
  EXPECT_EQ(http.Hits(), 3) << "the list is fetched anew on every check";
}

TEST_F(EapTlsRevocation, LogsEmptyList) {
  logger::testing::LogCapture log(logger::InfoLevel);
  http.SetCRL(testpki::MakeCRL(ca, {}));
  ASSERT_TRUE(Check());
  EXPECT_TRUE(log.Contains("No certificates revoked yet!"));
}

TEST_F(EapTlsRevocation, RefusesListsThatCannotBeTrusted) {
  KeyCert forger = testpki::MakeCA("Operator CA");  // same name, other key
  KeyCert otherCA = testpki::MakeCA("Other CA");
  struct Case {
    const char* name;
    Bytes crl;
    const char* err;
  } cases[] = {
      {"signed by another key", testpki::MakeCRL(ca, CRLOptions{.signer = &forger}), "invalid signature"},
      {"issued by another CA", testpki::MakeCRL(otherCA, {}), "not by the certificate's issuer"},
      {"past its next update", testpki::MakeCRL(ca, CRLOptions{.lastUpdateSec = -7200, .nextUpdateSec = -60}),
       "out of date"},
      {"without next update", testpki::MakeCRL(ca, CRLOptions{.nextUpdateSec = 0}), "no next update"},
      {"this update in the future", testpki::MakeCRL(ca, CRLOptions{.lastUpdateSec = 3600, .nextUpdateSec = 7200}),
       "is not yet valid: its this update lies in the future"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http.SetCRL(c.crl);
    auto s = Check();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find(c.err), std::string::npos) << s.error().Text();
  }
}

TEST_F(EapTlsRevocation, NextUpdateIsJudgedByTheServiceClock) {
  http.SetCRL(testpki::MakeCRL(ca, CRLOptions{.nextUpdateSec = 3600}));
  ASSERT_TRUE(Check());
  auto clock = std::make_shared<base::ManualClock>(
      std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()) + 2 * base::Hour);
  base::SetClock(clock);
  auto s = Check();
  base::SetClock(nullptr);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("out of date"), std::string::npos);
}

TEST_F(EapTlsRevocation, FetchAndParseFailures) {
  http.SetErrorPage(404, "<html><body>Not Found</body></html>");
  auto s = Check();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("failed to parse CRL from " + http.Url()), std::string::npos) << s.error().Text();

  testpeers::SilentListener silent;
  leaf = testpki::MakeCert(ca, CertOptions{.cn = "ausf.test", .serverAuth = true, .crlUrl = silent.Url("/ca.crl")});
  opts.FetchTimeout = 300 * base::Millisecond;
  s = Check();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("failed to fetch CRL from " + silent.Url("/ca.crl")), std::string::npos)
      << s.error().Text();

  // Only HTTP(S) is fetched: a local file named by the server's certificate is not read.
  leaf = testpki::MakeCert(ca, CertOptions{.cn = "ausf.test", .serverAuth = true, .crlUrl = "file:///etc/hostname"});
  s = Check();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("failed to fetch CRL from file:///etc/hostname"), std::string::npos);
}

// A list larger than the cap ends the fetch; the cap sits far above real lists.
TEST_F(EapTlsRevocation, ListSizeIsCapped) {
  Bytes crl = testpki::MakeCRL(ca, {});
  http.SetCRL(crl);
  opts.MaxCRLSize = crl.size();
  EXPECT_TRUE(Check());
  opts.MaxCRLSize = crl.size() - 1;
  auto s = Check();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("revocation list larger than " + std::to_string(crl.size() - 1) + " bytes"),
            std::string::npos)
      << s.error().Text();
  // A fetcher of the caller's is held to the same cap.
  opts.Fetch = [&](const std::string&, base::Duration) -> base::Result<Bytes> { return Bytes(crl.size(), 0); };
  EXPECT_FALSE(Check());
  EXPECT_EQ(kDefaultMaxCRLSize, 64u << 20);
}

// The fetch goes to the list's own address, never through a proxy named in
// the environment.
TEST_F(EapTlsRevocation, FetchIgnoresEnvironmentProxies) {
  testpeers::RecordingProxy proxy;
  const char* vars[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, proxy.Url().c_str(), 1);
  http.SetCRL(testpki::MakeCRL(ca, {}));
  auto s = Check();
  for (const char* v : vars) unsetenv(v);
  EXPECT_TRUE(s) << s.error().Text();
  EXPECT_EQ(http.Hits(), 1);
  EXPECT_TRUE(proxy.Lines().empty()) << proxy.Lines().front();
}

TEST_F(EapTlsRevocation, LeafWithoutDistributionPointIsAccepted) {
  logger::testing::LogCapture log(logger::InfoLevel);
  leaf = testpki::MakeCert(ca, CertOptions{.cn = "ausf.test", .serverAuth = true});
  EXPECT_TRUE(Check());
  EXPECT_TRUE(log.Contains("No CRL DistributionPoint present in the certificate"));
  EXPECT_EQ(http.Hits(), 0);
}

TEST_F(EapTlsRevocation, MalformedInput) {
  auto s = verifyPeerCertificate({}, {}, opts);
  ASSERT_FALSE(s);
  s = verifyPeerCertificate({Bytes{0x30, 0x03, 0x01}}, {}, opts);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("failed to parse server certificate"), std::string::npos);
  // Without a verified issuer the list cannot be judged.
  http.SetCRL(testpki::MakeCRL(ca, {}));
  s = verifyPeerCertificate({leaf.der()}, {}, opts);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("no verified issuer"), std::string::npos);
}

}  // namespace
}  // namespace eaptls
