// How a 5GMM body passes over an element it does not keep.
#include <span>

#include "parsers/nas/body.h"

namespace nas {

base::Result<size_t> SkipMmElement(MsgType msg, IEI iei, std::span<const uint8_t> after, size_t tvLen) {
  // Type 1 (half-octet value) and type 2 (type octet only) elements.
  if (iei & 0x80) return 0;
  size_t need = 0;
  if (tvLen != 0) {
    need = tvLen;
  } else if ((iei & 0xF0) == 0x70) {  // TLV-E: two-octet length
    if (after.size() >= 2)
      need = 2 + (size_t{after[0]} << 8 | after[1]);
    else
      need = 2;
  } else {  // TLV: one-octet length
    need = after.empty() ? 1 : 1 + size_t{after[0]};
  }
  if (after.size() < need) {
    logger::Errorf("{}:Decode Failed: element {:#04x} needs {} octets, {} left", S(msg), iei, need, after.size());
    return TooShort();
  }
  return need;
}

}  // namespace nas
