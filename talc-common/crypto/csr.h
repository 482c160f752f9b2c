// Certificate signing requests for user-certificate enrolment: a fresh RSA
// key and a PKCS#10 request for a subject name.
#pragma once

#include <string>

#include "common/base/error.h"

namespace talc::crypto {

// The subject names of a request. Every attribute but the common name is
// present in the subject even when empty; the common name only when set.
struct PKIXName {
  std::string CommonName;
  std::string Country;
  std::string State;
  std::string City;
  std::string Organization;
  std::string OrganizationalUnit;
};

struct CertificateRequest {
  std::string PrivateKey;      // PEM "RSA PRIVATE KEY" (PKCS#1); wipe after use
  std::string CSRCertificate;  // PEM "CERTIFICATE REQUEST" (PKCS#10)
};

// X.509 signature algorithm numbers accepted by the generator.
inline constexpr int kSHA256WithRSA = 4;
inline constexpr int kSHA384WithRSA = 5;
inline constexpr int kSHA512WithRSA = 6;

// A 2048-bit RSA key from the secure random source and a version-0 request
// whose subject is, in order, C, ST, L, O, OU (each present, possibly empty)
// and then CN when not empty, signed with `signatureAlgorithm` (4, 5 or 6;
// any other number fails with "GenerateCertificateRequest error: unsupported
// signature algorithm %d"). The key's PEM text lives only in memory.
base::Result<CertificateRequest> GenerateCertificateRequest(int signatureAlgorithm, const std::string& CommonName,
                                                            const std::string& Country, const std::string& State,
                                                            const std::string& City, const std::string& Organization,
                                                            const std::string& OrganizationalUnit);
base::Result<CertificateRequest> GenerateCertificateRequest(int signatureAlgorithm, const PKIXName& name);

}  // namespace talc::crypto
