// The plain 5G NAS header and the small value types and name tables of the
// codec. A 5GMM header is EPD 0x7E, security header type, message type (3
// octets); a 5GSM header is EPD 0x2E, PDU session identity, PTI, message type
// (4 octets).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace nas {

using ExtProtoDesc = uint8_t;  // 0x7E 5GMM, 0x2E 5GSM
using SecHdrType = uint8_t;    // 5GMM: security header type; 5GSM: PDU session identity
using IEI = uint8_t;           // 0: no IEI is written
using MMCause = uint8_t;

inline constexpr ExtProtoDesc kEpd5GMM = 0x7E;
inline constexpr ExtProtoDesc kEpd5GSM = 0x2E;

// Value types with a name table; S(v) gives the name ("" when unknown).
enum MsgType : uint8_t {
  NAS_REGISTER_REQUEST = 0x41,
  NAS_REGISTER_ACCEPT = 0x42,
  NAS_REGISTER_COMPLETE = 0x43,
  NAS_REGISTER_REJECT = 0x44,
  NAS_UEORIG_DEREGISTER_REQUEST = 0x45,
  NAS_UEORIG_DEREGISTER_ACCEPT = 0x46,
  NAS_UETERM_DEREGISTER_REQUEST = 0x47,
  NAS_UETERM_DEREGISTER_ACCEPT = 0x48,
  NAS_AUTH_REQUEST = 0x56,
  NAS_AUTH_RESPONSE = 0x57,
  NAS_AUTH_REJECT = 0x58,
  NAS_AUTH_FAILURE = 0x59,
  NAS_AUTH_RESULT = 0x5A,
  NAS_IDENTITY_REQUEST = 0x5B,
  NAS_IDENTITY_RESPONSE = 0x5C,
  NAS_SECMODE_COMMAND = 0x5D,
  NAS_SECMODE_COMPLETE = 0x5E,
  NAS_SECMODE_REJECT = 0x5F,
  NAS_ULNAS_TRANSPORT = 0x67,
  NAS_DLNAS_TRANSPORT = 0x68,
  NAS_PDU_SESS_EST_REQ = 0xC1,
  NAS_PDU_SESS_EST_ACPT = 0xC2,
  NAS_PDU_SESS_EST_REJ = 0xC3,
  NAS_PDU_SESS_AUTH_CMD = 0xC5,
  NAS_PDU_SESS_AUTH_CMPL = 0xC6,
  NAS_PDU_SESS_AUTH_RES = 0xC7,
  NAS_PDU_SESS_MOD_REQ = 0xC9,
  NAS_PDU_SESS_MOD_REJ = 0xCA,
  NAS_PDU_SESS_MOD_CMD = 0xCB,
  NAS_PDU_SESS_MOD_CMPL = 0xCC,
  NAS_PDU_SESS_MOD_CMD_REJ = 0xCD,
  NAS_PDU_SESS_REL_REQ = 0xD1,
  NAS_PDU_SESS_REL_REJ = 0xD2,
  NAS_PDU_SESS_REL_CMD = 0xD3,
  NAS_PDU_SESS_REL_CMPL = 0xD4,
  NAS_5GSM_STATUS = 0xD6,
};
enum SmCause : uint8_t {};
enum RegType : uint8_t {};
enum Nas5GIntAlgo : uint8_t {};
enum Nas5GEncAlgo : uint8_t {};

std::string S(MsgType v);
std::string S(SmCause v);
std::string S(RegType v);
std::string S(Nas5GIntAlgo v);
std::string S(Nas5GEncAlgo v);

// The plain NAS header.
struct Header {
  nas::ExtProtoDesc ExtProtoDesc = 0;
  nas::SecHdrType SecHdrType = 0;
  uint8_t Pti = 0;  // 5GSM only
  nas::MsgType MsgType = nas::MsgType(0);

  // Writes EPD, the second octet as stored, the PTI (5GSM only) and the
  // message type; returns 4 for 5GSM, 3 otherwise.
  base::Result<size_t> Encode(std::span<uint8_t> buf) const;
  // Reads the header; returns its length (3 or 4). ErrTooShortToParse when short.
  base::Result<size_t> Decode(std::span<const uint8_t> data);

  bool operator==(const Header&) const = default;
};

}  // namespace nas
