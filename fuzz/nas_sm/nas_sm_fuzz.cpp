// Feeds arbitrary octets to the session management decoders: the first octet
// picks a 5GSM message body or an element decoder, the rest is its input.
// Whatever decodes is encoded again, and what the encoder wrote must decode.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/utils/logger/log.h"
#include "parsers/nas/parser.h"
#include "parsers/nas/pdu_session.h"
#include "parsers/nas/qos_rules.h"
#include "parsers/nas/sm_ies.h"

namespace {

constexpr uint8_t kTypes[] = {0xC1, 0xC2, 0xC3, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xD1, 0xD2, 0xD3, 0xD4};

// Decodes, encodes what decoded, and requires the encoder's output to decode.
template <typename T, typename Enc>
void RoundTrip(std::span<const uint8_t> in, Enc&& encode) {
  T e{};
  if (!e.Decode(in)) return;
  std::vector<uint8_t> buf(in.size() * 2 + 64);
  auto n = encode(e, std::span<uint8_t>(buf));
  if (!n) return;
  // The encoders write the IEI first when they always carry one; the
  // decoders start after it.
  std::span<const uint8_t> out(buf.data(), *n);
  T again{};
  if (!again.Decode(out)) __builtin_trap();
}

template <typename T>
void Skip1(std::span<const uint8_t> in) {
  RoundTrip<T>(in, [](const T& e, std::span<uint8_t> b) -> base::Result<std::size_t> {
    auto n = e.Encode(b);
    if (!n) return n;
    // Past the IEI octet.
    std::copy(b.begin() + 1, b.begin() + *n, b.begin());
    return *n - 1;
  });
}

void Message(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> wire = {0x2E, 0x01, 0x00, type};
  wire.insert(wire.end(), body.begin(), body.end());
  nas::Parser p;
  auto m = p.Decode(nullptr, wire);
  if (!m) return;
  auto again = p.Encode(nullptr, *m);
  // A body written empty (a command with nothing set) is refused by the
  // decoders of the messages that must carry something.
  if (!again || again->size() <= 4) return;
  if (!p.Decode(nullptr, *again)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  auto rest = std::span<const uint8_t>(data, size).subspan(1);
  const uint8_t pick = data[0] % 20;
  if (pick < sizeof kTypes) {
    Message(kTypes[pick], rest);
    return 0;
  }
  switch (pick) {
    case 12:
      RoundTrip<nas::QosRules>(rest, [](const nas::QosRules& e, std::span<uint8_t> b) { return e.Encode(b, 0); });
      break;
    case 13:
      RoundTrip<nas::QosDescription>(rest,
                                     [](const nas::QosDescription& e, std::span<uint8_t> b) { return e.Encode(b, 0); });
      break;
    case 14: Skip1<nas::PduAddress>(rest); break;
    case 15: Skip1<nas::DNN>(rest); break;
    case 16: Skip1<nas::ExtendedProtocolConfigOptionsNWToMS>(rest); break;
    case 17:
      RoundTrip<nas::SessionAmbr>(rest, [](const nas::SessionAmbr& e, std::span<uint8_t> b) { return e.Encode(b, 0); });
      break;
    case 18: {
      nas::ExtendedProtocolConfigOptionsMSToNW pco;
      base::IgnoreError(pco.Decode(rest), "only a crash or a sanitizer report counts here, not whether the octets decode");
      Skip1<nas::SMCapability>(rest);
      break;
    }
    default: Skip1<nas::MaxNoOfSupportedPF>(rest); break;
  }
  return 0;
}
