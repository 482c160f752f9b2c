/*
 * Drives the exported operations from outside and checks what they did through other means: the
 * output of Ip(), World snapshots, the resolver file and the platform's own calls. The first test
 * instead reads the symbol table of the built library with nm. The others each build a World
 * first, with or without the two adapters, and keep it for the whole test because its indexes and
 * interfaces are what the calls act on. An address is tied to the context its add call returned,
 * so a test that removes one has to keep that number.
 */
#include "netshim/netshim.h"

#include <sys/socket.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/netif/netif.h"
#include "platform/netstate/netstate.h"
#include "platform/process.h"
#include "tools/tunworld/tunworld.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace tunworld;

// Pins the library's public surface. A new export, a lost one or a symbol that leaks out by
// default visibility makes this test fail, so the list below changes together with the header.
TEST(NetshimLibrary, ExportsExactlyTheTwelveNames) {
  auto r = platform::Run("nm", {"-D", "--defined-only", NETSHIM_LIB}, {});
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  std::istringstream in(r->out);
  std::string line;
  while (std::getline(in, line)) {
    // An nm line ends in type letter, space, name. For "0000 T WinInstall" the last space is at 6
    // and the character before it is T, a function in the text section.
    auto sp = line.rfind(' ');
    if (sp != std::string::npos && line[sp - 1] == 'T') names.push_back(line.substr(sp + 1));
  }
  // ElementsAre compares position by position, so the names are sorted to make the result
  // independent of nm's order.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("WinAddIpToAdapter", "WinCheckNetworkAdapterStatus",
                                            "WinGetControlTalvoAdapterIndex", "WinGetNetworkAdapterStatusFromIndex",
                                            "WinGetTalvoAdapterIndex", "WinInstall", "WinRemoveIPFromAdapter",
                                            "WinSetInterfaceMetric", "WinSetMtuForControlAdapter",
                                            "WinSetMtuForDataAdapter", "WinUnInstall", "WinUpdateDnsForAdapter"));
  // Nothing else is defined but the loader's own entries.
  std::istringstream all(r->out);
  // Text symbols were already compared by name above, so T lines pass here, and so do absolute
  // symbols (A). Data, weak or unique symbols, such as a leaked template instance, raise the
  // count.
  int other = 0;
  while (std::getline(all, line)) {
    if (line.find(" T ") == std::string::npos && line.find(" A ") == std::string::npos) other++;
  }
  EXPECT_EQ(other, 0) << r->out;
}

// How often `what` occurs in `text`.
int Count(const std::string& text, const std::string& what) {
  // Steps over each hit by its full length, so overlapping hits count once. `what` must not be
  // empty, or the search would stay at the same place for ever.
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

TEST(Netshim, AddressByContext) {
  World w;
  uint32_t ctx = 0;
  ASSERT_EQ(WinAddIpToAdapter("10.45.3.77", "255.255.255.255", &ctx), 0);
  EXPECT_NE(ctx, 0u);
  EXPECT_THAT(Ip({"-4", "addr", "show", "dev", "talvo2"}), HasSubstr("inet 10.45.3.77/32"));
  // The same address again (as a run that ended without its teardown left
  // it) is taken over: one address, under a new context that removes it.
  uint32_t ctx2 = 0;
  ASSERT_EQ(WinAddIpToAdapter("10.45.3.77", "255.255.255.255", &ctx2), 0);
  EXPECT_NE(ctx2, 0u);
  EXPECT_NE(ctx2, ctx);
  // Counted rather than searched for, because a substring match would also accept the address
  // being listed twice.
  EXPECT_EQ(Count(Ip({"-4", "addr", "show", "dev", "talvo2"}), "inet 10.45.3.77/32"), 1);
  ASSERT_EQ(WinRemoveIPFromAdapter(ctx2), 0);
  EXPECT_THAT(Ip({"-4", "addr", "show", "dev", "talvo2"}), Not(HasSubstr("10.45.3.77")));
  EXPECT_NE(WinRemoveIPFromAdapter(ctx2), 0);  // gone: unknown context
}

// Each refused call must leave the system as it was, so one snapshot taken at the start is
// compared after all of them.
TEST(Netshim, RefusalsChangeNothing) {
  World w;
  std::string before = World::Snapshot();
  struct Case {
    const char* addr;
    const char* mask;
  };
  const Case cases[] = {
      {"2001:db8::1", "255.255.255.255"}, {"10.45.3", "255.255.255.0"}, {"10.45.3.77", "255.0.255.0"},
      {"10.45.3.77", "255.255.255.1"},    {"10.45.3.77", "ffff::"},     {"", "255.255.255.0"},
      {"10.45.3.77 ", "255.255.255.0"},   {"10.45.3.77", "not a mask"},
  };
  for (const auto& c : cases) {
    // Starts at 5 so that a failing call that still writes the context, even with 0, is noticed.
    uint32_t ctx = 5;
    EXPECT_NE(WinAddIpToAdapter(c.addr, c.mask, &ctx), 0) << c.addr << " " << c.mask;
    EXPECT_EQ(ctx, 5u);
  }
  EXPECT_NE(WinAddIpToAdapter(nullptr, "255.255.255.0", nullptr), 0);
  EXPECT_NE(WinRemoveIPFromAdapter(424242), 0);
  // An empty last entry, an empty first entry, three servers, a wrong separator, a host name and a
  // trailing space. One or two addresses split by a single comma are accepted in the DNS test
  // below.
  for (const char* dns : {"10.45.0.2,", ",10.45.0.2", "10.45.0.2,10.45.0.3,10.45.0.4", "10.45.0.2;10.45.0.3",
                          "name.example", "10.45.0.2 "}) {
    EXPECT_NE(WinUpdateDnsForAdapter("", dns), 0) << dns;
  }
  EXPECT_NE(WinUpdateDnsForAdapter("eth9", "10.45.0.2"), 0);
  EXPECT_EQ(World::Snapshot(), before);
  EXPECT_EQ(ReadFile(ResolvConf()), kResolvOriginal);
}

// With neither adapter present, the operations must fail without touching the system. The index
// variable starts at 77 to show that a failed lookup leaves the caller's value alone.
TEST(Netshim, MissingAdapters) {
  World w({.adapters = false});
  std::string before = World::Snapshot();
  uint32_t ctx = 0, index = 77;
  EXPECT_NE(WinAddIpToAdapter("10.45.3.77", "255.255.255.255", &ctx), 0);
  EXPECT_NE(WinSetMtuForControlAdapter(1252), 0);
  EXPECT_NE(WinSetMtuForDataAdapter(1400), 0);
  EXPECT_NE(WinGetTalvoAdapterIndex(&index), 0);
  EXPECT_NE(WinGetControlTalvoAdapterIndex(&index), 0);
  EXPECT_EQ(index, 77u);
  EXPECT_NE(WinSetInterfaceMetric(999999, 1), 0);
  EXPECT_NE(WinUpdateDnsForAdapter("", "10.45.0.2"), 0);
  EXPECT_EQ(World::Snapshot(), before);
  EXPECT_EQ(ReadFile(ResolvConf()), kResolvOriginal);
}

TEST(Netshim, MtuIndexesAndMetric) {
  World w;
  ASSERT_EQ(WinSetMtuForControlAdapter(1252), 0);
  ASSERT_EQ(WinSetMtuForDataAdapter(1400), 0);
  EXPECT_THAT(Ip({"link", "show", "talvo1"}), HasSubstr("mtu 1252"));
  EXPECT_THAT(Ip({"link", "show", "talvo2"}), HasSubstr("mtu 1400"));
  uint32_t data = 0, ctl = 0;
  ASSERT_EQ(WinGetTalvoAdapterIndex(&data), 0);
  ASSERT_EQ(WinGetControlTalvoAdapterIndex(&ctl), 0);
  EXPECT_EQ(data, w.data_index);
  EXPECT_EQ(ctl, w.ctl_index);

  // Metric 1: the interface's routes follow (route metric + interface metric).
  uint32_t ctx = 0;
  ASSERT_EQ(WinAddIpToAdapter("10.45.3.77", "255.255.255.255", &ctx), 0);
  platform::netif::Route r;
  r.destination = *platform::netif::IpAddress::Parse("198.51.100.0");
  r.prefix = 24;
  r.index = data;
  r.metric = 20;
  ASSERT_EQ(platform::netif::CreateRoute(r), 0u);
  // The route exists before the interface metric is set, so this checks that existing routes are
  // updated too. With route metric 20 and interface metric 1, the listing below must show 21.
  ASSERT_EQ(WinSetInterfaceMetric(data, 1), 0);
  uint32_t metric = 0;
  ASSERT_EQ(platform::netif::GetInterfaceMetric(AF_INET, data, &metric), 0u);
  EXPECT_EQ(metric, 1u);
  EXPECT_THAT(Ip({"route", "show", "198.51.100.0/24"}), HasSubstr("metric 21"));
}

TEST(Netshim, DnsOfTheDataAdapter) {
  World w;
  ASSERT_EQ(WinUpdateDnsForAdapter("", "10.45.0.2,10.45.0.3"), 0);
  std::string text = ReadFile(ResolvConf());
  auto a = text.find("nameserver 10.45.0.2\n");
  auto b = text.find("nameserver 10.45.0.3\n");
  // Searches for the original file as one piece, which proves that its text is kept whole and not
  // merely in part.
  auto orig = text.find(kResolvOriginal);
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  ASSERT_NE(orig, std::string::npos) << text;
  // Order matters because the resolver tries name servers from the top: the first given server,
  // then the second, then those of the original file.
  EXPECT_LT(a, b);
  EXPECT_LT(b, orig);
  // A second update replaces the earlier servers instead of adding to them.
  ASSERT_EQ(WinUpdateDnsForAdapter("", "10.45.0.9"), 0);
  text = ReadFile(ResolvConf());
  EXPECT_THAT(text, HasSubstr("nameserver 10.45.0.9\n"));
  EXPECT_THAT(text, Not(HasSubstr("10.45.0.2")));
  // An empty list takes the servers out again and must give back the original file byte for byte.
  ASSERT_EQ(WinUpdateDnsForAdapter("", ""), 0);
  EXPECT_EQ(ReadFile(ResolvConf()), kResolvOriginal);
}

TEST(Netshim, Status) {
  World w;
  uint32_t ctx = 0;
  ASSERT_EQ(WinAddIpToAdapter("10.45.3.77", "255.255.255.255", &ctx), 0);
  // An address alone does not count as internet access; the data adapter has no default route yet.
  EXPECT_EQ(WinCheckNetworkAdapterStatus(w.data_index), 9);
  EXPECT_EQ(WinGetNetworkAdapterStatusFromIndex(w.phy_index), 8);
  Ip({"route", "add", "default", "dev", "talvo2", "metric", "5"});
  EXPECT_EQ(WinCheckNetworkAdapterStatus(w.data_index), 8);
  // Identifying takes precedence: the default route is still in place, yet the answer changes from
  // 8 to 7.
  platform::netstate::SetIdentifying(w.data_index, true);
  EXPECT_EQ(WinCheckNetworkAdapterStatus(w.data_index), 7);
  platform::netstate::SetIdentifying(w.data_index, false);
  Ip({"route", "del", "default", "dev", "talvo2"});
  EXPECT_EQ(WinCheckNetworkAdapterStatus(w.data_index), 9);
  // An unknown index reads as no internet access, since the status operations have no failure code
  // of their own.
  EXPECT_EQ(WinGetNetworkAdapterStatusFromIndex(999999), 9);
}

// Four threads make 20 rounds each. Failures are counted in an atomic and asserted once after the
// join, so a bad round does not stop the others.
TEST(Netshim, ConcurrentCalls) {
  World w;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // rest is captured by reference, which holds since all threads are joined before those
    // variables go away.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        uint32_t ctx = 0, idx = 0;
        std::string addr = fmt::format("10.46.{}.{}", t, i + 1);
        if (WinAddIpToAdapter(addr.c_str(), "255.255.255.255", &ctx) != 0) failures++;
        if (WinGetTalvoAdapterIndex(&idx) != 0 || idx != w.data_index) failures++;
        // The threads set different values from 1300 to 1303 and the last one wins, so only the
        // return code can be checked.
        if (WinSetMtuForDataAdapter(1300 + t) != 0) failures++;
        // Odd threads set a server and even ones clear it. What remains at the end depends on
        // timing, hence the clearing call before the file is compared.
        if (WinUpdateDnsForAdapter("", t % 2 ? "10.45.0.2" : "") != 0) failures++;
        if (WinRemoveIPFromAdapter(ctx) != 0) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_THAT(Ip({"-4", "addr", "show", "dev", "talvo2"}), Not(HasSubstr("10.46.")));
  ASSERT_EQ(WinUpdateDnsForAdapter("", ""), 0);
  EXPECT_EQ(ReadFile(ResolvConf()), kResolvOriginal);
}

// Begins without adapters, so the lookups can succeed only because WinInstall made both, and the
// differing indexes show that they are two separate interfaces.
TEST(Netshim, InstallAndUninstall) {
  World w({.adapters = false});
  ASSERT_EQ(WinInstall(0), 0);
  uint32_t data = 0, ctl = 0;
  EXPECT_EQ(WinGetTalvoAdapterIndex(&data), 0);
  EXPECT_EQ(WinGetControlTalvoAdapterIndex(&ctl), 0);
  EXPECT_NE(data, ctl);
  EXPECT_EQ(WinUnInstall(), 0);
  EXPECT_NE(WinGetTalvoAdapterIndex(&data), 0);
}

}  // namespace
