// A test authenticator: an OpenSSL TLS server behind EAP-TLS framing of its
// own (RFC 5216), in the same process. It starts the exchange, answers each
// EAP Response of the peer with the next Request (fragments, acknowledgements,
// TLS flights) and ends with Success or Failure. Every packet in both
// directions is kept in order for later inspection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "talc-common/eaptls/packet.h"
#include "tools/testpeers/testpki.h"

namespace eaptls::testauth {

struct Options {
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  testpki::KeyCert server;              // certificate and key of the server
  std::vector<testpki::KeyCert> chain;  // further certificates sent after the server's
  testpki::KeyCert clientCA;            // verifies the peer's certificate
  std::size_t fragSize = 1200;          // TLS octets per Request
  bool lengthOnEveryFragment = false;   // RFC 5216 asks for L on the first one only
  // Splits each server flight into this many complete messages (no M flag),
  // one per Request, as a non-conforming authenticator would.
  int splitFlights = 1;
  // With TLS 1.3: no session tickets, a one-octet application-data commitment
  // instead (RFC 9190).
  bool commitment = false;
};

struct Record {
  bool fromPeer;  // a Response of the peer, else a packet of the authenticator
  Bytes octets;
};

class Authenticator {
 public:
  explicit Authenticator(const Options& o);
  ~Authenticator();

  // The EAP-TLS Start with identifier `id`.
  Bytes Start(uint8_t id);
  // The next packet for the peer's Response `resp`.
  Bytes Next(const Bytes& resp);

  bool Complete() const;  // the TLS server's handshake completed
  bool Failed() const { return failed_; }
  const std::string& FailReason() const { return failReason_; }
  int Version() const;
  Bytes Export(const std::string& label, std::size_t n) const;
  const std::vector<Record>& Transcript() const { return transcript_; }
  // The server's secrets in key-log form ("CLIENT_RANDOM ...", "EXPORTER_SECRET
  // ..."), so that tests can derive keys without the TLS library's exporter.
  const std::vector<std::string>& KeyLog() const { return keyLog_; }
  Bytes ServerRandom() const;
  // Name of the hash of the negotiated cipher suite ("SHA256", "SHA384").
  std::string HandshakeDigest() const;

 private:
  Bytes request(uint8_t flags, const Bytes& data);
  Bytes finish(uint8_t code);
  Bytes sendNextFragment();
  Bytes fail(const std::string& why);

  Options o_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  uint8_t id_ = 0;
  std::vector<Bytes> outMsgs_;  // messages still to send (split flights)
  Bytes out_;                   // the message being sent
  std::size_t outOff_ = 0;
  Bytes in_;  // reassembly of the peer's message
  uint32_t inTotal_ = 0;
  bool inProgress_ = false;
  bool successSent_ = false;
  bool failed_ = false;
  std::string failReason_;
  std::vector<Record> transcript_;
  std::vector<std::string> keyLog_;
};

}  // namespace eaptls::testauth
