// EAP packets as EAP-TLS (RFC 5216) carries them: the packet record, its
// encoder and decoder, the flag octet, the package-wide fragment size, the
// buffer that holds the TLS message being sent or reassembled, and the
// reassembly of incoming fragments.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace eaptls {

using Bytes = std::vector<uint8_t>;

// EAP codes.
enum class Code : uint8_t {
  Request = 1,
  Response = 2,
  Success = 3,
  Failure = 4,
};
std::string String(Code c);

// EAP method types.
enum class Type : uint8_t {
  TLS = 13,
  AKAPrime = 50,
};
std::string String(Type t);

// The EAP-TLS flags octet.
struct Flags {
  static constexpr uint8_t L = 0x80;  // 4-octet TLS message length follows
  static constexpr uint8_t M = 0x40;  // more fragments follow
  static constexpr uint8_t S = 0x20;  // EAP-TLS start

  uint8_t v = 0;

  constexpr Flags() = default;
  constexpr Flags(uint8_t bits) : v(bits) {}  // NOLINT: plain octet conversion

  Flags& Set(uint8_t bits) {
    v |= bits;
    return *this;
  }
  Flags& Clear(uint8_t bits) {
    v &= static_cast<uint8_t>(~bits);
    return *this;
  }
  Flags& Toggle(uint8_t bits) {
    v ^= bits;
    return *this;
  }
  // True when any of `bits` is set.
  bool Has(uint8_t bits) const { return (v & bits) != 0; }
  std::string String() const;
  friend bool operator==(Flags a, Flags b) { return a.v == b.v; }
};

// Size of the EAP header of a Request or Response (code, id, length, type, flags).
inline constexpr std::size_t kHeaderLen = 6;
// Size of the TLS message length that follows the flags when L is set.
inline constexpr std::size_t kTLSLengthLen = 4;
// Largest TLS message the 16-bit offsets of the fragment buffer hold; also
// the bound on an announced total length before a reassembly buffer is made.
inline constexpr std::size_t kMaxTLSMessage = 65535;
// Largest payload whose packet length still fits the 16-bit length field.
inline constexpr std::size_t kMaxPayload = 65535 - kHeaderLen;
// Largest fragment size: fragment + TLS length + header fit 16 bits.
inline constexpr uint16_t kMaxFragSizeLimit = 65535 - kHeaderLen - kTLSLengthLen;

// One EAP packet.
struct Packet {
  eaptls::Code Code{};
  uint8_t ID = 0;
  uint16_t Length = 0;  // as decoded or as a builder set it; the wire length is computed
  eaptls::Type Type{};
  eaptls::Flags Flags{};
  Bytes Payload;  // everything after the flags octet

  bool isRequest() const { return Code == eaptls::Code::Request; }
  bool isResponse() const { return Code == eaptls::Code::Response; }
  bool isSuccessFailure() const { return Code == eaptls::Code::Success || Code == eaptls::Code::Failure; }

  base::Result<Bytes> Encode() const;
  // Fills this record from `data`. Octets beyond the packet's length field
  // are link padding and are ignored.
  base::Status Decode(const uint8_t* data, std::size_t n);
  base::Status Decode(const Bytes& b) { return Decode(b.data(), b.size()); }
};

// The package-wide fragment size: the largest number of TLS octets one
// outgoing packet carries. One value for the whole package.
uint16_t maxFragSize();
void setMaxFragSize(uint16_t v);
inline constexpr uint16_t kDefaultFragSize = 1200;

// The TLS message being sent or reassembled by one peer.
class fragBuffer {
 public:
  bool empty() const { return buf_.empty(); }
  void reset() {
    buf_.clear();
    buf_.shrink_to_fit();
    roff_ = woff_ = 0;
    sending_ = false;
  }
  // Holds `msg` whole for sending; fails when it is longer than the 16-bit
  // offsets can address.
  base::Status hold(Bytes msg);
  // Makes a zeroed buffer of `total` octets for reassembly.
  base::Status allocate(std::size_t total);
  // Copies `data` in at the write offset. Refuses octets that would run
  // past the end of the buffer.
  base::Status write(const uint8_t* data, std::size_t n);
  // The whole message; the read offset moves to its end.
  const Bytes& readFull() {
    roff_ = static_cast<uint16_t>(buf_.size());
    return buf_;
  }
  // The next outgoing fragment and its flag (M or nothing).
  std::pair<Bytes, Flags> read();

  std::size_t size() const { return buf_.size(); }
  uint16_t roff() const { return roff_; }
  uint16_t woff() const { return woff_; }
  // True when every octet of the buffer has been written.
  bool filled() const { return woff_ == buf_.size(); }
  // True when the held message is one being sent (not reassembled).
  bool sending() const { return sending_ && !buf_.empty(); }

 private:
  Bytes buf_;
  uint16_t roff_ = 0;
  uint16_t woff_ = 0;
  bool sending_ = false;
};

// The framed data packet for the next fragment of the message held in `fb`:
// L always set with the message's total length, M on every fragment but the
// last. The buffer is reset once its last fragment is taken.
Packet nextDataPacket(fragBuffer& fb, Code code, uint8_t id);

// What one incoming data packet did to the reassembly.
struct ReassemblyStep {
  enum Kind {
    Fragment,  // a first or middle fragment was stored (answer with an acknowledgement)
    Message,   // a whole TLS message is ready in `message`
  } kind = Fragment;
  bool first = false;       // the fragment was the first of its message
  bool last = false;        // the message was completed by a last fragment
  uint32_t total = 0;       // the announced total (0 without L)
  std::size_t fragLen = 0;  // TLS octets the packet carried
  Bytes message;
};

// Takes one incoming data packet (a Request or Response carrying TLS data)
// into `fb`. Refuses announced totals over 65,535 octets, a first fragment
// without a length or announcing an empty message, fragments that run past the announced total, a later
// total that differs from the first, and a message whose received length
// differs from its announced one; on refusal the buffer is reset.
base::Result<ReassemblyStep> reassemble(fragBuffer& fb, const Packet& p);

}  // namespace eaptls

template <>
struct fmt::formatter<eaptls::Code> : fmt::formatter<std::string> {
  auto format(eaptls::Code c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(eaptls::String(c), ctx);
  }
};
template <>
struct fmt::formatter<eaptls::Type> : fmt::formatter<std::string> {
  auto format(eaptls::Type t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(eaptls::String(t), ctx);
  }
};
template <>
struct fmt::formatter<eaptls::Flags> : fmt::formatter<std::string> {
  auto format(eaptls::Flags f, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(f.String(), ctx);
  }
};
