/*
 * Turns PEM files into gRPC credentials for either end and reads service names out of
 * certificates. Both credential functions look at Insecure first, so a plaintext end needs no
 * files; otherwise ReadPems loads all three. For an accepted connection, PeerSvcName takes the
 * peer's certificate from gRPC and CertSvcName extracts the name, with an empty string meaning
 * that there is none.
 */
#include "talmw/msgrouter/tls.h"

#include <grpc/grpc_security_constants.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/fs.h"

namespace msgrouter {

namespace {

struct Pems {
  std::string ca, cert, key;
};

base::Result<Pems> ReadPems(const TlsSettings& s) {
  Pems p;
  // The tuples hold pointers into s and p, so *out fills p directly. The first unset or unreadable
  // file ends the loop, and its kind is named in the error.
  for (auto [path, out, what] : {std::tuple{&s.CAFile, &p.ca, "CA"}, std::tuple{&s.CertFile, &p.cert, "certificate"},
                                 std::tuple{&s.KeyFile, &p.key, "key"}}) {
    if (path->empty()) return base::Failf("TLS {} file is not set", what);
    auto text = platform::ReadFile(*path);
    if (!text) return base::Failf("TLS {} file {}: {}", what, *path, text.error().Text());
    *out = std::move(*text);
  }
  return p;
}

}  // namespace

base::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentialsFrom(const TlsSettings& s) {
  if (s.Insecure) return grpc::InsecureServerCredentials();
  auto p = ReadPems(s);
  if (!p) return base::Fail(p.error());
  // A client without a certificate from this CA fails in the handshake, before any handler runs.
  grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  o.pem_root_certs = p->ca;
  o.pem_key_cert_pairs.push_back({p->key, p->cert});
  return grpc::SslServerCredentials(o);
}

base::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentialsFrom(const TlsSettings& s) {
  if (s.Insecure) return grpc::InsecureChannelCredentials();
  auto p = ReadPems(s);
  if (!p) return base::Fail(p.error());
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = p->ca;
  o.pem_private_key = p->key;
  o.pem_cert_chain = p->cert;
  return grpc::SslCredentials(o);
}

std::string CertSvcName(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return "";
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (!names) return "";
  std::string out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = n->d.dNSName;
    // Copies by explicit length, and before GENERAL_NAMES_free releases the bytes.
    out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns));
    break;
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string PeerSvcName(const grpc::AuthContext* auth) {
  // Plaintext connections end here, as their peer is not authenticated.
  if (!auth || !auth->IsPeerAuthenticated()) return "";
  auto pems = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (pems.empty()) return "";
  return CertSvcName(std::string(pems.front().data(), pems.front().size()));
}

}  // namespace msgrouter
