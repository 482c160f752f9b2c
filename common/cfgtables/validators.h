// Checks of one text field of a configuration row, and three conversions.
// Each check answers true for a valid text and leaves its argument alone;
// they keep no state, so any number of tasks may use them at once. Lengths
// are counted in bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cfgtables {

// Every character an ASCII digit; the empty text passes.
bool IsDigits(std::string_view dstr);
// A URI reference (RFC 3986), with or without a scheme.
bool IsValidURL(std::string_view str);
// "host:port" (an IPv6 host in brackets); the host is not looked at and may
// be empty; the port is decimal digits with a value of 0..65535.
bool IsHostPort(std::string_view hostport);
// An IPv4 address in dotted decimal without leading zeros, or an IPv6
// address in any text form (an embedded IPv4 tail included); no zone.
bool IsValidIP(std::string_view str);
// As IsHostPort, with a host that passes IsValidIP.
bool IsIpv4Port(std::string_view hostport);
// An optional "+" or "-" and at least one digit, within 64-bit signed range.
bool IsValidInt(std::string_view str);
// 5 or 6 digits.
bool IsValidPlmnID(std::string_view plmnID);
// 3 digits.
bool IsValidMcc(std::string_view mcc);
// 2 or 3 digits.
bool IsValidMnc(std::string_view mnc);
// A UUID of 36 characters (8-4-4-4-12), of 38 (the 36 between any two
// characters, as in braces), of 45 ("urn:uuid:" in any case before the 36)
// or of 32 hexadecimal digits.
bool IsValidUUID(std::string_view uuids);
// "tls1_2" or "tls1_3" in any case.
bool IsValidTLSVersion(std::string_view tlsVersion);
// "5G_AKA" or "EAP_TLS" in any case.
bool IsValidAuthType(std::string_view authType);
// "5G:mnc<3 digits>.mcc<3 digits>.3gppnetwork.org", optionally followed by
// ":" and 13 characters of 0-9 and A-F.
bool IsValidSrvNwName(std::string_view srvNwName);
// "ddd-dd-dddddddddd", "ddd-ddd-ddddddddd" or an e-mail-like text: at least
// two characters before an "@", the one right before it none of ":;<>",
// and at least one after it, all on one line.
bool IsValidUserID(std::string_view userID);
// "address/prefix length/any/protocol" (see validators.cpp).
bool IsValidFirewallRule(std::string_view userID);

// The texts without repeats, each at its first place.
std::vector<std::string> UniqueStrSlice(const std::vector<std::string>& strSlice);
// The 16 bytes of an address that IsValidIP accepts (an IPv4 address as its
// IPv4-mapped IPv6 form, ::ffff:a.b.c.d); none for any other text.
std::optional<std::array<uint8_t, 16>> ParseIPBytes(std::string_view str);
// The address of ParseIPBytes as a 32-bit big-endian number when it is an
// IPv4 address (dotted, or IPv4-mapped IPv6); none otherwise.
std::optional<uint32_t> ParseIPv4Number(std::string_view str);
// The first eight bytes of the address of ParseIPBytes as a 64-bit
// big-endian number; none for a text that is no address.
std::optional<uint64_t> ParseIPv6High64(std::string_view str);

// The IPv4 address whose bytes are `ipLong`, big-endian, in dotted decimal.
std::string Ipv4IntToString(uint32_t ipLong);
// The IPv6 address whose first eight bytes are `ipLong`, big-endian, and whose
// last eight are zero, in the form of RFC 5952.
std::string Ipv6IntToString(uint64_t ipLong);

// The texts of the three expressions behind IsDigits, IsValidSrvNwName and
// IsValidUserID.
extern const char* const kDigRegexText;
extern const char* const kSrvNwNameRegexText;
extern const char* const kUserIDRegexText;

}  // namespace cfgtables
