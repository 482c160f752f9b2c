// 5GMM de-registration messages: UE-originating request (0x45) and accept
// (0x46), UE-terminated request (0x47) and accept (0x48).
#pragma once

#include <optional>

#include "parsers/nas/ie_defs.h"
#include "parsers/nas/parser.h"

namespace nas {

inline constexpr unsigned IsSwitchOffPos = 3;
inline constexpr unsigned ReRegReqdPos = 2;
inline constexpr unsigned AccessTypePos = 0;
inline constexpr unsigned AccessTypeNumBits = 2;

using AccessType = uint8_t;  // 1 3GPP, 2 non-3GPP, 3 both

struct DeregType {
  bool IsSwitchOff = false;
  bool ReRegReqd = false;
  nas::AccessType AccessType = 0;
  bool operator==(const DeregType&) const = default;
  uint8_t Octet() const;
  void FromOctet(uint8_t o);
};

class UEOrigDeregistrationRequest : public MessageBase {
 public:
  nas::DeregType DeregType;
  uint8_t NgKsi = 0;
  std::optional<nas::MobileID> MobileID;  // required for encoding

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const UEOrigDeregistrationRequest&) const = default;
};

class UEOrigDeregistrationAccept : public MessageBase {
 public:
  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const UEOrigDeregistrationAccept&) const = default;
};

class UETermDeregistrationRequest : public MessageBase {
 public:
  nas::DeregType DeregType;
  std::optional<nas::MMCause> MMCause;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const UETermDeregistrationRequest&) const = default;
};

class UETermDeregistrationAccept : public MessageBase {
 public:
  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const UETermDeregistrationAccept&) const = default;
};

}  // namespace nas
