#include "talc-common/crypto/csr.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace talc::crypto {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string OpensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Whether ASN.1 PrintableString can hold `s` (letters, digits, space and ' ( ) + , - . / : = ?).
bool Printable(const std::string& s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Adds one relative distinguished name with a single value. The string type
// is given explicitly: OpenSSL's multi-byte path refuses an empty country
// ("string too short"), and a value such as "u@r" needs UTF8String.
bool AddEntry(X509_NAME* name, int nid, const std::string& value) {
  int type = Printable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  return X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

const EVP_MD* DigestFor(int signatureAlgorithm) {
  switch (signatureAlgorithm) {
    case kSHA256WithRSA: return EVP_sha256();
    case kSHA384WithRSA: return EVP_sha384();
    case kSHA512WithRSA: return EVP_sha512();
    default: return nullptr;
  }
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n > 0 ? n : 0));
}

}  // namespace

base::Result<CertificateRequest> GenerateCertificateRequest(int signatureAlgorithm, const PKIXName& n) {
  const EVP_MD* md = DigestFor(signatureAlgorithm);
  if (md == nullptr) {
    return base::Failf("GenerateCertificateRequest error: unsupported signature algorithm {}", signatureAlgorithm);
  }
  ERR_clear_error();
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return base::Failf("crypto/rsa: key generation failed: {}", OpensslError());

  NamePtr subject(X509_NAME_new());
  if (!subject) return base::Failf("x509: {}", OpensslError());
  const std::pair<int, const std::string*> order[] = {
      {NID_countryName, &n.Country},
      {NID_stateOrProvinceName, &n.State},
      {NID_localityName, &n.City},
      {NID_organizationName, &n.Organization},
      {NID_organizationalUnitName, &n.OrganizationalUnit},
  };
  for (const auto& [nid, value] : order) {
    if (!AddEntry(subject.get(), nid, *value)) return base::Failf("x509: subject: {}", OpensslError());
  }
  if (!n.CommonName.empty() && !AddEntry(subject.get(), NID_commonName, n.CommonName)) {
    return base::Failf("x509: subject: {}", OpensslError());
  }

  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_subject_name(req.get(), subject.get()) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return base::Failf("x509: certificate request: {}", OpensslError());
  }
  if (X509_REQ_sign(req.get(), key.get(), md) <= 0) {
    return base::Failf("x509: signing certificate request: {}", OpensslError());
  }

  CertificateRequest out;
  BioPtr csr(BIO_new(BIO_s_mem()));
  if (!csr || PEM_write_bio_X509_REQ(csr.get(), req.get()) != 1) {
    return base::Failf("pem: certificate request: {}", OpensslError());
  }
  out.CSRCertificate = BioText(csr.get());
  // The key's text is written to secure memory, which OpenSSL wipes on release.
  BioPtr pem(BIO_new(BIO_s_secmem()));
  if (!pem || PEM_write_bio_PrivateKey_traditional(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Failf("pem: private key: {}", OpensslError());
  }
  out.PrivateKey = BioText(pem.get());
  return out;
}

base::Result<CertificateRequest> GenerateCertificateRequest(int signatureAlgorithm, const std::string& CommonName,
                                                            const std::string& Country, const std::string& State,
                                                            const std::string& City, const std::string& Organization,
                                                            const std::string& OrganizationalUnit) {
  return GenerateCertificateRequest(signatureAlgorithm,
                                    PKIXName{CommonName, Country, State, City, Organization, OrganizationalUnit});
}

}  // namespace talc::crypto
