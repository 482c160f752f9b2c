// The enrolment request generator, checked with the openssl command line.
#include "talc-common/crypto/csr.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace talc::crypto {
namespace {

std::string Openssl(const std::vector<std::string>& args, const std::string& input) {
  auto r = platform::Run("openssl", args, {.stdin_data = input, .merge_stderr = true});
  return r ? r->out : "<openssl did not run>";
}

TEST(CertificateRequest, SubjectKeyAndSignatureAsOpensslReadsThem) {
  struct Case {
    int alg;
    PKIXName name;
    const char* subject;
    const char* signature;
  } cases[] = {
      {4, {.CommonName = "u@r"}, "Subject: C = , ST = , L = , O = , OU = , CN = u@r", "sha256WithRSAEncryption"},
      {5,
       {.CommonName = "plain name"},
       "Subject: C = , ST = , L = , O = , OU = , CN = plain name",
       "sha384WithRSAEncryption"},
      {6, {.CommonName = ""}, "Subject: C = , ST = , L = , O = , OU = \n", "sha512WithRSAEncryption"},
      {4,
       {.CommonName = "ü",
        .Country = "DE",
        .State = "Bayern",
        .City = "M",
        .Organization = "Org",
        .OrganizationalUnit = "U"},
       "Subject: C = DE, ST = Bayern, L = M, O = Org, OU = U, CN = \\C3\\BC",
       "sha256WithRSAEncryption"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    auto req = GenerateCertificateRequest(c.alg, c.name);
    ASSERT_TRUE(req) << req.error().Text();
    EXPECT_TRUE(req->CSRCertificate.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
    EXPECT_TRUE(req->PrivateKey.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
    std::string text = Openssl({"req", "-verify", "-noout", "-text"}, req->CSRCertificate);
    EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
    EXPECT_NE(text.find(c.subject), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Signature Algorithm: ") + c.signature), std::string::npos) << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    // The key belongs to the request.
    EXPECT_EQ(Openssl({"rsa", "-noout", "-modulus"}, req->PrivateKey),
              Openssl({"req", "-noout", "-modulus"}, req->CSRCertificate));
  }
  // The empty values are PrintableStrings, a common name with "@" a UTF8String.
  auto req = GenerateCertificateRequest(4, "u@r", "", "", "", "", "");
  ASSERT_TRUE(req);
  std::string asn1 = Openssl({"asn1parse"}, req->CSRCertificate);
  EXPECT_NE(asn1.find("PRINTABLESTRING   :\n"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("UTF8STRING        :u@r"), std::string::npos) << asn1;
}

TEST(CertificateRequest, FreshKeysAndUnsupportedAlgorithms) {
  auto a = GenerateCertificateRequest(4, "u@r", "", "", "", "", "");
  auto b = GenerateCertificateRequest(4, "u@r", "", "", "", "", "");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PrivateKey, b->PrivateKey);
  for (int alg : {0, 1, 3, 7, 10, -1}) {
    auto r = GenerateCertificateRequest(alg, "u@r", "", "", "", "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "GenerateCertificateRequest error: unsupported signature algorithm " + std::to_string(alg));
  }
}

}  // namespace
}  // namespace talc::crypto
