// Transport security of the router's two ends. Both ends use mutual TLS: the
// server accepts only clients with a certificate from the deployment CA, and
// the client accepts only a server whose certificate names the service it
// dials. A certificate names its service by its first DNS subject
// alternative name. Plain HTTP/2 remains only behind the explicit Insecure
// setting.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include "common/base/error.h"

namespace msgrouter {

struct TlsSettings {
  std::string CAFile;    // PEM: the deployment CA, which issued every peer's certificate
  std::string CertFile;  // PEM: this end's certificate
  std::string KeyFile;   // PEM: this end's private key
  // Plain HTTP/2 without any check of the peer; a warning is written when an
  // end starts with it.
  bool Insecure = false;
};

// The server's credentials: the certificate and key of the settings, and a
// required client certificate that the CA verifies.
base::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentialsFrom(const TlsSettings& s);

// A client's credentials: the CA that must have issued the server's
// certificate, and this end's certificate and key.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentialsFrom(const TlsSettings& s);

// The service a PEM certificate names (its first DNS subject alternative
// name); empty when it names none or cannot be read.
std::string CertSvcName(const std::string& pem);

// The service the authenticated peer of a call names; empty without one.
std::string PeerSvcName(const grpc::AuthContext* auth);

}  // namespace msgrouter
