// 5GMM authentication messages: Authentication Request (0x56), Response
// (0x57), Reject (0x58), Failure (0x59) and Result (0x5A). 5G-AKA parameters
// are held as hexadecimal text, EAP messages as octets.
#pragma once

#include "parsers/nas/ie_defs.h"
#include "parsers/nas/parser.h"

namespace nas {

class AuthenticationRequest : public MessageBase {
 public:
  uint8_t NgKsi = 0;
  HexString Abba;
  HexString Rand;  // 16 octets when present
  HexString Autn;
  ByteBuffer EapMessage;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const AuthenticationRequest&) const = default;
};

class AuthenticationResponse : public MessageBase {
 public:
  HexString AuthRes;  // RES*
  ByteBuffer EapMessage;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const AuthenticationResponse&) const = default;
};

class AuthenticationResult : public MessageBase {
 public:
  uint8_t NgKsi = 0;
  HexString Abba;
  ByteBuffer EapMessage;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const AuthenticationResult&) const = default;
};

class AuthenticationFailure : public MessageBase {
 public:
  nas::MMCause MMCause = 0;
  HexString AuthFail;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const AuthenticationFailure&) const = default;
};

class AuthenticationReject : public MessageBase {
 public:
  ByteBuffer EapMessage;

  base::Status Decode(Span* span, std::span<const uint8_t> body) override;
  base::Result<size_t> Encode(Span* span, std::span<uint8_t> buf) const override;
  bool operator==(const AuthenticationReject&) const = default;
};

}  // namespace nas
