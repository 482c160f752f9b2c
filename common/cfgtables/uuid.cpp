/*
 * Converts a 16-byte UUID to and from its hexadecimal text, where the reader accepts more
 * spellings than the writer produces, so text read and written again comes out in one normal form.
 */
#include "common/cfgtables/uuid.h"

#include <fmt/format.h>

namespace cfgtables {

bool Uuid::IsZero() const {
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives 32 digits and 4 hyphens, the 36
    // characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 0x0F];
  }
  return s;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<Uuid> ParseRowUuid(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.size() > 36) return base::Failf("invalid JSON UUID {}", text);
  Uuid u;
  size_t digits = 0;
  for (char c : text) {
    if (c == '-' && digits % 2 == 0) continue;
    int v = HexValue(c);
    // The count is tested before the write below, so a 33rd digit never indexes past the last
    // byte.
    if (v < 0 || digits >= 32) return base::Failf("invalid UUID {:?}", text);
    // An even-numbered digit fills the high half: "a7" gives 0xa0, then 0xa7.
    u.bytes[digits / 2] |= static_cast<uint8_t>(v << (digits % 2 == 0 ? 4 : 0));
    ++digits;
  }
  if (digits != 32) return base::Failf("invalid UUID {:?}", text);
  return u;
}

}  // namespace cfgtables
