// Shared pieces of the 5GMM body codecs.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/ie_defs.h"
#include "parsers/nas/span.h"

namespace nas {

// ErrTooShortToParse (logged as "<name>:Decode Failed: Length:<n>") for an
// empty body.
inline base::Status NonEmptyBody(std::span<const uint8_t> body, const char* name) {
  if (body.empty()) {
    logger::Errorf("{}:Decode Failed: Length:{}", name, body.size());
    return TooShort();
  }
  return {};
}

// An NSSAI element (requested 0x2F, allowed 0x15): IEI, length, each S-NSSAI as LV.
base::Status EncodeNssai(Writer& w, IEI iei, const std::vector<SNssai>& list, const char* failText);
// The octets after the NSSAI IEI: appends the S-NSSAIs; returns the octets used.
base::Result<size_t> DecodeNssai(Span* span, std::span<const uint8_t> after, std::vector<SNssai>& list);

// The TV / TLV-E one-liners of the walk.
inline base::Result<size_t> DecodeOctet(std::span<const uint8_t> after, uint8_t& out) {
  if (after.empty()) return TooShort();
  out = after[0];
  return 1;
}

// An optional mobile identity element of the walk: kept only when it decodes.
inline base::Result<size_t> DecodeOptionalMobileID(Span* span, std::span<const uint8_t> after,
                                                   std::optional<MobileID>& out) {
  MobileID id;
  auto r = id.Decode(after);
  if (!r) {
    logger::Error("MobileID:Decode Failed");
    LogEventSpan(span, "MobileID:Decode Failed");
  } else {
    out = std::move(id);
  }
  return r;
}

}  // namespace nas
