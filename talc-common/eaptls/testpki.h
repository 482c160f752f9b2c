// Certificates, keys and revocation lists made at test time with OpenSSL
// (EC P-256 keys, so that making them is quick).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "talc-common/eaptls/packet.h"

namespace eaptls::testpki {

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
  std::string crlUrl;        // distribution point; empty: none
  std::size_t padding = 0;   // octets of an extra comment extension to enlarge the certificate
  long notBeforeSec = -3600;  // relative to now
  long notAfterSec = 86400;
};

// A self-signed CA, or a certificate signed by `issuer`.
KeyCert MakeCA(const std::string& cn);
KeyCert MakeCert(const KeyCert& issuer, const CertOptions& o);

struct CRLOptions {
  std::vector<long> revoked;     // serial numbers
  long lastUpdateSec = -60;      // relative to now
  long nextUpdateSec = 3600;     // relative to now; 0: no next update
  const KeyCert* signer = nullptr;  // signs with this key instead of the issuer's (a forged list)
};
// A DER revocation list in the name of `issuer`.
Bytes MakeCRL(const KeyCert& issuer, const CRLOptions& o);

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace eaptls::testpki
