// Shared pieces of the 5GSM body codecs.
#pragma once

#include <optional>
#include <span>

#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/sm_ies.h"
#include "parsers/nas/span.h"

namespace nas::smbody {

// An element the message does not read, passed over by its format as
// TS 24.007 lays down for unknown elements: an IEI with bit 8 set is a
// one-octet element, an IEI 0x70-0x7F a TLV-E and any other a TLV. The RQ
// timer value (accept and modification command) is the one fixed-length TV
// element of these bodies below 0x80 that they do not read: taken for a TLV,
// its timer octet would be read as a length and swallow the elements after
// it. When the length runs past the body, only the IEI octet is passed over.
inline std::optional<base::Result<size_t>> SkipElement(uint8_t iei, std::span<const uint8_t> after) {
  if (iei & 0x80) return Used(0);
  if (iei == IeiRqTimerValue) {
    if (after.empty()) return NotMine();
    return Used(1);
  }
  if ((iei & 0xF0) == 0x70) {
    if (after.size() >= 2) {
      const size_t n = static_cast<size_t>(after[0]) << 8 | after[1];
      if (after.size() - 2 >= n) return Used(2 + n);
    }
    return NotMine();
  }
  if (!after.empty() && after.size() - 1 >= after[0]) return Used(1 + size_t{after[0]});
  return NotMine();
}

}  // namespace nas::smbody
