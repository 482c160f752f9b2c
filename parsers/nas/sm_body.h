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

// Decodes a new element into `field` with decode(element, after); a failure is
// logged as "<name>:Decode failed: <error>", recorded on the span as
// "<name>:Decode failed", and returned.
template <typename T, typename F>
base::Result<size_t> DecodeElement(Span* span, const char* name, std::optional<T>& field,
                                   std::span<const uint8_t> after, F&& decode) {
  T v{};
  base::Result<size_t> r = decode(v, after);
  if (!r) {
    logger::Errorf("{}:Decode failed: {}", name, r.error());
    LogErrorSpan(span, r.error(), "{}:Decode failed", name);
    return r;
  }
  field = std::move(v);
  return r;
}

// The one-octet value of a TV element (the 5GSM cause).
template <typename T>
base::Result<size_t> DecodeOctetInto(std::span<const uint8_t> after, std::optional<T>& field) {
  if (after.empty()) {
    logger::Error("SmCause:Decode Failed: Length Id");
    return TooShort();
  }
  field = T(after[0]);
  return 1;
}

// ErrTooShortToParse, logged as "<name>:Decode Failed: Length:<n>", for an
// empty body.
inline base::Status NonEmpty(std::span<const uint8_t> body, const char* name) {
  if (body.empty()) {
    logger::Errorf("{}:Decode Failed: Length:{}", name, body.size());
    return TooShort();
  }
  return {};
}

// The extended protocol configuration options sent by the UE inside a body of
// `bodySize` octets: a body of fewer than 3 octets cannot hold the element.
template <typename T>
base::Result<size_t> DecodeUePco(Span* span, size_t bodySize, std::span<const uint8_t> after, std::optional<T>& field) {
  if (bodySize < 3) {
    logger::Errorf("ExtPco:Decode failed: {}", talerrors::ErrTooShortToParse);
    LogErrorSpan(span, talerrors::ErrTooShortToParse, "ExtPco:Decode failed");
    return TooShort();
  }
  return DecodeElement(span, "ExtPco", field, after, [](T& v, auto a) { return v.Decode(a); });
}

// Writes an optional element with its encoder when present.
template <typename T, typename F>
base::Status PutOptional(Writer& w, const std::optional<T>& field, F&& encode) {
  if (!field) return {};
  return w.Add(encode(*field, w.Rest()));
}

}  // namespace nas::smbody
