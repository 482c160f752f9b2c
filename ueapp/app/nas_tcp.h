// NAS over TCP: the framing of the stream (a two-octet big-endian length
// before each NAS PDU) and the TCP connection to the NAS endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "ueapp/app/nas_conn.h"

namespace app {

// The largest framed PDU: the codec's largest message behind the seven
// octets of the security header.
inline constexpr std::size_t kMaxNasFrame = 2048 + 7;

// The PDU behind its length; an error for an empty or oversized PDU.
base::Result<std::vector<uint8_t>> FrameNasPdu(std::span<const uint8_t> pdu);

// Cuts a received stream into PDUs: octets go in as they were read, whole
// PDUs come out in order, however the stream was split into reads. A length
// of 0 or above kMaxNasFrame breaks the stream: the PDUs before it still come
// out, and every Feed after (or that Feed, when none came) returns the error.
class NasDeframer {
 public:
  base::Result<std::vector<std::vector<uint8_t>>> Feed(std::span<const uint8_t> octets);
  // Octets held of an unfinished PDU (its length included).
  std::size_t Buffered() const { return buf_.size(); }
  // The error of a broken stream; none while it is sound.
  const base::Error& Broken() const { return broken_; }

 private:
  std::vector<uint8_t> buf_;
  base::Error broken_;
};

// A NAS endpoint text ("address:port") resolved to "address:port".
base::Result<std::string> ResolveTCPAddr(const std::string& service);

// Connects to a resolved endpoint. With a limit, a connect still pending
// when `limit` has passed on `clock` is abandoned with the error "i/o
// timeout"; without one the system's own connect time-out applies. A
// connect with a limit is also abandoned ("operation cancelled") once
// `cancel` closes.
base::Result<std::shared_ptr<NasConn>> DialNas(const std::string& endpoint, std::optional<base::Duration> limit,
                                               std::shared_ptr<base::Clock> clock,
                                               std::shared_ptr<base::Chan<bool>> cancel = nullptr);

// Re-dials of a lost NAS link in an established PDU session: each waits
// first (0.1 s, doubling up to 5 s) and has the first connect's limit; after
// kNasRedialAttempts in a row without a working link the session ends as
// on a lost link. A link that carried a PDU or lived kNasLinkSteady starts
// the count again.
inline constexpr base::Duration kNasConnectLimit = 10 * base::Second;
inline constexpr base::Duration kNasRedialFirstWait = 100 * base::Millisecond;
inline constexpr base::Duration kNasRedialLongestWait = 5 * base::Second;
inline constexpr int kNasRedialAttempts = 8;
inline constexpr base::Duration kNasLinkSteady = 30 * base::Second;
// The wait before re-dial number `attempt` (0 for the first).
base::Duration NasRedialWait(int attempt);

}  // namespace app
