// Protection and unprotection of 5G NAS messages: the security-protected NAS
// PDU of TS 24.501 with the ciphering and integrity algorithms of TS 33.501
// (128-NEA1/NIA1 on SNOW 3G, 128-NEA2/NIA2 on AES). The library keeps no
// security context: every call carries the keys, the NAS COUNT, the bearer,
// the algorithms and the security header type in its request.
//
// The security-protected PDU: 0x7E, the security header type, the 4-octet
// MAC (zero when integrity does not apply), the sequence number (the low
// eight bits of COUNT), then the message, ciphered when ciphering applies.
// The MAC covers the sequence number and the (ciphered) message.
//
// Calls keep nothing and never change the caller's buffers, so they may run at
// once from several tasks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "talc-common/common/names.h"

// The protection request and status of the generated schema
// (talc-common/app-proto/cipint/cipint.pb.h, which callers that build requests
// include); declared here so that this interface does not pull in protobuf.
namespace cipint {
class NasEncDecReq;
enum NasEncDecStatus : int;
}  // namespace cipint

namespace talc::crypto {

// The outcome of NasEncodeDecode: the bytes (absent on most failures) and the
// status.
struct NasResult {
  std::optional<std::vector<uint8_t>> Bytes;
  cipint::NasEncDecStatus Status = cipint::NasEncDecStatus(0);  // cipint::Ok
};

// Message data as the caller hands it over: absent (no buffer at all) is not
// the same as present but empty.
using NasData = std::optional<std::span<const uint8_t>>;

// Operation 0 encodes uplink, 1 downlink; 2 decodes uplink, 3 downlink. For an
// encode `data` is the plain NAS message, for a decode the whole received
// PDU. Any other operation, and a missing request, is refused with
// EncryptionFailed.
NasResult NasEncodeDecode(const cipint::NasEncDecReq* request, common::TalcCipIntMsgType operation, NasData data);

// The steps of NasEncodeDecode, for direction 0 (uplink) or 1 (downlink).
NasResult encode(uint8_t direction, NasData data, const cipint::NasEncDecReq& request);
NasResult decode(uint8_t direction, NasData data, const cipint::NasEncDecReq& request);

// Ciphering and deciphering (the same operation) with algorithm 1 (128-NEA1)
// or 2 (128-NEA2); a new buffer of the data's length.
base::Result<std::vector<uint8_t>> encrypt(int32_t algorithm, std::span<const uint8_t> key, uint32_t count,
                                           uint32_t bearer, uint8_t direction, NasData data);

// The 4-octet MAC with algorithm 1 (128-NIA1) or 2 (128-NIA2).
base::Result<std::array<uint8_t, 4>> calculateMAC(int32_t algorithm, std::span<const uint8_t> key, uint32_t count,
                                                  uint32_t bearer, uint8_t direction, NasData message);

// A key's hexadecimal text decoded from its start as far as it holds valid
// pairs of digits (either case).
std::vector<uint8_t> decodeKeyText(std::string_view text);

}  // namespace talc::crypto
