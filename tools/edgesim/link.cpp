/*
 * Turns the link's messages into octets and back, without touching a socket. Encode wraps a
 * context id and one payload TLV into a datagram, and Decode walks such a datagram TLV by TLV; the
 * EAP functions build and read the packets carried as payload. Both decoders keep an offset that
 * never passes the end of the input and check the remaining octets before each read, so a bad
 * length becomes an error. They check lengths only and leave judging the field values to the
 * caller.
 */
#include "tools/edgesim/link.h"

#include <charconv>

#include <fmt/format.h>

namespace edgesim::link {

const std::array<uint8_t, 32> kAnParams = {
    0x01, 0x09, 0x01, 0x07, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,  // GUAMI
    0x02, 0x07, 0x03, 0x05, 0x21, 0x22, 0x23, 0x24, 0x25,              // selected PLMN
    0x03, 0x04, 0x04, 0x02, 0x31, 0x32,                                // requested NSSAI
    0x04, 0x04, 0x04, 0x02, 0x41, 0x42,                                // establishment cause
};

namespace {

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Does no bounds check: the caller must have made sure that two octets remain at `at`.
uint16_t get16(std::span<const uint8_t> d, std::size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

// The length field counts the value alone, not the 3 octets of type and length, and holds at most
// 65535.
void putTlv(Bytes& b, uint8_t type, std::span<const uint8_t> value) {
  b.push_back(type);
  put16(b, static_cast<uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

// Writes 13 octets, matching kEap5gHeaderLen; the leading 1 is the EAP Request code. `length` is
// that of the whole packet, so callers add what they append.
Bytes header(uint8_t identifier, uint16_t length, uint8_t messageId) {
  Bytes b{1, identifier};
  put16(b, length);
  b.push_back(kEapExpandedType);
  put16(b, kVendor3gpp);
  put32(b, kVendorTypeEap5g);
  b.push_back(messageId);
  b.push_back(0);
  return b;
}

}  // namespace

Bytes Encode(uint8_t msgId, std::string_view contextId, uint8_t tlvType, std::span<const uint8_t> value) {
  Bytes b{msgId, 0};
  // A 16-character context id and a 4-octet value give 5 + 3 + 16 + 3 + 4 = 31.
  put16(b, static_cast<uint16_t>(5 + 3 + contextId.size() + 3 + value.size()));
  // The TLV count, which must match the putTlv calls that follow.
  b.push_back(2);
  putTlv(b, kTlvContextId, std::span(reinterpret_cast<const uint8_t*>(contextId.data()), contextId.size()));
  putTlv(b, tlvType, value);
  return b;
}

base::Result<Message> Decode(std::span<const uint8_t> d) {
  if (d.size() < 5) return base::Failf("link message of {} octets, shorter than its 5-octet header", d.size());
  Message m;
  m.msgId = d[0];
  m.reserved = d[1];
  m.msgLen = get16(d, 2);
  m.numTlvs = d[4];
  m.size = d.size();
  std::size_t at = 5;
  for (int i = 0; i < m.numTlvs; ++i) {
    // The subtraction cannot wrap, because `at` only advances over octets already checked. A
    // zero-length value passes and gives an empty TLV.
    if (d.size() - at < 3) return base::Failf("TLV {} header runs past the datagram", i + 1);
    Tlv t;
    t.type = d[at];
    const std::size_t len = get16(d, at + 1);
    at += 3;
    if (d.size() - at < len) return base::Failf("TLV {} value of {} octets runs past the datagram", i + 1, len);
    t.value.assign(d.begin() + at, d.begin() + at + len);
    at += len;
    m.tlvs.push_back(std::move(t));
  }
  return m;
}

// Works from the TLVs actually decoded, not from msgLen: a 35-octet datagram whose TLVs end at
// octet 31 gives 31, which leaves 4 over against `size`.
std::size_t EncodedSize(const Message& m) {
  std::size_t n = 5;
  for (const auto& t : m.tlvs) n += 3 + t.value.size();
  return n;
}

Bytes EapStart(uint8_t identifier) { return header(identifier, kEap5gHeaderLen, k5gStart); }
Bytes EapStop(uint8_t identifier) { return header(identifier, kEap5gHeaderLen, k5gStop); }

Bytes EapNas(uint8_t identifier, std::span<const uint8_t> nasPdu) {
  // The extra 2 is the PDU's own length field: a 20-octet PDU makes a packet of 13 + 2 + 20 = 35
  // octets.
  Bytes b = header(identifier, static_cast<uint16_t>(kEap5gHeaderLen + 2 + nasPdu.size()), k5gNas);
  put16(b, static_cast<uint16_t>(nasPdu.size()));
  b.insert(b.end(), nasPdu.begin(), nasPdu.end());
  return b;
}

base::Result<Eap5gResponse> DecodeResponse(std::span<const uint8_t> d) {
  if (d.size() < kEap5gHeaderLen)
    return base::Failf("EAP packet of {} octets, shorter than the EAP-5G header", d.size());
  Eap5gResponse r;
  auto& h = r.header;
  h.code = d[0];
  h.identifier = d[1];
  h.length = get16(d, 2);
  h.eapType = d[4];
  h.vendorId = get16(d, 5);
  // Each octet is widened before the shift, since a plain uint8_t would promote to signed int and
  // could reach its sign bit.
  h.vendorType =
      static_cast<uint32_t>(d[7]) << 24 | static_cast<uint32_t>(d[8]) << 16 | static_cast<uint32_t>(d[9]) << 8 | d[10];
  h.messageId = d[11];
  h.spare = d[12];
  std::size_t at = kEap5gHeaderLen;
  // Other message ids succeed with empty AN and NAS fields, and all octets after the header count
  // as trailing.
  if (h.messageId != k5gNas) {
    r.trailing = d.size() - at;
    return r;
  }
  if (d.size() - at < 2) return base::Failf("no AN-parameters length");
  r.anLength = get16(d, at);
  at += 2;
  if (d.size() - at < r.anLength) return base::Failf("AN parameters of {} octets run past the packet", r.anLength);
  r.anParams.assign(d.begin() + at, d.begin() + at + r.anLength);
  at += r.anLength;
  if (d.size() - at < 2) return base::Failf("no NAS-PDU length");
  r.nasLength = get16(d, at);
  at += 2;
  if (d.size() - at < r.nasLength) return base::Failf("NAS PDU of {} octets runs past the packet", r.nasLength);
  r.nasPdu.assign(d.begin() + at, d.begin() + at + r.nasLength);
  at += r.nasLength;
  r.trailing = d.size() - at;
  return r;
}

Bytes EncodeIkeSaParams(uint32_t ikeId, const std::array<uint8_t, 4>& ueIp, const std::array<uint8_t, 4>& nasIp,
                        uint16_t nasPort) {
  Bytes b;
  put32(b, ikeId);
  b.insert(b.end(), ueIp.begin(), ueIp.end());
  b.insert(b.end(), nasIp.rbegin(), nasIp.rend());
  b.push_back(static_cast<uint8_t>(nasPort));
  b.push_back(static_cast<uint8_t>(nasPort >> 8));
  b.push_back(0);
  b.push_back(0);
  return b;
}

Bytes EncodeChildStatus(uint8_t status, uint32_t childId, const std::array<uint8_t, 4>& upIp) {
  Bytes b{status};
  put32(b, childId);
  b.insert(b.end(), upIp.rbegin(), upIp.rend());
  return b;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<uint8_t, 4> a{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // The end is tested before reading, as a string_view need not be terminated.
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    unsigned v = 0;
    auto [q, ec] = std::from_chars(p, end, v);
    // The digit limit also refuses padded numbers such as "0001", while "001" still reads as 1.
    if (ec != std::errc() || q == p || q - p > 3 || v > 255) return std::nullopt;
    a[i] = static_cast<uint8_t>(v);
    p = q;
  }
  if (p != end) return std::nullopt;
  return a;
}

std::string IPv4Text(const std::array<uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// Zero padding keeps the id at 16 characters: 0x1a2b becomes "0000000000001a2b".
std::string ContextIdOfSpi(uint64_t spi) { return fmt::format("{:016x}", spi); }

}  // namespace edgesim::link
