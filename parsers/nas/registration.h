// 5GMM registration messages: Registration Request (0x41), Accept (0x42),
// Complete (0x43) and Reject (0x44).
#pragma once

#include <optional>
#include <vector>

#include "parsers/nas/ie_defs.h"
#include "parsers/nas/parser.h"

namespace nas {

// Bit positions inside the first octet of the Registration Request.
inline constexpr unsigned NgKsiPos = 4;
inline constexpr unsigned RegTypeFORPos = 3;
inline constexpr unsigned RegTypeRegTypePos = 0;
inline constexpr unsigned RegTypeRegTypeNumBits = 3;

struct FiveGRegType {
  bool FORSet = false;  // follow-on request pending
  nas::RegType RegType = nas::RegType(0);
  bool operator==(const FiveGRegType&) const = default;
};

class RegistrationRequest : public MessageBase {
 public:
  FiveGRegType RegType;
  uint8_t NgKsi = 0;
  nas::MobileID MobileID;
  std::optional<nas::MMCapability> MMCapability;
  std::optional<nas::SecCapability> SecCapability;
  std::vector<SNssai> ReqSNssai;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const RegistrationRequest&) const = default;
};

class RegistrationAccept : public MessageBase {
 public:
  FiveGRegRes RegRes;
  std::optional<nas::MobileID> MobileID;  // 5G-GUTI
  std::optional<FiveGTAIList> TaiList;
  std::vector<SNssai> AllowedNssai;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const RegistrationAccept&) const = default;
};

class RegistrationComplete : public MessageBase {
 public:
  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const RegistrationComplete&) const = default;
};

class RegistrationReject : public MessageBase {
 public:
  nas::MMCause MMCause = 0;
  std::vector<uint8_t> EapMessage;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const RegistrationReject&) const = default;
};

}  // namespace nas
