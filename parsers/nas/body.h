// Shared pieces of the 5GMM body codecs.
#pragma once

#include <vector>

#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/ie_defs.h"
#include "parsers/nas/span.h"

namespace nas {

// An NSSAI element (requested 0x2F, allowed 0x15): IEI, length, each S-NSSAI as
// LV; an empty list writes nothing. Returns the octets written.
base::Result<size_t> EncodeNssai(std::span<uint8_t> buf, IEI iei, const std::vector<SNssai>& list);
// The octets after the NSSAI IEI: appends the S-NSSAIs; returns the octets used.
base::Result<size_t> DecodeNssai(Span* span, std::span<const uint8_t> after, std::vector<SNssai>& list);

// An element that a 5GMM body does not keep, passed over by its format
// (TS 24.007 11.2.4 and the message's table in TS 24.501 chapter 8): an IEI
// with bit 8 set is a one-octet element; a TV element with a fixed-length value
// that `msg` defines below 0x80 takes its value length (the body's table,
// fields.h); an IEI 0x70-0x7F is a TLV-E (two-octet length); every other IEI
// is a TLV (one-octet length). Returns the octets after the IEI that the
// element takes; an element that runs past `after` fails with
// ErrTooShortToParse.
base::Result<size_t> SkipMmElement(MsgType msg, IEI iei, std::span<const uint8_t> after);
// The same with the value length of a fixed-length TV element of that IEI
// known (tvLen; 0 when the message has none).
base::Result<size_t> SkipMmElement(MsgType msg, IEI iei, std::span<const uint8_t> after, size_t tvLen);

}  // namespace nas
