// Small pure helpers shared by the NAS element and message codecs: bit and
// nibble operations, hexadecimal text, PLMN identities, DNN labels and the
// conversions of a SUCI between its NAS digit text and its "suci-..." form.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nas {

// numbitsMask[n] = 2^n - 1 for n = 0..8.
extern const std::array<uint8_t, 9> numbitsMask;

// True when bit `pos` (0 = least significant) of `b` is set; false for pos >= 8.
bool GetPosBitAsBool(uint8_t b, unsigned pos);
// The octet with its nibbles swapped; with maskF and an upper nibble of 0xF
// the lower nibble of the result is 0.
uint8_t GetReverseHalfByte(uint8_t b, bool maskF);
std::vector<uint8_t> GetReverseOfBytes(std::span<const uint8_t> in, bool maskF);
// Lowercase hexadecimal text, upper nibble first.
std::string GetStringFromBytes(std::span<const uint8_t> in);
// First two octets, most significant first. The caller passes at least two.
uint16_t ConvertBytesToU16(std::span<const uint8_t> in);

// Hexadecimal text to octets: two digits per octet, stopping at the first
// character that is no hexadecimal digit and dropping a last single digit.
std::vector<uint8_t> HexToBytes(std::string_view text);

// PLMN identity text "MCC1MCC2MCC3MNC1MNC2MNC3" ("f" as MNC3 for a two-digit
// MNC) <-> the three octets of TS 24.008 (MCC2|MCC1, MNC3|MCC3, MNC2|MNC1).
// Both give an empty result for input that is too short.
std::vector<uint8_t> ConvertPlmnIDStrToBytes(std::string_view plmn);
std::string ConvertPlmnIDBytesToStr(std::span<const uint8_t> octets);

// The DNN as the value octets of the DNN element: each label as one binary
// length octet followed by its characters ("internet" -> "\x08internet").
// Held in a std::string; an empty DNN gives one zero octet.
std::string ConvertDnnToNasFormat(std::string_view dnn);

// NAI-form SUCI value ("type1.rid678.schid0.useriduser17@realm") to
// "suci-1-realm-678-0-0-user17"; empty text when the shape does not fit.
std::string ConvertMobileIdInNasFormat(std::string_view nai);
// SUCI digit text of an IMSI-based identity (octets with nibbles swapped, as
// lowercase hex) to "suci-0-MCC-MNC-RI-scheme-keyid-output"; empty when short.
std::string ConvertMobileIdInOpenApiFormat(std::string_view digits);
// The pieces of "suci-0-MCC-MNC-RI-scheme-keyid-output" split at "-" to the
// digit text MCC + MNC ("F" before a two-digit MNC) + RI (left-padded "F" to
// four) + scheme and key id (left-padded "0" to two) + output ("F" appended
// when odd). Empty text when there are not eight pieces or the RI is longer
// than four characters.
std::string EncodeMobileIdInNasFormat(const std::vector<std::string>& pieces);

// Splits at every occurrence of `sep` (Go's strings.Split).
std::vector<std::string> SplitString(std::string_view s, char sep);

}  // namespace nas
