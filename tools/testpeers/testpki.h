// The test PKI: certificates, keys and revocation lists made at test time with
// OpenSSL (EC P-256 keys, so that making them is quick). Every test that needs
// a CA, a server or client certificate or a revocation list makes it here.
//
//   auto ca = testpki::MakeCA("Operator CA");
//   auto srv = testpki::MakeCert(ca, {.cn = "localhost", .serial = 2, .serverAuth = true,
//                                     .subjectAltName = "DNS:localhost,IP:127.0.0.1"});
//   testpki::WritePem(dir + "/server.pem", srv.certPem());
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testpki {

using Bytes = std::vector<uint8_t>;

struct KeyCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string keyPem() const;
  std::string certPem() const;
  Bytes der() const;
  long serial() const;
};

struct CertOptions {
  std::string cn;
  long serial = 1;
  bool ca = false;
  bool serverAuth = false;
  bool clientAuth = false;
  std::string crlUrl;         // distribution point; empty: none
  std::size_t padding = 0;    // octets of an extra comment extension to enlarge the certificate
  long notBeforeSec = -3600;  // relative to now
  long notAfterSec = 86400;
  std::string subjectAltName;                  // e.g. "DNS:localhost,IP:127.0.0.1"; empty: none
  std::string organisation = "Corvanta Test";  // O of the subject; empty: none
};

// A self-signed CA, or a certificate signed by `issuer`.
KeyCert MakeCA(const std::string& cn, long notAfterSec = 86400);
KeyCert MakeCert(const KeyCert& issuer, const CertOptions& o);

struct CRLOptions {
  std::vector<long> revoked;        // serial numbers
  long lastUpdateSec = -60;         // relative to now
  long nextUpdateSec = 3600;        // relative to now; 0: no next update
  const KeyCert* signer = nullptr;  // signs with this key instead of the issuer's (a forged list)
};
// A DER revocation list in the name of `issuer`.
Bytes MakeCRL(const KeyCert& issuer, const CRLOptions& o);

// What a subscriber API does with a certificate request (PEM): a client
// certificate for its subject and key, issued by `ca` with `serial`; an
// error text starting "error: " when the request does not parse or its
// signature does not verify.
std::string IssueCertificate(const KeyCert& ca, const std::string& csrPem, long serial);

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Writes `pem` to `path` (created or replaced); throws when it cannot.
void WritePem(const std::string& path, const std::string& pem);

// A CA and a server certificate for DNS localhost and IP 127.0.0.1 that it
// issued, written as PEM files into a folder: what a local TLS server needs.
struct ServerPki {
  std::string dir;
  std::string ca_file;    // the CA certificate
  std::string cert_file;  // the server certificate
  std::string key_file;   // the server key
  KeyCert ca;
  KeyCert server;
  // Makes them under `dir` (created). `cn` names the CA, so two PKIs made by
  // one test are told apart.
  static ServerPki Make(const std::string& dir, const std::string& cn = "Corvanta Test CA");
};

}  // namespace testpki
