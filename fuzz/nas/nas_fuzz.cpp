// Feeds arbitrary octets to the NAS decoder (and to the element decoders
// directly); whatever decodes is encoded again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/utils/logger/log.h"
#include "parsers/nas/ie_defs.h"
#include "parsers/nas/parser.h"

namespace {

// The encode runs only on an element that decoded, and its result is dropped, so an encoder that
// refuses is no finding.
template <typename T>
void Element(std::span<const uint8_t> in) {
  T e;
  if (e.Decode(in)) {
    std::vector<uint8_t> buf(4096);
    base::IgnoreError(e.Encode(buf, 0), "only a crash or a sanitizer report counts here, not whether the octets decode");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A static initializer runs once per process, so the log level is set on the first input only.
  static const bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, size);
  nas::Parser p;
  // The parser gets the whole input, including the octet that later picks an element decoder.
  auto m = p.Decode(nullptr, in);
  if (m) {
    auto again = p.Encode(nullptr, *m);
    if (again) base::IgnoreError(p.Decode(nullptr, *again), "only a crash or a sanitizer report counts here, not whether the octets decode");
  }
  // This check comes after the parser so that empty input reaches it too; subspan(1) and data[0]
  // below need one octet.
  if (size == 0) return 0;
  // The first octet picks an element decoder for the rest.
  auto rest = in.subspan(1);
  switch (data[0] % 8) {
    case 0: Element<nas::MobileID>(rest); break;
    case 1: Element<nas::SecCapability>(rest); break;
    case 2: Element<nas::SNssai>(rest); break;
    // This Encode takes no offset, so the list cannot go through Element.
    case 3: {
      nas::FiveGTAIList l;
      if (l.Decode(rest)) {
        std::vector<uint8_t> buf(4096);
        base::IgnoreError(l.Encode(buf), "only a crash or a sanitizer report counts here, not whether the octets decode");
      }
      break;
    }
    case 4: Element<nas::DotString>(rest); break;
    case 5: Element<nas::ByteBuffer>(rest); break;
    case 6: {
      nas::HexString h;
      // Bit 0x10 lies outside the remainder by 8, so both arguments are reachable: 0x06 passes 0,
      // 0x16 passes 16.
      base::IgnoreError(h.Decode(rest, data[0] & 0x10 ? 16 : 0), "only a crash or a sanitizer report counts here, not whether the octets decode");
      break;
    }
    // Only remainder 7 lands here; three decoders read the same octets independently, and nothing
    // is encoded again.
    default: {
      nas::AddlSecInfo a;
      base::IgnoreError(a.Decode(rest), "only a crash or a sanitizer report counts here, not whether the octets decode");
      nas::MMCapability c;
      base::IgnoreError(c.Decode(rest), "only a crash or a sanitizer report counts here, not whether the octets decode");
      nas::FiveGRegRes r;
      base::IgnoreError(r.Decode(rest), "only a crash or a sanitizer report counts here, not whether the octets decode");
      break;
    }
  }
  return 0;
}
