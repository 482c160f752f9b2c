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

template <typename T>
void Element(std::span<const uint8_t> in) {
  T e;
  if (e.Decode(in)) {
    std::vector<uint8_t> buf(4096);
    (void)e.Encode(buf, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, size);
  nas::Parser p;
  auto m = p.Decode(nullptr, in);
  if (m) {
    auto again = p.Encode(nullptr, *m);
    if (again) (void)p.Decode(nullptr, *again);
  }
  if (size == 0) return 0;
  // The first octet picks an element decoder for the rest.
  auto rest = in.subspan(1);
  switch (data[0] % 8) {
    case 0: Element<nas::MobileID>(rest); break;
    case 1: Element<nas::SecCapability>(rest); break;
    case 2: Element<nas::SNssai>(rest); break;
    case 3: {
      nas::FiveGTAIList l;
      if (l.Decode(rest)) {
        std::vector<uint8_t> buf(4096);
        (void)l.Encode(buf);
      }
      break;
    }
    case 4: Element<nas::DotString>(rest); break;
    case 5: Element<nas::ByteBuffer>(rest); break;
    case 6: {
      nas::HexString h;
      (void)h.Decode(rest, data[0] & 0x10 ? 16 : 0);
      break;
    }
    default: {
      nas::AddlSecInfo a;
      (void)a.Decode(rest);
      nas::MMCapability c;
      (void)c.Decode(rest);
      nas::FiveGRegRes r;
      (void)r.Decode(rest);
      break;
    }
  }
  return 0;
}
