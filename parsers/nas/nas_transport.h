// 5GMM transport messages: UL NAS Transport (0x67) and DL NAS Transport
// (0x68), carrying another NAS message (a 5GSM message for payload type 1).
#pragma once

#include <optional>

#include "parsers/nas/ie_defs.h"
#include "parsers/nas/parser.h"

namespace nas {

using PayloadType = uint8_t;  // payload container type, 1 = N1 SM information
using ReqType = uint8_t;      // request type, 1 = initial request

class ULNasTransport : public MessageBase {
 public:
  nas::PayloadType PayloadType = 0;
  ByteBuffer Payload;
  uint8_t PduSessID = 0;
  nas::ReqType ReqType = 0;
  std::optional<nas::SNssai> SNssai;
  DotString DNN;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const ULNasTransport&) const = default;
};

class DLNasTransport : public MessageBase {
 public:
  nas::PayloadType PayloadType = 0;
  ByteBuffer Payload;
  uint8_t PduSessID = 0;
  nas::MMCause MMCause = 0;  // 0: none

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const DLNasTransport&) const = default;
};

}  // namespace nas
