// Set-up of the TLS client engine (OpenSSL 3 over memory BIOs) that the
// EAP-TLS peer runs over its queue-backed connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "talc-common/eaptls/conn.h"
#include "talc-common/eaptls/packet.h"

namespace eaptls {

// Which TLS engine a peer runs on.
enum class PackageType : uint8_t {
  Native = 1,   // the platform's engine (OpenSSL 3 on this platform)
  OpenSSL = 2,  // a separate OpenSSL engine; not built
};
std::string String(PackageType t);

// Empties this thread's OpenSSL error queue into one "; "-joined text (empty
// when there was nothing queued).
std::string DrainOpenSslErrors();

// The configuration of one peer.
struct ConfigV2 {
  std::string MinVersion;  // "tls1_2" or "tls1_3"
  std::string MaxVersion;
  Bytes KeyBytes;             // client private key, PEM
  Bytes CertBytes;            // client certificate (chain), PEM
  Bytes CABytes;              // trust anchors for the server's chain, PEM; empty: the platform's store
  uint16_t FragmentSize = 0;  // 0 keeps the package-wide value
};
// %v of the configuration with the private key left out.
std::string String(const ConfigV2& c);

// The older file-based configuration; declared for completeness.
struct Config {
  std::string MinVersion;
  std::string MaxVersion;
  std::string KeyFile;
  std::string CertFile;
  std::string CAFiles;
  uint16_t FragmentSize = 0;
};

// Wire value of a version text: "tls1_3" is 0x0304, anything else 0x0303.
uint16_t tlsVersion(const std::string& text);

// Called during the handshake, after the server's chain verified, with the
// server's certificates as sent (DER, leaf first) and the verified chain
// (DER, leaf first). An error fails the handshake.
using PeerCertificateHook =
    std::function<base::Status(const std::vector<Bytes>& rawCerts, const std::vector<Bytes>& verifiedChain)>;

// Builds the client engine over `conn`; the handshake does not start here.
base::Result<std::shared_ptr<tlsConn>> newClientEngine(std::shared_ptr<Conn> conn, const ConfigV2& cfg,
                                                       PeerCertificateHook verify);

}  // namespace eaptls
