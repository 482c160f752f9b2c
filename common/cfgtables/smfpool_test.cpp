// The IP pool table: the bounds it computes (against inet_pton/inet_ntop as
// an independent oracle), the prefix and family checks, the overlap test
// against the stored pools of the family, the pools it skips, the queries in
// their order, and the line it writes to standard output.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base/json.h"
#include "common/cfgtables/smfpool.h"
#include "common/cfgtables/tablecase_test.h"

namespace cfgtables {
namespace {

using testing::kIdA;
using testing::kIdB;
using testing::kNid;
using testing::Q;
using testing::StoredRow;
using testing::TableCase;

const std::string kA = "11111111-1111-1111-1111-111111111111";
// The text form of kIdB, and the id Stored() gives a pool by default: the case that passes kIdB as
// nid expects this text in the row that comes back.
const std::string kB = "22222222-2222-2222-2222-222222222222";
const std::string kC = "33333333-3333-3333-3333-333333333333";

// The query for all stored pools, with no id or column to match. It is expected only where the
// start address and the prefix have passed, since the bounds are computed before the stored pools
// are read.
MemCfgServer::Query All() { return {"GetAllRows", "smf_ip_range", std::nullopt, {}, {}}; }

// Writes the keys in the order of SmfIPRange::Fields, so one helper builds both the input of a
// case and the exact row expected back. The default id is the one kIdA stands for, which is why
// most name queries below are asked under kIdA.
std::string Pool(std::string name, std::string type, std::string start, int prefix, std::string end = "",
                 std::string id = "11111111-1111-1111-1111-111111111111") {
  return fmt::format(
      R"({{"id":"{}","name":"{}","pool_type":"{}","start_ip":"{}","prefix":{},"end_ip":"{}","upf_id":"10.0.0.1:8805",)"
      R"("upf_name":"upf1"}})",
      id, name, type, start, prefix, end);
}

StoredRow Stored(std::string name, std::string type, std::string start, std::string end, int prefix,
                 std::string id = "22222222-2222-2222-2222-222222222222") {
  return {"smf_ip_range", Pool(name, type, start, prefix, end, id)};
}

// The first and last address of a pool, from the address's bytes: the
// first `prefix` bits kept, the rest of the pool's part (all 32 bits of an
// IPv4 address, the first 64 of an IPv6 one) cleared or set, an IPv6
// address's last 64 bits zero.
std::pair<std::string, std::string> OracleBounds(const std::string& start, int prefix, bool v6) {
  const int family = v6 ? AF_INET6 : AF_INET;
  const int size = v6 ? 16 : 4, part = v6 ? 64 : 32;
  std::array<unsigned char, 16> first{}, last{};
  // A check that goes on after failing, because the ASSERT macros return without a value and
  // cannot be used in a function that returns one.
  EXPECT_EQ(::inet_pton(family, start.c_str(), first.data()), 1) << start;
  last = first;
  for (int bit = 0; bit < size * 8; ++bit) {
    // Bits are counted from the most significant one of the first byte, as inet_pton stores
    // addresses in network order: bit 17 is mask 0x40 of byte 2.
    const unsigned char m = static_cast<unsigned char>(0x80 >> (bit % 8));
    // Reached for IPv6 alone, as the bits of an IPv4 address end at 31 and its part is 32.
    // Clearing these bits in last too makes it end in "::", the form the table writes.
    if (bit >= part) {
      first[bit / 8] &= ~m;
      last[bit / 8] &= ~m;
    } else if (bit >= prefix) {
      first[bit / 8] &= ~m;
      last[bit / 8] |= m;
    }
  }
  char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
  EXPECT_NE(::inet_ntop(family, first.data(), a, sizeof a), nullptr);
  EXPECT_NE(::inet_ntop(family, last.data(), b, sizeof b), nullptr);
  return {a, b};
}

class SmfPoolTable : public testing::TableTest {};

TEST_F(SmfPoolTable, ValidateCases) {
  const auto* t = &SmfIPRangeTableInstance();
  // The id is the one read from the input, even where a case passes a nid: the nid decides which
  // stored pool is left out of the overlap test, not the id the name is asked under.
  const auto nameQ = Q("smf_ip_range", kIdA, "name", "new");
  // Order matters: name first, then all pools. A refused case that expects nameQ alone shows that
  // it stopped before the stored pools were read, while an overlap refusal needs both.
  const std::vector<MemCfgServer::Query> both = {nameQ, All()};
  const std::string overlapA = "Overlapping IP Pool detected for pool poolA [10.45.0.0/16]";
  const StoredRow poolA = Stored("poolA", "IPV4", "10.45.0.0", "10.45.255.255", 16);
  const std::vector<TableCase> cases = {
      {"ipv4 bounds whatever end_ip was sent",
       t,
       Pool("new", "IPV4", "10.45.1.77", 24, "1.2.3.4"),
       {},
       "",
       {},
       both,
       Pool("new", "IPV4", "10.45.1.0", 24, "10.45.1.255")},
      {"ipv4 prefix 15",
       t,
       Pool("new", "IPV4", "10.45.1.77", 15),
       {},
       "Invalid Prefix for Ipv4, please enter in range of 16 to 31",
       {"SmfIPRangeTable:Invalid Prefix for Ipv4, please enter in range of 16 to 31"},
       {nameQ}},
      {"ipv4 prefix 32",
       t,
       Pool("new", "IPV4", "10.45.1.77", 32),
       {},
       "Invalid Prefix for Ipv4, please enter in range of 16 to 31",
       {"SmfIPRangeTable:Invalid Prefix for Ipv4, please enter in range of 16 to 31"},
       {nameQ}},
      {"ipv4 type with an ipv6 start",
       t,
       Pool("new", "IPV4", "2001:db8::1", 24),
       {},
       "Start IP is not valid IPV4 address",
       {"SmfIPRangeTable:Start IP is not valid IPV4 address"},
       {nameQ}},
      {"ipv4 type with an ipv4-compatible start",
       t,
       Pool("new", "IPV4", "::10.45.1.77", 24),
       {},
       "Start IP is not valid IPV4 address",
       {"SmfIPRangeTable:Start IP is not valid IPV4 address"},
       {nameQ}},
      {"ipv4 type with an ipv4-mapped start",
       t,
       Pool("new", "IPV4", "::ffff:10.45.1.77", 24),
       {},
       "",
       {},
       both,
       {},
       {R"("start_ip":"10.45.1.0")", R"("end_ip":"10.45.1.255")"}},
      {"lower-case type takes the ipv6 steps",
       t,
       Pool("new", "ipv4", "10.45.1.77", 24),
       {},
       "Start IP is not valid IPV6 address",
       {"SmfIPRangeTable:Start IP is not valid IPV6 address"},
       {nameQ}},
      {"start is no address",
       t,
       Pool("new", "IPV4", "10.45.1", 24),
       {},
       "Start IP is not valid IP",
       {"IsValidIP. ParseIP failed", "SmfIPRangeTable:Start IP is not valid IP"},
       {nameQ}},
      {"ipv6 bounds",
       t,
       Pool("new", "IPV6", "2001:db8:abcd:12::1", 48),
       {},
       "",
       {},
       both,
       Pool("new", "IPV6", "2001:db8:abcd::", 48, "2001:db8:abcd:ffff::")},
      {"ipv6 prefix 47",
       t,
       Pool("new", "IPV6", "2001:db8:abcd:12::1", 47),
       {},
       "Invalid Prefix for Ipv6, please enter in range of 48 to 63",
       {"SmfIPRangeTable:Invalid Prefix for Ipv6, please enter in range of 48 to 63"},
       {nameQ}},
      {"ipv6 prefix 64",
       t,
       Pool("new", "IPV6", "2001:db8:abcd:12::1", 64),
       {},
       "Invalid Prefix for Ipv6, please enter in range of 48 to 63",
       {"SmfIPRangeTable:Invalid Prefix for Ipv6, please enter in range of 48 to 63"},
       {nameQ}},
      {"name taken: no address looked at",
       t,
       Pool("new", "IPV4", "not an address", 99),
       {},
       "IpPool already exists",
       {"SmfIPRangeTable:IpPool already exists"},
       {nameQ},
       {},
       {},
       {Stored("new", "IPV6", "::", "::", 48)}},
      {"overlaps a stored pool",
       t,
       Pool("new", "IPV4", "10.45.1.0", 24),
       {},
       overlapA,
       {"SmfIPRangeTable:" + overlapA},
       both,
       {},
       {},
       {poolA}},
      {"contains a stored pool",
       t,
       Pool("new", "IPV4", "10.0.0.0", 8 + 8),
       {},
       "Overlapping IP Pool detected for pool small [10.0.5.0/24]",
       {"SmfIPRangeTable:Overlapping IP Pool detected for pool small [10.0.5.0/24]"},
       both,
       {},
       {},
       {Stored("small", "IPV4", "10.0.5.0", "10.0.5.255", 24)}},
      {"touches a stored pool's first address",
       t,
       Pool("new", "IPV4", "10.0.0.0", 16),
       {},
       "Overlapping IP Pool detected for pool odd [10.0.255.255/20]",
       {"SmfIPRangeTable:Overlapping IP Pool detected for pool odd [10.0.255.255/20]"},
       both,
       {},
       {},
       {Stored("odd", "IPV4", "10.0.255.255", "10.1.0.9", 20)}},
      {"touches a stored pool's last address",
       t,
       Pool("new", "IPV4", "10.2.0.0", 16),
       {},
       "Overlapping IP Pool detected for pool odd [10.1.0.9/20]",
       {"SmfIPRangeTable:Overlapping IP Pool detected for pool odd [10.1.0.9/20]"},
       both,
       {},
       {},
       {Stored("odd", "IPV4", "10.1.0.9", "10.2.0.0", 20)}},
      {"adjacent pools pass",
       t,
       Pool("new", "IPV4", "10.46.0.0", 16),
       {},
       "",
       {},
       both,
       {},
       {},
       {poolA, Stored("below", "IPV4", "10.44.0.0", "10.45.255.255", 15, kC)}},
      {"other families and types are not compared",
       t,
       Pool("new", "IPV4", "10.45.1.0", 24),
       {},
       "",
       {},
       both,
       {},
       {},
       {Stored("v6", "IPV6", "::", "ffff:ffff:ffff:ffff::", 48),
        Stored("lower", "ipv4", "10.0.0.0", "10.255.255.255", 16, kC)}},
      {"an ipv4 pool is never compared with a new ipv6 one",
       t,
       Pool("new", "IPV6", "::", 48),
       {},
       "",
       {},
       both,
       {},
       {},
       {poolA}},
      {"ipv6 overlap",
       t,
       Pool("new", "IPV6", "2001:db8:abcd:1200::", 56),
       {},
       "Overlapping IP Pool detected for pool p6 [2001:db8:abcd::/48]",
       {"SmfIPRangeTable:Overlapping IP Pool detected for pool p6 [2001:db8:abcd::/48]"},
       both,
       {},
       {},
       {Stored("p6", "IPV6", "2001:db8:abcd::", "2001:db8:abcd:ffff::", 48)}},
      {"ipv6 adjacent pools pass",
       t,
       Pool("new", "IPV6", "2001:db8:abce::", 48),
       {},
       "",
       {},
       both,
       {},
       {},
       {Stored("p6", "IPV6", "2001:db8:abcd::", "2001:db8:abcd:ffff::", 48)}},
      {"only unreadable stored pools",
       t,
       Pool("new", "IPV4", "10.45.1.0", 24),
       {},
       "",
       {"Json Unmarshall failure while validating new pool config against old pool with value "
        R"({"id":")" +
        kB + R"(","prefix":"16"})"},
       both,
       {},
       {},
       {{"smf_ip_range", R"({"id":")" + kB + R"(","prefix":"16"})"}}},
      {"a stored pool that is no range of its type is skipped",
       t,
       Pool("new", "IPV4", "10.45.1.0", 24),
       {},
       "",
       {"SmfIPRangeTable:stored pool bad has no IPV4 range [10.45.0.0 - ]; it is not compared"},
       both,
       {},
       {},
       {Stored("bad", "IPV4", "10.45.0.0", "", 16), Stored("bad6", "IPV6", "10.0.0.0", "10.0.0.1", 48, kC)}},
      {"a stored ipv6 pool with dotted addresses is skipped",
       t,
       Pool("new", "IPV6", "::", 48),
       {},
       "",
       {"SmfIPRangeTable:stored pool bad6 has no IPV6 range [10.0.0.0 - 10.0.0.1]; it is not compared"},
       both,
       {},
       {},
       {Stored("bad", "IPV4", "10.45.0.0", "", 16), Stored("bad6", "IPV6", "10.0.0.0", "10.0.0.1", 48, kC)}},
      {"a stored pool validated again unchanged",
       t,
       Pool("poolA", "IPV4", "10.45.0.0", 16, "10.45.255.255", kB),
       {},
       "",
       {},
       {Q("smf_ip_range", kIdB, "name", "poolA"), All()},
       Pool("poolA", "IPV4", "10.45.0.0", 16, "10.45.255.255", kB),
       {},
       {poolA}},
      {"nid names the pool replaced; the name query takes the id read",
       t,
       Pool("new", "IPV4", "10.45.1.0", 24),
       kIdB,
       "",
       {},
       both,
       {},
       {R"("id":")" + kB + R"(")"},
       {poolA}},
      {"nid of another pool",
       t,
       Pool("new", "IPV4", "10.45.1.0", 24, "", kB),
       kNid,
       overlapA,
       {"SmfIPRangeTable:" + overlapA},
       {Q("smf_ip_range", kIdB, "name", "new"), All()},
       {},
       {},
       {poolA}},
  };
  for (const auto& c : cases) Run(c);
}

TEST_F(SmfPoolTable, BoundsAgreeWithTheOracle) {
  // A fixed seed makes every run try the same addresses, so a failure can be repeated.
  std::mt19937 rng(20261215);
  MemCfgServer server;
  ScopedCfgServer scoped(&server);
  ::testing::internal::CaptureStdout();
  int runs = 0;
  for (int i = 0; i < 12; ++i) {
    for (bool v6 : {false, true}) {
      std::array<unsigned char, 16> bytes{};
      for (auto& b : bytes) b = static_cast<unsigned char>(rng());
      char text[INET6_ADDRSTRLEN];
      ASSERT_NE(::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text), nullptr);
      // Covers every prefix the table accepts, 16 for each family, which gives 12 * 2 * 16 = 384
      // runs.
      for (int prefix = v6 ? 48 : 16; prefix <= (v6 ? 63 : 31); ++prefix) {
        SCOPED_TRACE(fmt::format("{}/{}", text, prefix));
        auto v = SmfIPRangeTableInstance().ValidateAndUpdateUUID(Pool("p", v6 ? "IPV6" : "IPV4", text, prefix),
                                                                 std::nullopt);
        ASSERT_FALSE(v.err) << v.err.Text();
        auto row = base::ParseJson(v.data);
        ASSERT_TRUE(row.has_value());
        auto [first, last] = OracleBounds(text, prefix, v6);
        // Compares text, not numbers, so the table must also shorten IPv6 addresses the way
        // inet_ntop does.
        EXPECT_EQ((*row)["start_ip"], first);
        EXPECT_EQ((*row)["end_ip"], last);
        ++runs;
      }
    }
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  // Each validation writes one "START IP" line, so the newlines must match the runs; any other
  // output to stdout would break the count.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), runs);
}

TEST_F(SmfPoolTable, StandardOutputAndInfoLines) {
  MemCfgServer server;
  ScopedCfgServer scoped(&server);
  Lines();
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(SmfIPRangeTableInstance().ValidateAndUpdateUUID(Pool("p4", "IPV4", "10.45.1.77", 24), std::nullopt).err);
  ASSERT_FALSE(
      SmfIPRangeTableInstance().ValidateAndUpdateUUID(Pool("p6", "IPV6", "2001:db8:abcd:12::1", 48), std::nullopt).err);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "START IP a2d0100 END IP a2d01ff\nSTART IP 20010db8abcd0000 END IP 20010db8abcdffff\n");
  EXPECT_EQ(Messages("info"),
            (std::vector<std::string>{
                "SmfIPRangeTable:pool p4 from 10.45.1.0 to 10.45.1.255 prefix 24 upf 10.0.0.1:8805",
                "SmfIPRangeTable:pool p6 from 2001:db8:abcd:: to 2001:db8:abcd:ffff:: prefix 48 upf 10.0.0.1:8805"}));
}

TEST_F(SmfPoolTable, NoServerIsAnErrorNotACrash) {
  ASSERT_EQ(CfgServer, nullptr);
  // The row itself is valid, so the error can come only from the missing server. The name query is
  // the first step, and its error is passed on rather than being read as "no such name".
  auto v = SmfIPRangeTableInstance().ValidateAndUpdateUUID(Pool("p", "IPV4", "10.0.0.0", 16), std::nullopt);
  ASSERT_TRUE(v.err);
  EXPECT_EQ(v.err.Text(), "Configuration server is not set");
}

}  // namespace
}  // namespace cfgtables
