// The operator PKI of the simulated network, made at run time: an operator
// CA, the EAP-TLS server's certificate, the user's certificate and key, and
// a second CA with a server certificate of its own that the client does not
// trust (scenario "eaptls-untrusted").
#pragma once

#include <string>

#include "common/base/error.h"
#include "tools/testpeers/testpki.h"

namespace edgesim {

struct Pki {
  testpki::KeyCert ca;
  testpki::KeyCert server;
  testpki::KeyCert user;
  testpki::KeyCert otherCa;
  testpki::KeyCert untrustedServer;
};

// `userCn`: the subject of the user's certificate (the SUPI, for example).
Pki MakePki(const std::string& userCn);

// Writes ca.pem, server.pem, server.key, user.pem and user.key into `dir`
// (created when missing); key files get mode 0600.
base::Status WritePki(const Pki& pki, const std::string& dir);

}  // namespace edgesim
