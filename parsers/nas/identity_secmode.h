// 5GMM identity and security mode messages: Identity Request (0x5B),
// Identity Response (0x5C), Security Mode Command (0x5D), Complete (0x5E)
// and Reject (0x5F).
#pragma once

#include <optional>

#include "parsers/nas/ie_defs.h"
#include "parsers/nas/parser.h"

namespace nas {

inline constexpr unsigned MopbileIDTypeNumBits = 3;

class IdentityRequest : public MessageBase {
 public:
  MobileIDType IDType = 0;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const IdentityRequest&) const = default;
};

class IdentityResponse : public MessageBase {
 public:
  nas::MobileID MobileID;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const IdentityResponse&) const = default;
};

struct SecurityAlgos {
  Nas5GIntAlgo IntAlgo = Nas5GIntAlgo(0);  // 0..7, 255 none
  Nas5GEncAlgo EncAlgo = Nas5GEncAlgo(0);  // 0..7, 255 none
  bool operator==(const SecurityAlgos&) const = default;
};

class SecurityModeCommand : public MessageBase {
 public:
  SecurityAlgos SecAlgos;
  uint8_t NgKsi = 0;
  nas::SecCapability SecCapability;  // the replayed UE security capabilities
  bool IMEISVReq = false;
  nas::AddlSecInfo AddlSecInfo;
  ByteBuffer EapMessage;
  HexString Abba;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const SecurityModeCommand&) const = default;
};

class SecurityModeComplete : public MessageBase {
 public:
  std::optional<nas::MobileID> ImeiSV;
  ByteBuffer NasContainer;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const SecurityModeComplete&) const = default;
};

class SecurityModeReject : public MessageBase {
 public:
  nas::MMCause MMCause = 0;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const SecurityModeReject&) const = default;
};

}  // namespace nas
