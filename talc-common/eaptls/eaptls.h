// The EAP-TLS peer (RFC 5216; TLS 1.3 carried the same way). It answers the
// authenticator's EAP-TLS Requests by running a TLS client handshake with the
// user's certificate on a task of its own, framing the engine's output into
// EAP packets and feeding the engine the TLS data it reassembles from them.
// After the Success, the EMSK is exported from the TLS session.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "talc-common/eaptls/conn.h"
#include "talc-common/eaptls/crl.h"
#include "talc-common/eaptls/engine.h"
#include "talc-common/eaptls/packet.h"

namespace eaptls {

// Names of TLS record content types and handshake message types (log lines).
extern const std::map<uint8_t, std::string> recordTypeStrMap;
extern const std::map<uint8_t, std::string> handshakeTypeStrMap;

// Label of the RFC 5216 key derivation.
inline constexpr const char* kKeyLabel = "client EAP encryption";

// Settings of a peer beyond its TLS configuration.
struct PeerOptions {
  // Longest wait for the TLS engine's answer to one input.
  base::Duration EngineWait = 30 * base::Second;
  // Fetching of the server certificate's revocation list.
  RevocationOptions Revocation;
  // The check run on the server's certificates after the chain verified;
  // empty: the revocation check (verifyPeerCertificate).
  PeerCertificateHook VerifyPeerCertificate;
};

class EapTLS;

// Creates a peer on the TLS engine of `type`. A non-zero fragment size in
// `cfg` becomes the fragment size of every peer.
base::Result<std::unique_ptr<EapTLS>> CreatePeerV2(PackageType type, const ConfigV2& cfg, const PeerOptions& opts = {});

// What one EAP packet gives: the octets to send back (empty: nothing to send)
// and the error, if any. Both may be set at once (a Failure sent on an
// identifier mismatch), which is why this is not a Result.
struct PacketReply {
  Bytes packet;
  base::Error err;
};

class EapTLS {
 public:
  ~EapTLS();
  EapTLS(const EapTLS&) = delete;
  EapTLS& operator=(const EapTLS&) = delete;

  // Starts the handshake task; returns at once. A second call does nothing.
  base::Status Handshake();
  // Handles one EAP packet.
  PacketReply ProcessPacket(const Bytes& data);
  // The 64-octet EMSK once the TLS handshake completed; empty otherwise.
  Bytes CalculateEMSK();
  // Both the EAP exchange and the TLS handshake completed.
  bool HandshakeComplete() const;
  bool SSLHandshakeComplete() const;
  bool SSLHandshakeFail() const;
  // Negotiated TLS version (0x0303 or 0x0304) once the handshake completed.
  uint16_t Version() const;
  uint8_t Identifier() const { return identifier_; }
  uint16_t NumEapRequest() const { return numEapRequest_; }
  uint16_t NumEapResponse() const { return numEapResponse_; }

  void cleanUp();
  void Close() { cleanUp(); }

  Packet BuildPacket(Bytes payload, Flags flags);
  Packet BuildAckPacket();
  Packet BuildSuccPacket();
  Packet BuildFailPacket();
  Packet BuildStartPacket(int number);

 private:
  friend base::Result<std::unique_ptr<EapTLS>> CreatePeerV2(PackageType, const ConfigV2&, const PeerOptions&);

  // What the handshake task and the peer share.
  struct Shared {
    std::shared_ptr<BlockChan> fromTLS = std::make_shared<BlockChan>(kQueueRoom);
    std::shared_ptr<BlockChan> toTLS = std::make_shared<BlockChan>(kQueueRoom);
    base::Chan<bool> doneChan{1};
    base::Chan<base::Error> errChan{0};
    std::shared_ptr<base::Chan<uint64_t>> idle = std::make_shared<base::Chan<uint64_t>>(kQueueRoom);
    std::shared_ptr<Conn> tconn;
    std::shared_ptr<tlsConn> conn;
    std::atomic<bool> sslHandshakeFail{false};
    std::atomic<bool> sslHandshakeComplete{false};
    std::atomic<uint16_t> version{0};
    // Closed by the handshake task once it holds no reference to this record.
    std::shared_ptr<base::Chan<bool>> taskEnded = std::make_shared<base::Chan<bool>>(0);
  };

  // How a wait for the engine ended.
  enum class EngineEvent { Output, Done, Failed, NeedInput };
  struct EngineResult {
    EngineEvent event = EngineEvent::Done;
    Bytes output;
    base::Error err;
  };

  EapTLS() = default;

  PacketReply processPacket(const Bytes& data);
  PacketReply handleRequest(const Packet& p);
  PacketReply handleResponse(const Packet& p);
  PacketReply buildClientHello();
  // Puts one whole TLS message into the engine's queue.
  base::Status feedEngine(Bytes msg);
  // Waits for the engine's answer to the last input.
  base::Result<EngineResult> waitForEngine();
  // Holds `msg` for sending and frames its first fragment.
  base::Result<Packet> firstFragment(Bytes msg);
  Code roleCode() const { return server_ ? Code::Request : Code::Response; }
  const char* otherSide() const { return server_ ? "\"peer\"" : "\"server\""; }
  void countBuilt();
  static PacketReply encoded(const Packet& p, base::Error err = {});

  bool server_ = false;
  std::shared_ptr<Shared> sh_;
  uint8_t identifier_ = 0;
  fragBuffer fragBuf_;
  bool handshakeComplete_ = false;
  uint16_t numEapRequest_ = 0;
  uint16_t numEapResponse_ = 0;
  std::once_flag once_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};
  bool engineEnded_ = false;  // the handshake task's end has been seen
  uint64_t sent_ = 0;         // blocks put into toTLS
  base::Duration engineWait_{};
};

}  // namespace eaptls
