// The field validators: one table of cases, each with its answer and the
// error line it writes (or that it writes none); the conversions against
// independent oracles.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <ranges>
#include <string>
#include <vector>

#include "common/cfgtables/testing/test_util.h"
#include "common/cfgtables/validators.h"
#include "common/utils/logger/log.h"

namespace cfgtables {
namespace {

class Validators : public testing::LogTest {};

using Check = std::function<bool(std::string_view)>;

const std::map<std::string, Check>& Checks() {
  static const std::map<std::string, Check> m = {
      {"IsDigits", IsDigits},
      {"IsValidURL", IsValidURL},
      {"IsHostPort", IsHostPort},
      {"IsValidIP", IsValidIP},
      {"IsIpv4Port", IsIpv4Port},
      {"IsValidInt", IsValidInt},
      {"IsValidPlmnID", IsValidPlmnID},
      {"IsValidMcc", IsValidMcc},
      {"IsValidMnc", IsValidMnc},
      {"IsValidUUID", IsValidUUID},
      {"IsValidTLSVersion", IsValidTLSVersion},
      {"IsValidSrvNwName", IsValidSrvNwName},
      {"IsValidAuthType", IsValidAuthType},
      {"IsValidUserID", IsValidUserID},
      {"IsValidFirewallRule", IsValidFirewallRule},
  };
  return m;
}

struct Case {
  std::string check;
  std::string input;
  bool want;
  std::string error_line = {};  // the one error line written; "" for none
};

const std::string kUuid = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

std::vector<Case> Cases() {
  return {
      {"IsDigits", "", true},
      {"IsDigits", "0123456789", true},
      {"IsDigits", "12a", false},
      {"IsDigits", "12\n", false},
      {"IsDigits", "\xd9\xa3", false},  // an Arabic-Indic digit is no ASCII digit

      {"IsValidMcc", "", false, "IsValidMcc. mcc wrong length:"},
      {"IsValidMcc", "001", true},
      {"IsValidMcc", "00a", false},
      {"IsValidMcc", "0011", false, "IsValidMcc. mcc wrong length:0011"},
      {"IsValidPlmnID", "00101", true},
      {"IsValidPlmnID", "001010", true},
      {"IsValidPlmnID", "0010", false, "IsValidPlmnID. plmnID wrong length:0010"},
      {"IsValidPlmnID", "0010100", false, "IsValidPlmnID. plmnID wrong length:0010100"},
      {"IsValidPlmnID", "00101a", false},
      {"IsValidMnc", "01", true},
      {"IsValidMnc", "001", true},
      {"IsValidMnc", "1", false, "IsValidMnc. mnc wrong length:1"},
      {"IsValidMnc", "0a", false},

      {"IsIpv4Port", "[2001:db8::1]:38412", true},
      {"IsIpv4Port", "10.0.0.1:38412", true},
      {"IsIpv4Port", "10.0.0.1:65535", true},
      {"IsIpv4Port", "10.0.0.1:0", true},
      {"IsIpv4Port", "[::ffff:10.0.0.1]:80", true},
      {"IsIpv4Port", "10.0.0.1", false, "IsIpv4Port. SplitHostPort err:address 10.0.0.1: missing port in address"},
      {"IsIpv4Port", "10.0.0.1:-5", false, R"(IsIpv4Port. strconv err:parsing "-5": invalid syntax)"},
      {"IsIpv4Port", "10.0.0.1:+5", false, R"(IsIpv4Port. strconv err:parsing "+5": invalid syntax)"},
      {"IsIpv4Port", "10.0.0.1:65536", false, R"(IsIpv4Port. strconv err:parsing "65536": value out of range)"},
      {"IsIpv4Port", "10.0.0.1:99999999999999999999", false,
       R"(IsIpv4Port. strconv err:parsing "99999999999999999999": value out of range)"},
      {"IsIpv4Port", "10.0.0.1:", false, R"(IsIpv4Port. strconv err:parsing "": invalid syntax)"},
      {"IsIpv4Port", "host.example:80", false, "IsIpv4Port. ParseIP failed"},
      {"IsIpv4Port", "010.0.0.1:80", false, "IsIpv4Port. ParseIP failed"},
      {"IsIpv4Port", "[fe80::1%eth0]:80", false, "IsIpv4Port. ParseIP failed"},
      {"IsIpv4Port", ":80", false, "IsIpv4Port. ParseIP failed"},
      {"IsIpv4Port", "::1:8080", false, "IsIpv4Port. SplitHostPort err:address ::1:8080: too many colons in address"},
      {"IsIpv4Port", "[::1]8080", false, "IsIpv4Port. SplitHostPort err:address [::1]8080: missing port in address"},
      {"IsIpv4Port", "[::1]", false, "IsIpv4Port. SplitHostPort err:address [::1]: missing port in address"},
      {"IsIpv4Port", "[::1:80", false, "IsIpv4Port. SplitHostPort err:address [::1:80: missing ']' in address"},
      {"IsIpv4Port", "[::1]:80]", false, "IsIpv4Port. SplitHostPort err:address [::1]:80]: unexpected ']' in address"},
      {"IsIpv4Port", "a[b:80", false, "IsIpv4Port. SplitHostPort err:address a[b:80: unexpected '[' in address"},
      {"IsIpv4Port", "a]b:80", false, "IsIpv4Port. SplitHostPort err:address a]b:80: unexpected ']' in address"},

      {"IsHostPort", ":6379", true},
      {"IsHostPort", "redis.example:6379", true},
      {"IsHostPort", "[::1]:65535", true},
      {"IsHostPort", "host:abc", false, R"(IsIpv4Port. strconv err:parsing "abc": invalid syntax)"},
      {"IsHostPort", "host:-1", false, R"(IsIpv4Port. strconv err:parsing "-1": invalid syntax)"},
      {"IsHostPort", "host:65536", false, R"(IsIpv4Port. strconv err:parsing "65536": value out of range)"},
      {"IsHostPort", "host", false, "IsHostPort. SplitHostPort err:address host: missing port in address"},
      {"IsHostPort", "a:b:1", false, "IsHostPort. SplitHostPort err:address a:b:1: too many colons in address"},

      {"IsValidIP", "10.0.0.1", true},
      {"IsValidIP", "255.255.255.255", true},
      {"IsValidIP", "2001:db8::1", true},
      {"IsValidIP", "::", true},
      {"IsValidIP", "::ffff:10.0.0.1", true},
      {"IsValidIP", "010.0.0.1", false, "IsValidIP. ParseIP failed"},
      {"IsValidIP", "256.0.0.1", false, "IsValidIP. ParseIP failed"},
      {"IsValidIP", "10.0.0", false, "IsValidIP. ParseIP failed"},
      {"IsValidIP", "fe80::1%eth0", false, "IsValidIP. ParseIP failed"},
      {"IsValidIP", "2001:db8::1::2", false, "IsValidIP. ParseIP failed"},
      {"IsValidIP", " 10.0.0.1", false, "IsValidIP. ParseIP failed"},
      {"IsValidIP", std::string("10.0.0.1\0x", 10), false, "IsValidIP. ParseIP failed"},
      {"IsValidIP", "", false, "IsValidIP. ParseIP failed"},

      {"IsValidInt", "0", true},
      {"IsValidInt", "+5", true},
      {"IsValidInt", "-9223372036854775808", true},
      {"IsValidInt", "9223372036854775807", true},
      {"IsValidInt", "9223372036854775808", false,
       R"(IsValidInt. strconv err:parsing "9223372036854775808": value out of range)"},
      {"IsValidInt", "", false, R"(IsValidInt. strconv err:parsing "": invalid syntax)"},
      {"IsValidInt", "-", false, R"(IsValidInt. strconv err:parsing "-": invalid syntax)"},
      {"IsValidInt", "1.0", false, R"(IsValidInt. strconv err:parsing "1.0": invalid syntax)"},
      {"IsValidInt", "0x10", false, R"(IsValidInt. strconv err:parsing "0x10": invalid syntax)"},

      {"IsValidUUID", kUuid, true},
      {"IsValidUUID", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"IsValidUUID", "6BA7B81-09DAD-11D1-80B4-00C04FD430C8", false,
       "IsValidUUID. uuid.Parser err:invalid UUID format"},
      {"IsValidUUID", "{" + kUuid + "}", true},
      {"IsValidUUID", "x" + kUuid + "y", true},
      {"IsValidUUID", "urn:uuid:" + kUuid, true},
      {"IsValidUUID", "URN:UUID:" + kUuid, true},
      {"IsValidUUID", "urn:uuix:" + kUuid, false, R"(IsValidUUID. uuid.Parser err:invalid urn prefix: "urn:uuix:")"},
      {"IsValidUUID", "6ba7b8109dad11d180b400c04fd430c8", true},
      {"IsValidUUID", "6ba7b8109dad11d180b400c04fd430cg", false, "IsValidUUID. uuid.Parser err:invalid UUID format"},
      {"IsValidUUID", "6BA7B810-9DAD-11D1-80B4-00C04FD430CG", false,
       "IsValidUUID. uuid.Parser err:invalid UUID format"},
      {"IsValidUUID", kUuid.substr(1), false, "IsValidUUID. uuid.Parser err:invalid UUID length: 35"},
      {"IsValidUUID", "", false, "IsValidUUID. uuid.Parser err:invalid UUID length: 0"},

      {"IsValidTLSVersion", "TLS1_3", true},
      {"IsValidTLSVersion", "tls1_2", true},
      {"IsValidTLSVersion", "tls1.3", false},
      {"IsValidTLSVersion", "tls1_3 ", false},
      {"IsValidTLSVersion", "tls1_1", false},
      {"IsValidAuthType", "5g_aka", true},
      {"IsValidAuthType", "EAP_TLS", true},
      {"IsValidAuthType", "EAP-TLS", false},

      {"IsValidSrvNwName", "5G:mnc001.mcc001.3gppnetwork.org", true},
      {"IsValidSrvNwName", "5G:mnc001.mcc001.3gppnetwork.org:0123456789ABC", true},
      {"IsValidSrvNwName", "5G:mnc001.mcc001.3gppnetwork.org:0123456789abc", false},
      {"IsValidSrvNwName", "5G:mnc001.mcc001.3gppnetwork.org:0123456789AB", false},
      {"IsValidSrvNwName", "5G:mnc01.mcc001.3gppnetwork.org", false},
      {"IsValidSrvNwName", "x5G:mnc001.mcc001.3gppnetwork.org", false},
      {"IsValidSrvNwName", "5G:mnc001.mcc001.3gppnetwork.org\n", false},
      {"IsValidSrvNwName", "5G:mnc001xmcc001.3gppnetwork.org", false},

      {"IsValidUserID", "001-01-0000000001", true},
      {"IsValidUserID", "001-001-000000001", true},
      {"IsValidUserID", "ab@c", true},
      {"IsValidUserID", "<x>ab@c", true},
      {"IsValidUserID", "a@b", false},
      {"IsValidUserID", "a:@b", false},
      {"IsValidUserID", "ab;@c", false},
      {"IsValidUserID", "ab@", false},
      {"IsValidUserID", "x001-01-0000000001", false},
      {"IsValidUserID", "001-01-00000000011", false},
      {"IsValidUserID", "001-01-0000000001\n", false},
      {"IsValidUserID", "ab@c\nq", false},

      {"IsValidFirewallRule", "10.0.0.0/8/443/6", true},
      {"IsValidFirewallRule", "10.1.2.3///", true},
      {"IsValidFirewallRule", "//x/", true},
      {"IsValidFirewallRule", "///17", true},
      {"IsValidFirewallRule", "2001:db8::/32//17", true},
      {"IsValidFirewallRule", "10.0.0.0/+8//6", true},
      {"IsValidFirewallRule", "///", false},
      {"IsValidFirewallRule", "/24//6", false},
      {"IsValidFirewallRule", "10.0.0.0/33//6", false},
      {"IsValidFirewallRule", "10.0.0.0/-1//6", false},
      {"IsValidFirewallRule", "10.0.0.0/x//6", false},
      {"IsValidFirewallRule", "10.0.0.0/8//256", false},
      {"IsValidFirewallRule", "10.0.0.0/8//-1", false},
      {"IsValidFirewallRule", "//x/tcp", false},
      {"IsValidFirewallRule", "10.0.0.0/8/443", false},
      {"IsValidFirewallRule", "10.0.0.0/8/443/6/1", false},
      {"IsValidFirewallRule", "", false},
      {"IsValidFirewallRule", "10.0.0.256/8//6", false, "IsValidIP. ParseIP failed"},

      {"IsValidURL", "http://example.com/a?b=c#d", true},
      {"IsValidURL", "nats://127.0.0.1:4222", true},
      {"IsValidURL", "https://[2001:db8::1]:8443/x", true},
      {"IsValidURL", "/relative/path?q", true},
      {"IsValidURL", "mailto:ops@example.com", true},
      {"IsValidURL", "", true},
      {"IsValidURL", "http://a b", false, R"(IsValidURL. url.Parse err:parse "http://a b": invalid URI at offset)"},
      {"IsValidURL", "http://[::1/", false, R"(IsValidURL. url.Parse err:parse "http://[::1/": invalid URI at offset)"},
      {"IsValidURL", "%zz", false, R"(IsValidURL. url.Parse err:parse "%zz": invalid URI at offset)"},
  };
}

TEST_F(Validators, CasesTableWithTheirErrorLines) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.check + "(\"" + c.input + "\")");
    ASSERT_TRUE(Checks().contains(c.check));
    Messages("error");
    EXPECT_EQ(Checks().at(c.check)(c.input), c.want);
    auto errors = Messages("error");
    if (c.error_line.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      ASSERT_EQ(errors.size(), 1u);
      // The parser's own position text is the only part left open.
      EXPECT_EQ(errors[0].substr(0, c.error_line.size()), c.error_line);
    }
  }
}

TEST_F(Validators, EntryLinesNameTheMiddlewareTable) {
  const std::vector<std::string> traced = {"IsValidURL", "IsHostPort", "IsValidIP", "IsIpv4Port", "IsValidInt"};
  for (const auto& name : Checks() | std::views::keys) {
    Messages("trace");
    Checks().at(name)("x");
    auto lines = Messages("trace");
    if (std::ranges::find(traced, name) != traced.end()) {
      ASSERT_FALSE(lines.empty()) << name;
      EXPECT_EQ(lines[0], "Entering TalcGlobalTable:" + name);
    } else if (name == "IsValidFirewallRule") {
      EXPECT_EQ(lines, std::vector<std::string>{"Exit IsValidFirewallRule"});
    } else {
      EXPECT_TRUE(lines.empty()) << name;
    }
  }
  // The firewall rule's exit line comes on every return, after the checks it calls.
  Messages("trace");
  EXPECT_TRUE(IsValidFirewallRule("10.0.0.0/8//6"));
  EXPECT_EQ(Messages("trace"),
            (std::vector<std::string>{"Entering TalcGlobalTable:IsValidIP", "Exit IsValidFirewallRule"}));
}

TEST_F(Validators, EmptyViewWithoutDataIsTheEmptyText) {
  EXPECT_TRUE(IsValidURL(std::string_view{}));
  EXPECT_TRUE(IsDigits(std::string_view{}));
  EXPECT_FALSE(IsValidIP(std::string_view{}));
  EXPECT_FALSE(IsHostPort(std::string_view{}));
  EXPECT_FALSE(IsValidUUID(std::string_view{}));
}

TEST(ValidatorExpressions, AreTheAnchoredTexts) {
  EXPECT_STREQ(kDigRegexText, "^[0-9]*$");
  EXPECT_STREQ(kSrvNwNameRegexText, "^5G:mnc[0-9]{3}[.]mcc[0-9]{3}[.]3gppnetwork[.]org(:[A-F0-9]{13})?$");
  EXPECT_STREQ(kUserIDRegexText, "^([0-9]{3}-[0-9]{2}-[0-9]{10}|[0-9]{3}-[0-9]{3}-[0-9]{9})$|^(.+[^:;<>]\\@.+)$");
}

TEST(Conversions, UniqueStrSliceKeepsFirstPlaces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(UniqueStrSlice({"a", "b", "a", "c"}), (V{"a", "b", "c"}));
  EXPECT_EQ(UniqueStrSlice({}), V{});
  EXPECT_EQ(UniqueStrSlice({"", "", "x", ""}), (V{"", "x"}));
  EXPECT_EQ(UniqueStrSlice({"b", "a", "B", "b"}), (V{"b", "a", "B"}));
}

// inet_ntop is the oracle for both: the kernel's C library writes IPv6 in
// the RFC 5952 form.
std::string Ntop(int family, const void* bytes) {
  char buf[INET6_ADDRSTRLEN];
  return ::inet_ntop(family, bytes, buf, sizeof buf) ? buf : "";
}

TEST(Conversions, AddressesMatchInetNtop) {
  std::vector<uint64_t> values = {0,
                                  1,
                                  0x20010db800000000ull,
                                  0x20010db800000001ull,
                                  0x2001000000000001ull,
                                  0x0000000100000000ull,
                                  0x0001000000000000ull,
                                  0xffffffffffffffffull,
                                  0x2001000000010000ull,
                                  0x0000000000010000ull,
                                  0x00000db800000000ull};
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = rng();
    // Zero some groups so that runs of zeros of every length and place occur.
    for (int g = 0; g < 4; ++g)
      if (rng() % 2) v &= ~(0xffffull << (16 * g));
    values.push_back(v);
  }
  for (uint64_t v : values) {
    unsigned char b6[16] = {};
    for (int i = 0; i < 8; ++i) b6[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    ASSERT_EQ(Ipv6IntToString(v), Ntop(AF_INET6, b6)) << std::hex << v;
    uint32_t v4 = static_cast<uint32_t>(v);
    uint32_t be = htonl(v4);
    ASSERT_EQ(Ipv4IntToString(v4), Ntop(AF_INET, &be)) << std::hex << v4;
  }
  EXPECT_EQ(Ipv4IntToString(0x0a000001), "10.0.0.1");
  EXPECT_EQ(Ipv6IntToString(0x20010db800000000ull), "2001:db8::");
}

TEST(Conversions, AddressNumbers) {
  struct Case {
    std::string text;
    std::optional<uint32_t> v4;
    std::optional<uint64_t> high64;
  };
  const std::vector<Case> cases = {
      {"10.45.1.77", 0x0a2d014du, 0},  // an IPv4 address is ::ffff:a.b.c.d
      {"::ffff:10.45.1.77", 0x0a2d014du, 0},
      {"::10.45.1.77", std::nullopt, 0},  // IPv4-compatible is no IPv4 address
      {"2001:db8:abcd:12::1", std::nullopt, 0x20010db8abcd0012ull},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", std::nullopt, 0xffffffffffffffffull},
      {"::", std::nullopt, 0},
      {"010.0.0.1", std::nullopt, std::nullopt},
      {"10.0.0", std::nullopt, std::nullopt},
      {"fe80::1%eth0", std::nullopt, std::nullopt},
      {std::string("10.0.0.1\0", 9), std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIPv4Number(c.text), c.v4);
    EXPECT_EQ(ParseIPv6High64(c.text), c.high64);
    EXPECT_EQ(ParseIPBytes(c.text).has_value(), c.high64.has_value());
  }
}

}  // namespace
}  // namespace cfgtables
