// The standard codec: a typed binary encoding of EncodableValue, and the
// method codec built on it (a call is a method name plus arguments; a reply
// is a success envelope, an error envelope, or empty for "not implemented").
//
// Wire form of a value: one type byte, then the payload. Integers and doubles
// are little-endian; sizes are one byte below 254, else 254 + uint16 or
// 255 + uint32.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "quill/encodable_value.h"

namespace quill {

enum class ValueType : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kList = 12,
  kMap = 13,
};

class StandardMessageCodec {
 public:
  static const StandardMessageCodec& GetInstance();
  std::vector<uint8_t> EncodeMessage(const EncodableValue& value) const;
  // Fails on truncated input, an unknown type byte or bytes left over.
  base::Result<EncodableValue> DecodeMessage(std::span<const uint8_t> bytes) const;
};

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

class MethodResult;

class StandardMethodCodec {
 public:
  static const StandardMethodCodec& GetInstance();

  std::vector<uint8_t> EncodeMethodCall(const MethodCall& call) const;
  base::Result<MethodCall> DecodeMethodCall(std::span<const uint8_t> bytes) const;

  std::vector<uint8_t> EncodeSuccessEnvelope(const EncodableValue& result) const;
  std::vector<uint8_t> EncodeErrorEnvelope(const std::string& code, const std::string& message,
                                           const EncodableValue& details) const;
  // Decodes a reply and hands it to `result`: an empty reply is "not
  // implemented"; a malformed one is reported as the error "bad-envelope".
  void DecodeAndProcessResponseEnvelope(std::span<const uint8_t> reply, MethodResult* result) const;
};

}  // namespace quill
