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

// An element that a 5GMM body does not keep, passed over by its format
// (TS 24.007 11.2.4 and the message's table in TS 24.501 chapter 8): an IEI
// with bit 8 set is a one-octet element; a TV element with a fixed-length value
// that `msg` defines below 0x80 takes its value length; an IEI 0x70-0x7F is a
// TLV-E (two-octet length); every other IEI is a TLV (one-octet length).
// Returns the octets after the IEI that the element takes; an element that
// runs past `after` fails with ErrTooShortToParse.
base::Result<size_t> SkipMmElement(MsgType msg, IEI iei, std::span<const uint8_t> after);

// WalkIes over the optional part of a 5GMM body of type `msg`: fn decodes the
// elements the body keeps and returns NotMine() for the others, which are
// passed over whole (SkipMmElement), so no octet inside them is ever taken for
// an IEI.
template <typename F>
base::Status WalkMmIes(MsgType msg, std::span<const uint8_t> rest, F&& fn) {
  return WalkIes(rest, [&](uint8_t iei, std::span<const uint8_t> after) -> std::optional<base::Result<size_t>> {
    if (auto r = fn(iei, after)) return r;
    return SkipMmElement(msg, iei, after);
  });
}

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
