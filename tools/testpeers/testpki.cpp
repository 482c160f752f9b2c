/*
 * Makes X.509 certificates, keys and revocation lists in memory with OpenSSL and turns them into
 * PEM or DER. One routine, build, serves both CAs and issued certificates: without an issuer the
 * certificate signs itself, with one it takes that issuer's subject name and key. Revocation lists
 * and answers to certificate requests are assembled separately but draw on the same KeyCert pairs.
 * The signature comes last in each case, since it covers the fields set before it.
 */
#include "tools/testpeers/testpki.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace testpki {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("testpki: ") + what);
}

std::shared_ptr<EVP_PKEY> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Takes ownership of b and frees it, so the caller must not use it afterwards. The text is copied
// first because data points into the BIO's own buffer.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// Builds the extension from OpenSSL's textual syntax. The context carries issuer and subject
// because some values are computed from them, such as the "hash" of the subject's key.
// X509_add_ext stores a copy, so ext still belongs to this function and is freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

KeyCert build(const KeyCert* issuer, const CertOptions& o) {
  KeyCert kc;
  kc.key = newKey();
  X509* x = X509_new();
  // Versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), o.serial);
  // Both offsets are seconds from now: -3600 and 86400 give a certificate valid since an hour ago
  // and for one more day.
  X509_gmtime_adj(X509_getm_notBefore(x), o.notBeforeSec);
  X509_gmtime_adj(X509_getm_notAfter(x), o.notAfterSec);
  X509_set_pubkey(x, kc.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  if (!o.organisation.empty())
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o.organisation.c_str()),
                               -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(o.cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied as the issuer name.
  X509* issuerCert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  if (o.ca) {
    addExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(x, issuerCert, NID_basic_constraints, "CA:FALSE");
    addExt(x, issuerCert, NID_key_usage, "critical,digitalSignature");
    // Both flags give "serverAuth,clientAuth", a single flag gives its own word without a comma,
    // and neither leaves the extension out.
    std::string eku;
    if (o.serverAuth) eku = "serverAuth";
    if (o.clientAuth) eku += eku.empty() ? "clientAuth" : ",clientAuth";
    if (!eku.empty()) addExt(x, issuerCert, NID_ext_key_usage, eku);
  }
  // Hashes the certificate's public key, so X509_set_pubkey has to run before this.
  addExt(x, issuerCert, NID_subject_key_identifier, "hash");
  if (!o.subjectAltName.empty()) addExt(x, issuerCert, NID_subject_alt_name, o.subjectAltName);
  if (!o.crlUrl.empty()) addExt(x, issuerCert, NID_crl_distribution_points, "URI:" + o.crlUrl);
  if (o.padding > 0) addExt(x, issuerCert, NID_netscape_comment, std::string(o.padding, 'p'));
  EVP_PKEY* signKey = issuer ? issuer->key.get() : kc.key.get();
  check(X509_sign(x, signKey, EVP_sha256()) > 0, "certificate signature");
  kc.cert = std::shared_ptr<X509>(x, X509_free);
  return kc;
}

}  // namespace

std::string KeyCert::keyPem() const {
  BIO* b = BIO_new(BIO_s_mem());
  // The null cipher leaves the key unencrypted, so it can be loaded without a passphrase.
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(b);
}

std::string KeyCert::certPem() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert.get());
  return bioText(b);
}

Bytes KeyCert::der() const {
  // The first call only measures. The second writes and moves p past the end, which is why p is a
  // separate pointer into out.
  int n = i2d_X509(cert.get(), nullptr);
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert.get(), &p);
  return out;
}

long KeyCert::serial() const { return ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())); }

KeyCert MakeCA(const std::string& cn, long notAfterSec) {
  CertOptions o;
  o.cn = cn;
  o.ca = true;
  // CertOptions defaults to serial 1 as well, so certificates issued by this CA need another
  // number to be distinct under its name.
  o.serial = 1;
  o.notAfterSec = notAfterSec;
  return build(nullptr, o);
}

KeyCert MakeCert(const KeyCert& issuer, const CertOptions& o) { return build(&issuer, o); }

Bytes MakeCRL(const KeyCert& issuer, const CRLOptions& o) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.cert.get()));
  ASN1_TIME* t = ASN1_TIME_adj(nullptr, time(nullptr), 0, o.lastUpdateSec);
  X509_CRL_set1_lastUpdate(crl, t);
  ASN1_TIME_free(t);
  if (o.nextUpdateSec != 0) {
    t = ASN1_TIME_adj(nullptr, time(nullptr), 0, o.nextUpdateSec);
    X509_CRL_set1_nextUpdate(crl, t);
    ASN1_TIME_free(t);
  }
  for (long serial : o.revoked) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* s = ASN1_INTEGER_new();
    ASN1_INTEGER_set(s, serial);
    X509_REVOKED_set_serialNumber(r, s);
    ASN1_INTEGER_free(s);
    // Two minutes back, so that with the default lastUpdate of one minute back the revocation
    // predates the list.
    t = ASN1_TIME_adj(nullptr, time(nullptr), 0, -120);
    X509_REVOKED_set_revocationDate(r, t);
    ASN1_TIME_free(t);
    // The list takes ownership of r, so r is not freed here, unlike s and t, which were copied
    // into it.
    X509_CRL_add0_revoked(crl, r);
  }
  // Puts the entries in serial order, which changes the signed content and so must happen before
  // signing.
  X509_CRL_sort(crl);
  // With another signer the list still names issuer but fails verification against the issuer's
  // key.
  EVP_PKEY* key = o.signer ? o.signer->key.get() : issuer.key.get();
  check(X509_CRL_sign(crl, key, EVP_sha256()) > 0, "CRL signature");
  int n = i2d_X509_CRL(crl, nullptr);
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509_CRL(crl, &p);
  X509_CRL_free(crl);
  return out;
}

void WritePem(const std::string& path, const std::string& pem) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << pem;
  check(static_cast<bool>(f), "writing a PEM file");
}

ServerPki ServerPki::Make(const std::string& dir, const std::string& cn) {
  std::filesystem::create_directories(dir);
  constexpr long kYear = 3600L * 24 * 365;
  ServerPki p;
  p.dir = dir;
  p.ca_file = dir + "/ca.pem";
  p.cert_file = dir + "/server.pem";
  p.key_file = dir + "/server.key";
  p.ca = MakeCA(cn, kYear);
  // The alternative names cover host name and address, so a client may connect by either.
  p.server = MakeCert(p.ca, CertOptions{.cn = "localhost",
                                        .serial = 2,
                                        .serverAuth = true,
                                        .notAfterSec = kYear,
                                        .subjectAltName = "DNS:localhost,IP:127.0.0.1"});
  WritePem(p.ca_file, p.ca.certPem());
  WritePem(p.cert_file, p.server.certPem());
  WritePem(p.key_file, p.server.keyPem());
  return p;
}

// Takes only the subject and public key from the request; extensions it asks for are not carried
// over. The text in out stays the verification error until a certificate replaces it, so an
// unusable key and a bad signature give the same answer.
std::string IssueCertificate(const KeyCert& ca, const std::string& csrPem, long serial) {
  BIO* b = BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!req) return "error: request does not parse";
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  std::string out = "error: request signature does not verify";
  // The request is signed with the private key matching pub, so this shows that the requester
  // holds it.
  if (pub && X509_REQ_verify(req, pub) == 1) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 365);
    X509_set_pubkey(c, pub);
    X509_set_subject_name(c, X509_REQ_get_subject_name(req));
    X509_set_issuer_name(c, X509_get_subject_name(ca.cert.get()));
    X509_sign(c, ca.key.get(), EVP_sha256());
    BIO* o = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(o, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(o, &data);
    out.assign(data, static_cast<size_t>(n));
    BIO_free(o);
    X509_free(c);
  }
  EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return out;
}

}  // namespace testpki
