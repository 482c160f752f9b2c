#include "talc-common/eaptls/crl.h"

#include <chrono>
#include <ctime>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/curl/curl_lib.h"
#include "common/utils/logger/log.h"

namespace eaptls {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct CRLFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CRLPtr = std::unique_ptr<X509_CRL, CRLFree>;

std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

X509Ptr parseCert(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x != nullptr && p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

std::string nameText(const X509_NAME* name) {
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// Lower-case hexadecimal without leading zeros, as a big integer prints.
std::string serialHex(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return "";
  char* hex = BN_bn2hex(bn);
  std::string s = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(0, 1);
  std::size_t nz = s.find_first_not_of('0');
  s = nz == std::string::npos ? "0" : s.substr(nz);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return neg ? "-" + s : s;
}

// The first URI among the certificate's revocation-list distribution points.
std::string firstDistributionPoint(X509* cert) {
  auto* dps = static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  if (dps == nullptr) return "";
  std::string url;
  for (int i = 0; i < sk_DIST_POINT_num(dps) && url.empty(); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;  // fullName only
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      url.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                 static_cast<std::size_t>(ASN1_STRING_length(uri)));
      break;
    }
  }
  sk_DIST_POINT_pop_free(dps, DIST_POINT_free);
  return url;
}

struct Download {
  Bytes body;
  std::size_t max = 0;
  bool tooLarge = false;
};

std::size_t writeBody(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* d = static_cast<Download*>(userdata);
  if (d->body.size() + size * nmemb > d->max) {
    d->tooLarge = true;
    return 0;  // ends the transfer
  }
  d->body.insert(d->body.end(), reinterpret_cast<uint8_t*>(ptr), reinterpret_cast<uint8_t*>(ptr) + size * nmemb);
  return size * nmemb;
}

}  // namespace

base::Result<Bytes> httpGet(const std::string& url, base::Duration timeout, std::size_t maxSize) {
  auto lib = curl::Use();
  if (!lib) return base::Fail(lib.error());
  const curl::Api& c = **lib;
  std::unique_ptr<CURL, void (*)(CURL*)> h(c.easy_init(), c.easy_cleanup);
  if (!h) return base::Failf("cannot start an HTTP request");
  Download body{.max = maxSize};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  c.easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  c.easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);
  c.easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, writeBody);
  c.easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  c.easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h.get(), CURLOPT_PROXY, "");
  c.easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  c.easy_setopt(h.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  CURLcode rc = c.easy_perform(h.get());
  if (body.tooLarge) return base::Failf("revocation list larger than {} bytes", maxSize);
  if (rc != CURLE_OK) {
    return base::Failf("{}", errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc)));
  }
  return std::move(body.body);
}

base::Status verifyPeerCertificate(const std::vector<Bytes>& rawCerts, const std::vector<Bytes>& verifiedChain,
                                   const RevocationOptions& opts) {
  if (rawCerts.empty()) return base::Failf("no server certificate to check for revocation");
  X509Ptr leaf = parseCert(rawCerts[0]);
  if (!leaf) return base::Failf("failed to parse server certificate: {}", opensslError());

  const std::string url = firstDistributionPoint(leaf.get());
  if (url.empty()) {
    logger::Warn("No CRL DistributionPoint present in the certificate");
    return {};
  }

  auto body = opts.Fetch ? opts.Fetch(url, opts.FetchTimeout) : httpGet(url, opts.FetchTimeout, opts.MaxCRLSize);
  if (!body) return base::Failf("failed to fetch CRL from {}: {}", url, body.error());
  if (body->size() > opts.MaxCRLSize) {
    return base::Failf("failed to fetch CRL from {}: revocation list larger than {} bytes", url, opts.MaxCRLSize);
  }

  const unsigned char* p = body->data();
  CRLPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(body->size())));
  if (!crl) return base::Failf("failed to parse CRL from {}: {}", url, opensslError());

  // Only a list that the leaf's issuer signed and that is still current
  // tells anything about the leaf.
  const X509_NAME* issuerName = X509_get_issuer_name(leaf.get());
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), issuerName) != 0) {
    return base::Failf("CRL from {} is issued by {}, not by the certificate's issuer {}", url,
                       nameText(X509_CRL_get_issuer(crl.get())), nameText(issuerName));
  }
  X509Ptr issuer;
  if (verifiedChain.size() > 1) {
    issuer = parseCert(verifiedChain[1]);
  } else if (verifiedChain.size() == 1 && X509_check_issued(leaf.get(), leaf.get()) == X509_V_OK) {
    issuer = parseCert(verifiedChain[0]);
  }
  if (!issuer || X509_NAME_cmp(X509_get_subject_name(issuer.get()), issuerName) != 0) {
    return base::Failf("no verified issuer certificate to check the CRL from {}", url);
  }
  if (X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer.get())) != 1) {
    ERR_clear_error();
    return base::Failf("CRL from {} has an invalid signature for issuer {}", url, nameText(issuerName));
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
  if (next == nullptr) return base::Failf("CRL from {} has no next update", url);
  time_t now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(base::Now()));
  if (X509_cmp_time(next, &now) <= 0) {
    return base::Failf("CRL from {} is out of date: its next update has passed", url);
  }
  const ASN1_TIME* thisUpdate = X509_CRL_get0_lastUpdate(crl.get());
  if (thisUpdate == nullptr || X509_cmp_time(thisUpdate, &now) > 0) {
    return base::Failf("CRL from {} is not yet valid: its this update lies in the future", url);
  }

  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  if (revoked == nullptr || sk_X509_REVOKED_num(revoked) == 0) {
    logger::Info("No certificates revoked yet!");
    return {};
  }
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf.get());
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(r), serial) == 0) {
      return base::Failf("Certificate with Serial Number:{}, Subject:{} has been revoked", serialHex(serial),
                         nameText(X509_get_subject_name(leaf.get())));
    }
  }
  return {};
}

}  // namespace eaptls
