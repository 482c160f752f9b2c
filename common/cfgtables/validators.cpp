/*
 * Checks single text fields of a configuration row and converts IP addresses between text and
 * numbers. The public checks are thin: they hand the text to a parser or a compiled expression,
 * log the reason when a parser refuses it, and return only true or false. The internal parsers
 * carry that reason as an error value. The address checks and the conversions from text all rest
 * on ParseIPBytes, so they agree on what an address is. The only shared state is the set of
 * compiled expressions, which is read-only once built.
 */
#include "common/cfgtables/validators.h"

#include <arpa/inet.h>
#include <strings.h>

#include <limits>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <uriparser/Uri.h>

#include "common/base/error.h"
#include "common/utils/logger/log.h"

namespace cfgtables {

// A pointer to a literal is set before any dynamic initialisation runs, so an expression can be
// compiled from it even while other static objects are being built. The "*" lets the empty text
// match, which is why callers that need a digit check the length themselves.
const char* const kDigRegexText = "^[0-9]*$";
// The MNC takes exactly three digits here, so a two-digit one must be padded, as in
// "5G:mnc015.mcc234.3gppnetwork.org". Letters are matched by case: a lowercase "a" in the
// 13-character tail is refused.
const char* const kSrvNwNameRegexText = R"(^5G:mnc[0-9]{3}[.]mcc[0-9]{3}[.]3gppnetwork[.]org(:[A-F0-9]{13})?$)";
// Anchored as a whole: nothing may stand before the digit forms, nor around
// the e-mail form.
const char* const kUserIDRegexText = R"(^([0-9]{3}-[0-9]{2}-[0-9]{10}|[0-9]{3}-[0-9]{3}-[0-9]{9})$|^(.+[^:;<>]\@.+)$)";

namespace {

// The entry lines name the middleware's table, whose fields these checks
// were first written for.
constexpr std::string_view kEntryClass = "TalcGlobalTable";

void Entering(std::string_view fn) { logger::Tracef("Entering {}:{}", kEntryClass, fn); }

// Compiled once, when the library's objects are initialised (and, for any
// caller during static initialisation, on first use); read-only afterwards.
// RE2's defaults are the expressions' dialect: Perl syntax, leftmost-first,
// "." not matching a line break, "$" only at the very end.
const RE2& DigRegex() {
  static const RE2 re(kDigRegexText);
  return re;
}
const RE2& SrvNwNameRegex() {
  static const RE2 re(kSrvNwNameRegexText);
  return re;
}
const RE2& UserIDRegex() {
  static const RE2 re(kUserIDRegexText);
  return re;
}
// Exists for its initialiser, which builds all three expressions at start-up, so a broken pattern
// is reported then and not at the first row that needs it.
[[maybe_unused]] const bool kCompiled = [] {
  for (const RE2* re : {&DigRegex(), &SrvNwNameRegex(), &UserIDRegex()})
    if (!re->ok()) logger::Fatalf("cfgtables: expression {} does not compile: {}", re->pattern(), re->error());
  return true;
}();

// PartialMatch accepts a match anywhere in the text, so it is the "^" and "$" in each expression
// that make the whole text count. An expression added without them would accept any text that
// merely contains a match.
bool Matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// A decimal integer: an optional sign and at least one digit, in range.
base::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Failf("parsing {:?}: invalid syntax", s);
  uint64_t n = 0;
  // An overflow is only noted and the loop goes on, so a bad character further along is still
  // reported as invalid syntax and not as out of range.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Failf("parsing {:?}: invalid syntax", s);
    // Tested before multiplying: the largest n let through is 1844674407370955160, and ten times
    // that plus 9 still fits in 64 unsigned bits.
    if (n > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further: 9223372036854775808 is accepted with "-" and out of
  // range without it.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || n > limit) return base::Failf("parsing {:?}: value out of range", s);
  // The negation is done unsigned, because negating the lowest value as a signed number would
  // overflow; 0 - 2^63 wraps to 2^63, which converts to the lowest int64_t.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// A port: decimal digits only, 0..65535.
base::Result<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return base::Failf("parsing {:?}: invalid syntax", s);
  uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Failf("parsing {:?}: invalid syntax", s);
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so n is at most 65535 before the next step and 655359 after it,
    // and a long text cannot wrap round. Leading zeros are harmless: "00080" is 80.
    if (n > 65535) return base::Failf("parsing {:?}: value out of range", s);
  }
  return static_cast<uint16_t>(n);
}

// "host:port" split at the last ":"; a host holding ":" stands in brackets.
base::Result<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view hp) {
  auto fail = [hp](std::string_view why) { return base::Failf("address {}: {}", hp, why); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;  // no "[" may follow j, no "]" may follow k
  // A colon was found above, so the text is not empty and front() is valid.
  if (hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. For "[::1]:80" the bracket is at 4 and the
    // colon at 5, giving host "::1" and port "80"; "[::1]:80:90" has its last colon at 8 and is
    // refused for too many colons.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // Refuses an IPv6 host without brackets, since in "::1:80" the port could not be told from the
    // address.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // The offsets skip the pair of brackets already accepted; without brackets both are 0 and the
  // whole text is searched.
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(host, hp.substr(i + 1));
}

bool IsIP(std::string_view s) { return ParseIPBytes(s).has_value(); }

// Equal lengths are required first, so the comparison stays inside both views, which need no
// terminator, and a mere prefix does not pass.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The four UUID forms; the error texts name what is wrong.
base::Status ParseUUIDForms(std::string_view s) {
  switch (s.size()) {
    case 36: break;
    // The outer two characters are dropped unseen; the middle 36 go through the same test as the
    // plain form.
    case 38: s = s.substr(1, 36); break;
    case 45:
      if (!EqualFoldASCII(s.substr(0, 9), "urn:uuid:")) return base::Failf("invalid urn prefix: {:?}", s.substr(0, 9));
      s = s.substr(9);
      break;
    case 32:
      // This form has no hyphens, so it returns here and skips the position test below.
      for (char c : s)
        if (!IsHex(c)) return base::Failf("invalid UUID format");
      return {};
    default: return base::Failf("invalid UUID length: {}", s.size());
  }
  for (size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return base::Failf("invalid UUID format");
  }
  return {};
}

bool FirewallRule(std::string_view rule) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = rule.find('/', start);
    parts.push_back(rule.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 4) return false;
  std::string_view address = parts[0], prefix = parts[1], protocol = parts[3];
  if (address.empty()) {
    if (!prefix.empty()) return false;
    // The prefix is known to be empty here, so this refuses "///" while "///6" and "//x/" pass.
    if (parts[2].empty() && protocol.empty()) return false;
  } else {
    if (!IsValidIP(address)) return false;
    if (!prefix.empty()) {
      // ParseInt takes a sign, so "+8" is accepted as 8; a negative value parses too and is
      // refused by the range test.
      auto n = ParseInt(prefix);
      if (!n || *n < 0 || *n > 32) return false;
    }
  }
  if (!protocol.empty()) {
    auto n = ParseInt(protocol);
    if (!n || *n < 0 || *n > 255) return false;
  }
  return true;
}

}  // namespace

bool IsDigits(std::string_view dstr) { return Matches(DigRegex(), dstr); }

bool IsValidURL(std::string_view str) {
  Entering("IsValidURL");
  UriUriA uri;
  const char* error_pos = nullptr;
  // An empty view may have no data pointer; the parser wants one.
  const char* first = str.empty() ? "" : str.data();
  int rc = ::uriParseSingleUriExA(&uri, first, first + str.size(), &error_pos);
  if (rc != URI_SUCCESS) {
    // The parser may fail without giving a position, for example when memory runs out; the offset
    // is then logged as 0.
    size_t at = error_pos ? static_cast<size_t>(error_pos - first) : 0;
    logger::Errorf("IsValidURL. url.Parse err:{}", fmt::format("parse {:?}: invalid URI at offset {}", str, at));
    // Nothing is freed on this path, because the parser releases what it had built when it fails.
    return false;
  }
  ::uriFreeUriMembersA(&uri);
  return true;
}

bool IsHostPort(std::string_view hostport) {
  Entering("IsHostPort");
  auto hp = SplitHostPort(hostport);
  if (!hp) {
    logger::Errorf("IsHostPort. SplitHostPort err:{}", hp.error());
    return false;
  }
  if (auto port = ParsePort(hp->second); !port) {
    logger::Errorf("IsIpv4Port. strconv err:{}", port.error());
    return false;
  }
  return true;
}

bool IsValidIP(std::string_view str) {
  Entering("IsValidIP");
  if (!IsIP(str)) {
    logger::Error("IsValidIP. ParseIP failed");
    return false;
  }
  return true;
}

bool IsIpv4Port(std::string_view hostport) {
  Entering("IsIpv4Port");
  auto hp = SplitHostPort(hostport);
  if (!hp) {
    logger::Errorf("IsIpv4Port. SplitHostPort err:{}", hp.error());
    return false;
  }
  // IsIP is used instead of IsValidIP, so that the log holds only this check's own lines. A
  // bracketed IPv6 host passes as well: "[::1]:80" is accepted.
  if (!IsIP(hp->first)) {
    logger::Error("IsIpv4Port. ParseIP failed");
    return false;
  }
  if (auto port = ParsePort(hp->second); !port) {
    logger::Errorf("IsIpv4Port. strconv err:{}", port.error());
    return false;
  }
  return true;
}

bool IsValidInt(std::string_view str) {
  Entering("IsValidInt");
  if (auto n = ParseInt(str); !n) {
    logger::Errorf("IsValidInt. strconv err:{}", n.error());
    return false;
  }
  return true;
}

bool IsValidPlmnID(std::string_view plmnID) {
  // The length has to be checked here because IsDigits accepts any number of digits, even none.
  // Only a wrong length is logged; a text of the right length with a non-digit is refused
  // silently. The MCC and MNC checks work the same way.
  if (plmnID.size() != 5 && plmnID.size() != 6) {
    logger::Errorf("IsValidPlmnID. plmnID wrong length:{}", plmnID);
    return false;
  }
  return IsDigits(plmnID);
}

bool IsValidMcc(std::string_view mcc) {
  if (mcc.size() != 3) {
    logger::Errorf("IsValidMcc. mcc wrong length:{}", mcc);
    return false;
  }
  return IsDigits(mcc);
}

bool IsValidMnc(std::string_view mnc) {
  if (mnc.size() != 2 && mnc.size() != 3) {
    logger::Errorf("IsValidMnc. mnc wrong length:{}", mnc);
    return false;
  }
  return IsDigits(mnc);
}

bool IsValidUUID(std::string_view uuids) {
  if (auto st = ParseUUIDForms(uuids); !st) {
    logger::Errorf("IsValidUUID. uuid.Parser err:{}", st.error());
    return false;
  }
  return true;
}

bool IsValidTLSVersion(std::string_view tlsVersion) {
  return EqualFoldASCII(tlsVersion, "tls1_2") || EqualFoldASCII(tlsVersion, "tls1_3");
}

bool IsValidSrvNwName(std::string_view srvNwName) { return Matches(SrvNwNameRegex(), srvNwName); }

bool IsValidAuthType(std::string_view authType) {
  return EqualFoldASCII(authType, "5G_AKA") || EqualFoldASCII(authType, "EAP_TLS");
}

bool IsValidUserID(std::string_view userID) { return Matches(UserIDRegex(), userID); }

// Four parts split at "/": address, prefix length, a part not looked at, and
// protocol. An empty address allows no prefix length, and not every part may
// be empty; a given address must be an IP address, a given prefix length
// 0..32 and a given protocol 0..255 (decimal integers).
bool IsValidFirewallRule(std::string_view userID) {
  // The result is kept so that the trace line follows every outcome, whichever of the helper's
  // early returns was taken.
  bool ok = FirewallRule(userID);
  logger::Trace("Exit IsValidFirewallRule");
  return ok;
}

std::vector<std::string> UniqueStrSlice(const std::vector<std::string>& strSlice) {
  // The set holds views into the strings of strSlice, which is not changed here, so they stay
  // valid and only the returned texts are copied.
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (const auto& s : strSlice)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseIPBytes(std::string_view str) {
  if (str.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(str);
  std::array<uint8_t, 16> out{};
  // The four IPv4 bytes go to the end of the zeroed array; with 0xFF in bytes 10 and 11 they form
  // the mapped address.
  if (::inet_pton(AF_INET, z.c_str(), out.data() + 12) == 1) {
    out[10] = out[11] = 0xFF;
    return out;
  }
  if (::inet_pton(AF_INET6, z.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

std::optional<uint32_t> ParseIPv4Number(std::string_view str) {
  auto b = ParseIPBytes(str);
  if (!b) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if ((*b)[i] != 0) return std::nullopt;
  if ((*b)[10] != 0xFF || (*b)[11] != 0xFF) return std::nullopt;
  return (uint32_t{(*b)[12]} << 24) | (uint32_t{(*b)[13]} << 16) | (uint32_t{(*b)[14]} << 8) | (*b)[15];
}

std::optional<uint64_t> ParseIPv6High64(std::string_view str) {
  auto b = ParseIPBytes(str);
  if (!b) return std::nullopt;
  uint64_t v = 0;
  // "2001:db8::1" gives 0x20010db800000000. An IPv4 text gives 0, as its first eight bytes are
  // zero, so 0 is a valid result and only an empty optional means no address.
  for (int i = 0; i < 8; ++i) v = (v << 8) | (*b)[i];
  return v;
}

std::string Ipv4IntToString(uint32_t ipLong) {
  return fmt::format("{}.{}.{}.{}", ipLong >> 24, (ipLong >> 16) & 0xFF, (ipLong >> 8) & 0xFF, ipLong & 0xFF);
}

std::string Ipv6IntToString(uint64_t ipLong) {
  uint16_t groups[8] = {};
  // Only the first four groups come from the number, highest first; the cast keeps the low 16 bits
  // of each shift. Groups 4 to 7 stay zero.
  for (int i = 0; i < 4; ++i) groups[i] = static_cast<uint16_t>(ipLong >> (48 - 16 * i));
  // The longest run of two or more zero groups (the first of equals) is "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The zero tail is at least four groups long, so it beats any separate run before it: for the
    // value 1 the run at group 0 has length 3, the tail has 4, and the result is "0:0:0:1::".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own step this passes the whole run. For 0x20010db800000000 the
      // run starts at group 2 with length 6, so the loop ends and the text is "2001:db8::".
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace cfgtables
