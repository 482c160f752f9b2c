// Session management IEs of the 5GSM messages (apart from the QoS rules and
// flow descriptions): integrity protection maximum data rate, 5GSM
// capability, maximum number of supported packet filters, session AMBR, 5GSM
// cause, PDU address, allowed SSC mode, DNN and the extended protocol
// configuration options in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "parsers/nas/header.h"

namespace nas {

// Small value types of the PDU session messages; each sits in the low four
// bits of its octet on the wire.
using PduSessionType = uint8_t;
using SscModeType = uint8_t;
using AlwaysOnPduRequested = uint8_t;
using AlwaysOnPduIndication = uint8_t;

inline constexpr PduSessionType PduSessionTypeIPv4 = 1;
inline constexpr PduSessionType PduSessionTypeIPv6 = 2;
inline constexpr PduSessionType PduSessionTypeIPv4v6 = 3;

// IEIs of the session management elements.
inline constexpr uint8_t IeiIntgrProtMaxDataRate = 0x13;
inline constexpr uint8_t IeiSNssai = 0x22;
inline constexpr uint8_t IeiDnn = 0x25;
inline constexpr uint8_t IeiSMCapability = 0x28;
inline constexpr uint8_t IeiPduAddress = 0x29;
inline constexpr uint8_t IeiSessionAmbr = 0x2A;
inline constexpr uint8_t IeiSmPduDnContainer = 0x39;
inline constexpr uint8_t IeiMaxNoOfSupportedPF = 0x55;
inline constexpr uint8_t IeiRqTimerValue = 0x56;  // TV, 2 octets; not read
inline constexpr uint8_t IeiSmCause = 0x59;
inline constexpr uint8_t IeiEapMessage = 0x78;
inline constexpr uint8_t IeiExtPco = 0x7B;
// Half-octet IEIs (upper four bits of their octet).
inline constexpr uint8_t IeiAlwaysOnPduInd = 0x8;
inline constexpr uint8_t IeiPduSessionType = 0x9;
inline constexpr uint8_t IeiSscMode = 0xA;
inline constexpr uint8_t IeiAlwaysOnPduReq = 0xB;
inline constexpr uint8_t IeiAllowedSscMode = 0xF;

struct IntgrProtMaxDataRate {
  uint8_t Ul = 0;
  uint8_t Dl = 0;

  // Ul and Dl, after the IEI when iei is not 0.
  base::Result<std::size_t> Encode(std::span<uint8_t> buf, IEI iei) const;
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::IntgrProtMaxDataRate&) const = default;
};

struct SMCapability {
  bool MH6PduCapability = false;
  bool RqosCapability = false;

  // 0x28, length 1, the flag octet.
  base::Result<std::size_t> Encode(std::span<uint8_t> buf) const;
  // From the length octet on.
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::SMCapability&) const = default;
};

// The maximum number of supported packet filters (11 bits on the wire).
struct MaxNoOfSupportedPF {
  uint16_t Value = 0;

  // 0x55 and the number in the upper 11 bits of two octets.
  base::Result<std::size_t> Encode(std::span<uint8_t> buf) const;
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::MaxNoOfSupportedPF&) const = default;
};

struct SessionAmbr {
  uint8_t UnitDownlink = 0;
  uint16_t AmbrDownlink = 0;
  uint8_t UnitUplink = 0;
  uint16_t AmbrUplink = 0;

  // The IEI when iei is not 0, length 6 and the four values.
  base::Result<std::size_t> Encode(std::span<uint8_t> buf, IEI iei) const;
  // From the length octet on.
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::SessionAmbr&) const = default;
};

// The 5GSM cause octet, after the IEI when iei is not 0.
base::Result<std::size_t> EncodeSmCause(std::span<uint8_t> buf, SmCause cause, IEI iei);

// The PDU address. An IPv6 address is carried as its interface identifier
// (lower 64 bits): a decoded Ipv6Addr is that identifier in an otherwise zero
// address ("::1:2:3:4").
struct PduAddress {
  uint8_t PduSessionType = 0;  // 1 IPv4, 2 IPv6, 3 IPv4v6
  std::string Ipv4Addr;
  std::string Ipv6Addr;

  // 0x29, length, type octet, address octets.
  base::Result<std::size_t> Encode(std::span<uint8_t> buf) const;
  // From the length octet on.
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::PduAddress&) const = default;
};

struct AllowedSScMode {
  bool IsSSMode1Allowed = false;
  bool IsSSMode2Allowed = false;
  bool IsSSMode3Allowed = false;

  // One octet: 0xF0 with the mode bits.
  base::Result<std::size_t> Encode(std::span<uint8_t> buf) const;
  // The element's one octet (IEI in its upper half).
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::AllowedSScMode&) const = default;
};

// A data network name as dotted text; on the wire each label is one length
// octet and its characters.
struct DNN {
  std::string Value;

  // 0x25, length, labels.
  base::Result<std::size_t> Encode(std::span<uint8_t> buf) const;
  // From the length octet on. Also reads the older form whose label lengths
  // are written as decimal digits ("8internet").
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::DNN&) const = default;
};

// Container identifiers of the protocol configuration options.
using ContentIDNWToMS = uint16_t;
inline constexpr ContentIDNWToMS ContainerPcscfIPv6 = 0x0001;
inline constexpr ContentIDNWToMS ContainerDnsServerIPv6 = 0x0003;
inline constexpr ContentIDNWToMS ContainerPcscfIPv4 = 0x000C;
inline constexpr ContentIDNWToMS ContainerDnsServerIPv4 = 0x000D;
inline constexpr ContentIDNWToMS ContainerMsisdn = 0x000E;

struct ProtocolOptionsList {
  uint16_t ProtocolID = 0;
  uint8_t LengthProtoContents = 0;
  std::vector<uint8_t> ProtocolContent;

  bool operator==(const nas::ProtocolOptionsList&) const = default;
};

struct AdditionalParameterList {
  ContentIDNWToMS ContainerID = 0;
  uint8_t LengthContainerContents = 0;  // set by decoding; encoding writes the content's size
  std::vector<uint8_t> ContainerContent;

  bool operator==(const nas::AdditionalParameterList&) const = default;
};

// Extended protocol configuration options sent by the network.
struct ExtendedProtocolConfigOptionsNWToMS {
  uint8_t ConfigurationProtocol = 0;
  std::vector<ProtocolOptionsList> ProtocolOptList;
  std::vector<AdditionalParameterList> AdditionalParamList;

  // 0x7B, two-octet length, configuration octet, containers.
  base::Result<std::size_t> Encode(std::span<uint8_t> buf) const;
  // From the length octets on; appends the containers.
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::ExtendedProtocolConfigOptionsNWToMS&) const = default;
};

// Bits of AddlParamReqestFlag: the containers the UE asks for.
using ContentIDMSToNWPresenceFlag = uint8_t;
inline constexpr ContentIDMSToNWPresenceFlag RequestPcscfIPv6 = 0x01;
inline constexpr ContentIDMSToNWPresenceFlag RequestDnsServerIPv6 = 0x02;
inline constexpr ContentIDMSToNWPresenceFlag RequestPcscfIPv4 = 0x04;
inline constexpr ContentIDMSToNWPresenceFlag RequestDnsServerIPv4 = 0x08;
inline constexpr ContentIDMSToNWPresenceFlag RequestMsisdn = 0x10;

// Extended protocol configuration options sent by the UE.
struct ExtendedProtocolConfigOptionsMSToNW {
  uint8_t ConfigurationProtocol = 0;
  ContentIDMSToNWPresenceFlag AddlParamReqestFlag = 0;

  // From the length octets on.
  base::Result<std::size_t> Decode(std::span<const uint8_t> buf);

  bool operator==(const nas::ExtendedProtocolConfigOptionsMSToNW&) const = default;
};

}  // namespace nas
