// Helpers of the codec's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/nas/span.h"
#include "parsers/nas/utils.h"

namespace nas::testing {

// "7e 00 43" or "7e0043" to octets.
inline std::vector<uint8_t> H(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ' && c != ':') clean.push_back(c);
  }
  return HexToBytes(clean);
}

inline std::string Hex(std::span<const uint8_t> b) { return GetStringFromBytes(b); }

// A span that records what the codec logs on it.
class RecordingSpan : public Span {
 public:
  void LogKV(const std::string& key, const std::string& value) override { logs.emplace_back(key, value); }
  void SetErrorTag() override { tags.emplace_back("error", true); }
  std::vector<std::pair<std::string, std::string>> logs;
  std::vector<std::pair<std::string, bool>> tags;
};

// Encodes an element into a fresh buffer of `cap` octets and returns the octets written.
template <typename F>
base::Result<std::vector<uint8_t>> EncodeWith(F&& f, size_t cap = 2048) {
  std::vector<uint8_t> buf(cap);
  base::Result<size_t> n = f(std::span<uint8_t>(buf));
  if (!n) return base::Fail(n.error());
  buf.resize(*n);
  return buf;
}

}  // namespace nas::testing
