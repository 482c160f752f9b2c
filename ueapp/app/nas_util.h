// Small text forms the NAS front end of the session logs with.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace app {

// Bytes as space-separated lower-case hexadecimal pairs ("7e 00 41").
inline std::string SpacedHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 3);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0F];
  }
  return out;
}

}  // namespace app
