/*
 * Turns bytes into Base64 text and back by way of a 24-bit number: three bytes in, four 6-bit
 * characters out, and the reverse. The form passed in picks the alphabet and the padding rule for
 * both directions. Alphabet and Value must stay inverses of each other, or encoded text no longer
 * decodes to its bytes.
 */
#include "common/base/base64.h"

#include <algorithm>
#include <cstdint>

namespace base {

namespace {

const char* Alphabet(Base64Form form) {
  return form == Base64Form::kUrl ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                  : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int Value(char c, Base64Form form) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool url = form == Base64Form::kUrl;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64Form form) {
  const char* k = Alphabet(form);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through uint8_t keeps a byte of 0x80 or more from sign-extending over its neighbours'
  // bits.
  auto byte = [&](std::size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += k[n & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return out;
  // One or two bytes remain, and the missing ones count as zero: "a" (0x61) gives indexes 24 and
  // 16, "YQ", then two "=".
  const uint32_t n = (byte(i) << 16) | (left == 2 ? byte(i + 1) << 8 : 0);
  out += k[(n >> 18) & 63];
  out += k[(n >> 12) & 63];
  if (left == 2) out += k[(n >> 6) & 63];
  if (form != Base64Form::kStdNoPad) out.append(3 - left, '=');
  return out;
}

Result<std::string> DecodeBase64(std::string_view text, Base64Form form) {
  const bool padded = form != Base64Form::kStdNoPad;
  // A lone last character carries 6 bits, too few for a byte.
  if (padded ? text.size() % 4 != 0 : text.size() % 4 == 1) return Failf("Base64 text of {} characters", text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::size_t group = std::min<std::size_t>(4, text.size() - i);
    const bool last = i + group == text.size();
    int v[4] = {0, 0, 0, 0};
    int pad = 4 - static_cast<int>(group);  // characters an unpadded text leaves out
    for (std::size_t k = 0; k < group; ++k) {
      const char c = text[i + k];
      // Elsewhere "=" falls through to Value, which rejects it.
      if (padded && c == '=' && last && k >= 2) {
        ++pad;
        continue;
      }
      if (pad > 4 - static_cast<int>(group)) return Failf("not Base64");  // text after "="
      v[k] = Value(c, form);
      if (v[k] < 0) return Failf("not Base64");
    }
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    // "YWI=" and unpadded "YWI" both end with pad 1 and yield two bytes.
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace base
