// The local EAP-5G link as the IKE daemon's plug-in speaks it: one message a
// UDP datagram (message id, reserved, length, TLV count, TLVs), the 13-octet
// EAP-5G header with its two-octet vendor id, the EAP completion parameters
// and the child SA status with their byte orders. Only octets: the sockets
// are the simulator's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace edgesim::link {

using Bytes = std::vector<uint8_t>;

// Message ids.
inline constexpr uint8_t kEapRequest = 1;
inline constexpr uint8_t kEapResponse = 2;
inline constexpr uint8_t kSetKey = 4;
inline constexpr uint8_t kSetKeyResponse = 5;
inline constexpr uint8_t kIkeSaComplete = 8;
inline constexpr uint8_t kEapFailure = 10;
inline constexpr uint8_t kChildCreated = 104;
inline constexpr uint8_t kChildDeleted = 105;

// TLV types.
inline constexpr uint8_t kTlvContextId = 1;
inline constexpr uint8_t kTlvEap = 2;
inline constexpr uint8_t kTlvKey = 3;
inline constexpr uint8_t kTlvEmpty = 4;

// EAP-5G message ids (in the header's `messageID`).
inline constexpr uint8_t k5gStart = 1;
inline constexpr uint8_t k5gNas = 2;
inline constexpr uint8_t k5gStop = 4;

inline constexpr uint16_t kVendor3gpp = 10415;
inline constexpr uint32_t kVendorTypeEap5g = 3;
inline constexpr uint8_t kEapExpandedType = 254;

// The AN parameters the client puts in front of its Registration Request:
// GUAMI, selected PLMN, requested NSSAI, establishment cause.
extern const std::array<uint8_t, 32> kAnParams;

struct Tlv {
  uint8_t type = 0;
  Bytes value;
  bool operator==(const Tlv&) const = default;
};

struct Message {
  uint8_t msgId = 0;
  uint8_t reserved = 0;
  uint16_t msgLen = 0;  // as received
  uint8_t numTlvs = 0;  // as received
  std::vector<Tlv> tlvs;
  std::size_t size = 0;  // octets of the datagram
};

// Two TLVs, the context id first; msgLen = 5 + 3 + |ctx| + 3 + |value|.
Bytes Encode(uint8_t msgId, std::string_view contextId, uint8_t tlvType, std::span<const uint8_t> value);
// Every TLV the header announces; fails on a datagram shorter than what it
// declares. Octets after the last TLV are left for the caller to judge
// (`size` against the TLVs' end).
base::Result<Message> Decode(std::span<const uint8_t> datagram);
// The octets the TLVs of a decoded message take, header included.
std::size_t EncodedSize(const Message& m);

struct Eap5gHeader {
  uint8_t code = 0;
  uint8_t identifier = 0;
  uint16_t length = 0;
  uint8_t eapType = 0;
  uint16_t vendorId = 0;
  uint32_t vendorType = 0;
  uint8_t messageId = 0;
  uint8_t spare = 0;
};
inline constexpr std::size_t kEap5gHeaderLen = 13;

// An EAP Request of the network: 5G-Start, 5G-Stop (header only) or 5G-NAS
// (NAS-PDU length and the PDU).
Bytes EapStart(uint8_t identifier);
Bytes EapStop(uint8_t identifier);
Bytes EapNas(uint8_t identifier, std::span<const uint8_t> nasPdu);

// The client's EAP-Response/5G-NAS: header, AN-parameters length and
// parameters, NAS-PDU length and PDU. Fails when the lengths run past the
// packet; `trailing` counts octets after the PDU.
struct Eap5gResponse {
  Eap5gHeader header;
  uint16_t anLength = 0;
  Bytes anParams;
  uint16_t nasLength = 0;
  Bytes nasPdu;
  std::size_t trailing = 0;
};
base::Result<Eap5gResponse> DecodeResponse(std::span<const uint8_t> eap);

// The 16-octet EAP completion parameters: IKE SA id big-endian, the UE
// address first octet first, the NAS address first octet last, the NAS port
// as low octet then high octet followed by two zero octets.
Bytes EncodeIkeSaParams(uint32_t ikeId, const std::array<uint8_t, 4>& ueIp, const std::array<uint8_t, 4>& nasIp,
                        uint16_t nasPort);
// The 9-octet child SA status: status, child id big-endian, the user-plane
// address first octet last.
Bytes EncodeChildStatus(uint8_t status, uint32_t childId, const std::array<uint8_t, 4>& upIp);

// Dotted IPv4 text to its four octets (first octet first).
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text);
std::string IPv4Text(const std::array<uint8_t, 4>& a);

// The context id that names a registration: the IKE initiator SPI as 16
// lowercase hexadecimal characters.
std::string ContextIdOfSpi(uint64_t spi);

}  // namespace edgesim::link
