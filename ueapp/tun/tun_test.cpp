#include "ueapp/tun/tun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/eventually.h"
#include "common/utils/logger/log.h"
#include "platform/env.h"
#include "platform/netif/netif.h"
#include "platform/netstate/netstate.h"
#include "platform/process.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/tunworld/tunworld.h"
#include "ueapp/common/acl.h"
#include "ueapp/tun/binding.h"
#include "ueapp/tun/gateway.h"
#include "ueapp/tun/hostops.h"
#include "ueapp/tun/routes.h"

namespace tun {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace tunworld;
namespace fs = std::filesystem;

// The inner-address datagram's receiver on 127.0.0.1 of the namespace.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6030);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~UdpSink() { ::close(fd_); }
  // The datagrams waiting now.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 100) == 1) {
      char buf[2048];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<logger::MemoryOutput>();
    old_out_ = logger::SetOutput(logs_);
    common::TunMTU.Set(1400);
    common::PreparePrivarteIpList();
    auto* acl = common::GetAccessControlInstance();
    acl->HardDelIPs(true, acl->GetIPs(true));
    acl->HardDelIPs(false, acl->GetIPs(false));
    acl->WithSia(false).WithSpa(false).WithVpnConnected(false).WithoutAclHandler();
    (void)acl->Error();
  }
  void TearDown() override {
    logger::SetOutput(old_out_);
    if (auto t = CurrentTalVPN()) {
      t->CloseCheckInternetStatus();
      t->UnSetTalVpn();
    }
    common::GetAccessControlInstance()->WithoutAclHandler();
    PublicResolverAddress.Set("");
  }
  std::vector<std::string> Msgs() {
    std::vector<std::string> out;
    for (auto& l : logs_->Lines()) {
      auto p = l.find("msg=\"");
      out.push_back(p == std::string::npos ? l : l.substr(p + 5));
    }
    return out;
  }
  bool Logged(const std::string& has) {
    for (auto& m : Msgs()) {
      if (m.find(has) != std::string::npos) return true;
    }
    return false;
  }
  // Number of log lines holding `has`.
  std::size_t Count(const std::string& has) {
    std::size_t n = 0;
    for (auto& m : Msgs()) n += m.find(has) != std::string::npos;
    return n;
  }
  // Position of the first log line holding `has` (-1: none).
  int LogPos(const std::string& has) {
    auto m = Msgs();
    for (size_t i = 0; i < m.size(); i++) {
      if (m[i].find(has) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  std::shared_ptr<TalVPN> Tunnel(const std::string& edge = "203.0.113.5", const std::string& inner = "10.45.3.77",
                                 std::vector<std::string> dns = {"10.45.0.2", "10.45.0.3"}) {
    auto t = NewTalVPN("192.168.124.7", "192.168.125.100", inner, edge);
    t->SetDNS(std::move(dns));
    t->SetTalVPN();
    return t;
  }

  std::shared_ptr<logger::MemoryOutput> logs_;
  std::shared_ptr<logger::Output> old_out_;
};

// ---- binding ----

TEST(Binding, UnpackRouteReadsLittleEndianAndDropsZeroBytes) {
  ROUTE_EVENT r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.NetworkDestination, "0.0.0.0");
  std::strcpy(r.Gateway, "192.0.2.254");
  uint8_t* raw = reinterpret_cast<uint8_t*>(&r);
  const uint8_t prefix[4] = {24, 0, 0, 0}, index[4] = {0x07, 0x01, 0, 0}, metric[4] = {0xff, 0xff, 0xff, 0xff};
  std::memcpy(raw + 1024, prefix, 4);
  std::memcpy(raw + 2052, index, 4);
  std::memcpy(raw + 2056, metric, 4);
  SvcRouteEvent s;
  s.UnpackRoute(&r);
  EXPECT_STREQ(s.NetworkDestination, "0.0.0.0");
  EXPECT_EQ(s.PrefixLength, 24u);
  EXPECT_EQ(s.GatewayText(), "192.0.2.254");
  EXPECT_EQ(s.IfIndex, 0x107u);
  EXPECT_EQ(s.RouteMetric, 0xffffffffu);
  // Bytes after a zero byte are kept, only the zero bytes go.
  r.Gateway[20] = '9';
  s.UnpackRoute(&r);
  EXPECT_EQ(s.GatewayText(), "192.0.2.2549");
}

TEST(Binding, GetGateWay) {
  struct Case {
    const char* cidr;
    const char* want;  // nullptr: error
  };
  const Case cases[] = {
      {"10.45.3.77/24", "10.45.3.1"},
      {"10.45.3.0/24", "10.45.3.1"},
      {"192.0.2.255/24", "192.0.2.1"},
      {"10.0.0.0/8", "10.0.0.1"},
      {"10.45.3.77", nullptr},
      {"", nullptr},
      {"/24", nullptr},
      {"2001:db8::5/64", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto g = GetGateWay(c.cidr);
    if (c.want) {
      ASSERT_TRUE(g) << c.cidr;
      EXPECT_EQ(*g, c.want);
    } else {
      EXPECT_FALSE(g) << c.cidr;
    }
  }
}

TEST(Binding, ClassMask) {
  EXPECT_EQ(ClassMask("10.45.3.77"), "255.0.0.0");
  EXPECT_EQ(ClassMask("127.0.0.1"), "255.0.0.0");
  EXPECT_EQ(ClassMask("128.1.1.1"), "255.255.0.0");
  EXPECT_EQ(ClassMask("191.1.1.1"), "255.255.0.0");
  EXPECT_EQ(ClassMask("192.0.2.1"), "255.255.255.0");
}

TEST_F(TunTest, LibraryQueries) {
  World w({.default_route = false});
  auto g = GetAdapterGatewayFromIndex(w.phy_index);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "Error GetActiveGatewayForIndex err = 10");
  Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "phy0"});
  g = GetAdapterGatewayFromIndex(w.phy_index);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, "192.0.2.254");

  EXPECT_EQ(GetAdapterName(w.data_index), "talvo2");
  EXPECT_EQ(GetAdapterName(999999), "");
  EXPECT_TRUE(Logged("Failed to GetAdapterFriendlyName !!"));
  EXPECT_EQ(GetDataAdaptorIndex(), w.data_index);
  EXPECT_EQ(GetCtlAdaptorIndex(), w.ctl_index);
  EXPECT_TRUE(Logged("getWindAdaptorIndex Success , Index = "));
  EXPECT_TRUE(SetTalvoAdapterMetric(w.data_index, 1));
  EXPECT_FALSE(SetTalvoAdapterMetric(999999, 1));
}

TEST_F(TunTest, IndexesAreZeroWithoutAdapters) {
  World w({.adapters = false});
  EXPECT_EQ(GetDataAdaptorIndex(), 0u);
  EXPECT_EQ(GetCtlAdaptorIndex(), 0u);
  auto s = DeleteDefaultDataAdaptorRoute();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("Error WinGetDataAdapterIndex err = "));
}

// ---- Configure ----

TEST_F(TunTest, ConfigureFullTunnel) {
  World w;
  UdpSink sink;
  std::string before = World::Snapshot();
  auto t = Tunnel();
  ASSERT_TRUE(t->Configure([](const std::string&) {})) << fmt::format("{}", fmt::join(Msgs(), "\n"));

  EXPECT_THAT(Ip({"link", "show", "talvo1"}), HasSubstr("mtu 1252"));
  EXPECT_THAT(Ip({"link", "show", "talvo2"}), HasSubstr("mtu 1400"));
  EXPECT_THAT(Ip({"-4", "addr", "show", "dev", "talvo2"}), HasSubstr("inet 10.45.3.77/32"));
  std::string routes = Ip({"-4", "route"});
  EXPECT_THAT(routes, HasSubstr("203.0.113.5 via 192.0.2.254 dev phy0"));
  // The full tunnel's default route: its two halves, which win over the
  // physical default route whatever its priority.
  EXPECT_THAT(routes, HasSubstr("0.0.0.0/1 via 10.45.3.1 dev talvo2 proto 157 metric 2 onlink"));
  EXPECT_THAT(routes, HasSubstr("128.0.0.0/1 via 10.45.3.1 dev talvo2 proto 157 metric 2 onlink"));
  EXPECT_THAT(routes, HasSubstr("10.45.0.2 via 10.45.3.1 dev talvo2 proto 157 metric 2 onlink"));
  EXPECT_THAT(routes, HasSubstr("10.45.0.3 via 10.45.3.1 dev talvo2 proto 157 metric 2 onlink"));
  EXPECT_THAT(Ip({"-6", "route"}), HasSubstr("default dev talvo2"));
  EXPECT_THAT(routes, Not(HasSubstr("10.0.0.0/8")));  // SIA off: no private networks

  std::string resolv = ReadFile(ResolvConf());
  EXPECT_THAT(resolv, HasSubstr("nameserver 10.45.0.2\nnameserver 10.45.0.3\n"));
  EXPECT_THAT(sink.Take(), ::testing::ElementsAre("10.45.3.77"));
  EXPECT_TRUE(Logged("Failed to NetSh set address = ["));
  EXPECT_EQ(IpQuiet({"neigh", "show", "dev", "talvo2"}), "");
  EXPECT_EQ(t->smfGwIp, "10.45.3.1");
  EXPECT_EQ(t->dataAdpIndex, w.data_index);
  EXPECT_EQ(t->ctlAdpIndex, w.ctl_index);
  EXPECT_EQ(t->Gateway(), std::make_pair(std::string("192.0.2.254"), uint64_t{w.phy_index}));
  EXPECT_EQ(GetTEAddr(), "203.0.113.5");
  EXPECT_EQ(common::TalEdgeAddress.Get(), "203.0.113.5");

  // The log lines in step order.
  std::vector<std::string> order = {
      "GetSystemsActiveGatewayIp::GatewayIP = 192.0.2.254",
      "Current Default Gw = 192.0.2.254,DefaultAdapterIndex = ",
      "SetTEAddr: current[",
      "Setting MTU SetMtuForControlAdapter 1252 ",
      "Setting MTU setMtuWinDataAdaptor 1400 ",
      "SiaEnabled = false , SpaEnabled = false, not setting  DNS and on default gw adapater",
      "Failed to NetSh set address = [",
      "Success!! Add Default IPV6 WinAddRemoveRoute ",
      "defGateWayIp= {192.0.2.254}, smfGwIp = {10.45.3.1}",
      "Success!! Add Default IPV4 WinAddRemoveRoute ",
      "IncludeList Is empty, Adding dns route to tun interface",
      "AclHandler: true",
      "AllowdListisEmpty = true, Adding Default Route = [0.0.0.0/0]",
      "SendToIke",
      "Sending smfIp [10.45.3.77], buffer [10.45.3.77]",
  };
  int last = -1;
  for (const auto& line : order) {
    int pos = LogPos(line);
    EXPECT_GT(pos, last) << line;
    last = std::max(last, pos);
  }

  // Start and Stop change nothing; the teardown restores the table.
  std::string up = World::Snapshot();
  t->Start();
  t->Stop();
  EXPECT_EQ(World::Snapshot(), up);
  EXPECT_TRUE(Logged("Stopping TalWindows Adaptor VPN"));
  EXPECT_TRUE(t->RemoveRoutesSet2());
  EXPECT_EQ(World::Snapshot(), before);
  EXPECT_EQ(ReadFile(ResolvConf()), kResolvOriginal);
}

TEST_F(TunTest, ConfigureWithoutPhysicalGateway) {
  World w({.default_route = false});
  fs::path dir = fs::path(TempDir()) / "pki-nogw";
  auto pki = fakecloud::TestPki::Make(dir.string());
  fakecloud::FakeCloud cloud(pki);
  cloud.Start();
  common::TalClServer.Set(cloud.HostUrl(""));
  common::TalClClientCACertPath.Set(pki.ca_file);
  common::UserInfo u;
  u.Supi = "imsi-001010000000001";
  common::Info.Set(u);
  std::string before = World::Snapshot();
  auto t = Tunnel();
  auto s = t->Configure([](const std::string&) {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "GetSystemsActiveGatewayIp::FAILED: Could not find Active interface");
  EXPECT_EQ(World::Snapshot(), before);
  ASSERT_TRUE(cloud.WaitForRequests("/diag/event", 2));
  std::vector<std::string> bodies;
  for (auto& r : cloud.Requests("/diag/event")) bodies.push_back(r.body);
  EXPECT_THAT(bodies, ::testing::UnorderedElementsAre(HasSubstr("Failed to get systems active gateWay"),
                                                      HasSubstr("Failed to Active gateWay for system")));
  common::Info.Set({});
  common::TalClServer.Set(common::kDefaultTalClServer);
  common::TalClClientCACertPath.Set("");
}

TEST_F(TunTest, ConfigureEdgeCases) {
  World w;
  {
    // A private edge gets no pin; Configure goes on.
    UdpSink sink;
    auto t = Tunnel("192.168.124.100");
    ASSERT_TRUE(t->Configure(nullptr));
    EXPECT_TRUE(Logged("Taledge Address [192.168.124.100] is Private Ip, not adding route for it."));
    EXPECT_THAT(Ip({"-4", "route"}), Not(HasSubstr("192.168.124.100")));
    EXPECT_EQ(sink.Take().size(), 1u);
    EXPECT_TRUE(t->RemoveRoutesSet2());
    // Nothing of the tunnel stays, although no pin was made to undo.
    EXPECT_THAT(World::Snapshot(), Not(HasSubstr("talvo2")));
  }
  std::string before = World::Snapshot();
  {
    // An edge text that is no address stops before anything changes.
    auto t = Tunnel("");
    auto s = t->Configure(nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "TalEdge address [] is not an IP address");
    EXPECT_EQ(World::Snapshot(), before);
  }
  {
    // An IPv6 inner address is refused at step 5.
    auto t = Tunnel("203.0.113.5", "2001:db8::77");
    auto s = t->Configure(nullptr);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), HasSubstr("Error set AddIpToAdaptor err = "));
    EXPECT_TRUE(t->RemoveRoutesSet2());
    EXPECT_EQ(World::Snapshot(), before);
  }
  {
    // Three DNS addresses: the first two become the servers, all three get
    // host routes; the public resolver address gets none.
    UdpSink sink;
    PublicResolverAddress.Set("10.45.0.4");
    auto t = Tunnel("203.0.113.5", "10.45.3.77", {"10.45.0.2", "10.45.0.3", "10.45.0.5", "10.45.0.4"});
    ASSERT_TRUE(t->Configure(nullptr));
    std::string routes = Ip({"-4", "route"});
    EXPECT_THAT(routes, HasSubstr("10.45.0.2 via 10.45.3.1"));
    EXPECT_THAT(routes, HasSubstr("10.45.0.3 via 10.45.3.1"));
    EXPECT_THAT(routes, HasSubstr("10.45.0.5 via 10.45.3.1"));
    EXPECT_THAT(routes, Not(HasSubstr("10.45.0.4")));
    std::string resolv = ReadFile(ResolvConf());
    EXPECT_THAT(resolv, HasSubstr("nameserver 10.45.0.2\nnameserver 10.45.0.3\n"));
    EXPECT_THAT(resolv, Not(HasSubstr("10.45.0.5")));
    EXPECT_TRUE(t->RemoveRoutesSet2());
    EXPECT_EQ(World::Snapshot(), before);
  }
  {
    // No DNS servers: step 13 is skipped with its log line.
    UdpSink sink;
    auto t = Tunnel("203.0.113.5", "10.45.3.77", {});
    ASSERT_TRUE(t->Configure(nullptr));
    EXPECT_TRUE(Logged("the network gave no DNS servers"));
    EXPECT_EQ(ReadFile(ResolvConf()), kResolvOriginal);
    EXPECT_TRUE(t->RemoveRoutesSet2());
    EXPECT_EQ(World::Snapshot(), before);
  }
}

TEST_F(TunTest, CurrentTunnelAndMtuSetter) {
  World w;
  auto a = NewTalVPN("", "", "10.45.3.77", "203.0.113.5");
  EXPECT_EQ(CurrentTalVPN(), a);
  auto b = NewTalVPN("", "", "10.45.3.78", "203.0.113.5");
  EXPECT_EQ(CurrentTalVPN(), b);  // the second replaces the first
  SetTalVPN(nullptr);
  EXPECT_EQ(CurrentTalVPN(), b);
  a->SetTalVPN();
  EXPECT_EQ(CurrentTalVPN(), a);
  // The handler is the second tunnel's: with it gone, "client already disconnected".
  b.reset();
  auto s = common::GetAccessControlInstance()->Do(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "client already disconnected");
  a->UnSetTalVpn();
  EXPECT_EQ(CurrentTalVPN(), nullptr);

  EXPECT_TRUE(common::SetMtu("x", 1300));
  EXPECT_THAT(Ip({"link", "show", "talvo2"}), HasSubstr("mtu 1300"));
}

TEST_F(TunTest, CleanupRemovesTheAddress) {
  World w;
  UdpSink sink;
  auto t = Tunnel();
  ASSERT_TRUE(t->Configure(nullptr));
  cleanup(*t);
  EXPECT_THAT(Ip({"-4", "addr", "show", "dev", "talvo2"}), Not(HasSubstr("10.45.3.77")));
  EXPECT_TRUE(Logged("Ip unset to Win Adaptor"));
  cleanup(*t);  // a second time only logs
  EXPECT_TRUE(Logged("Failed to remove ip from adaptor = "));
  EXPECT_TRUE(t->RemoveRoutesSet2());
}

// The gateway fields are written under the tunnel's lock while other tasks
// read them.
TEST_F(TunTest, ConcurrentDnsAndGatewayReads) {
  World w;
  UdpSink sink;
  auto t = Tunnel();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto [gw, idx] = t->Gateway();
      (void)gw;
      (void)idx;
      (void)t->DnsList();
    }
  });
  std::thread writer([&] {
    for (int i = 0; i < 50; i++) t->SetDNS({"10.45.0.2", fmt::format("10.45.0.{}", i + 10)});
  });
  t->SetDNS({"10.45.0.2"});
  EXPECT_TRUE(t->Configure(nullptr));
  writer.join();
  done = true;
  reader.join();
  EXPECT_TRUE(t->RemoveRoutesSet2());
}

}  // namespace
}  // namespace tun

namespace tun {
namespace {

// ---- routes of the access lists ----

class RoutesTest : public TunTest {
 protected:
  void SetUp() override {
    TunTest::SetUp();
    world_ = std::make_unique<World>();
    sink_ = std::make_unique<UdpSink>();
  }
  void TearDown() override {
    auto* acl = common::GetAccessControlInstance();
    acl->WithVpnConnected(false);
    sink_.reset();
    world_.reset();
    TunTest::TearDown();
  }
  std::unique_ptr<World> world_;
  std::unique_ptr<UdpSink> sink_;
};

// The user's own routes with the destinations, gateway and interface of
// routes the service deletes: a private network through the LAN gateway, a
// host route to a DNS address and a Deny entry's network on the veth.
const char* const kUserRoutes[] = {"10.0.0.0/8", "10.45.0.3", "198.18.0.0/15"};

void AddUserRoutes() {
  for (const char* d : kUserRoutes) Ip({"route", "add", d, "via", "192.0.2.254", "dev", "phy0"});
}

void ExpectUserRoutes(const std::string& when) {
  std::string routes = Ip({"-4", "route"});
  for (const char* d : kUserRoutes)
    EXPECT_THAT(routes, HasSubstr(fmt::format("{} via 192.0.2.254 dev phy0 \n", d))) << when << ": " << d;
}

TEST_F(RoutesTest, SplitTunnelAllowAndDeny) {
  // The user's own routes stay through everything.
  Ip({"route", "add", "198.51.100.0/24", "via", "192.0.2.254", "dev", "phy0"});
  AddUserRoutes();
  std::string before = World::Snapshot();
  auto* acl = common::GetAccessControlInstance();
  auto t = Tunnel();
  ASSERT_TRUE(t->Configure(nullptr));  // SIA off: deletes the private networks through the gateway
  ExpectUserRoutes("Configure");
  acl->WithVpnConnected(true);

  acl->WithIP(true, "", {"10.1.2.3", "10.1.2.0/24", "10.1.2.3/24", "2001:db8::1"});
  EXPECT_TRUE(acl->Error());
  std::string routes = Ip({"-4", "route"});
  EXPECT_THAT(routes, HasSubstr("10.1.2.3 via 10.45.3.1 dev talvo2 proto 157 metric 4294967295 onlink"));
  EXPECT_THAT(routes, HasSubstr("10.1.2.0/24 via 10.45.3.1 dev talvo2 proto 157 metric 4294967295 onlink"));
  EXPECT_THAT(routes, Not(HasSubstr("0.0.0.0/1 via 10.45.3.1")));
  EXPECT_THAT(Ip({"-6", "route"}), Not(HasSubstr("2001:db8::1")));

  acl->WithIP(false, "", {"203.0.113.77", "198.18.0.0/15"});
  routes = Ip({"-4", "route"});
  EXPECT_THAT(routes, HasSubstr("203.0.113.77 via 192.0.2.254 dev phy0"));
  EXPECT_THAT(routes, HasSubstr("198.18.0.0/15 via 192.0.2.254 dev phy0"));

  // A soft delete removes exactly that entry's route.
  acl->SoftDelIPs(true, {"10.1.2.3"});
  routes = Ip({"-4", "route"});
  EXPECT_THAT(routes, Not(HasSubstr("10.1.2.3 via")));
  EXPECT_THAT(routes, HasSubstr("10.1.2.0/24 via 10.45.3.1"));
  EXPECT_TRUE(Logged("Remove Route Cmd ==> route delete 10.1.2.3 if "));
  acl->HardDelIPs(false, {"198.18.0.0/15"});
  EXPECT_THAT(Ip({"-4", "route"}), Not(HasSubstr("198.18.0.0/15 via 192.0.2.254 dev phy0 proto 157")));
  ExpectUserRoutes("list changes");
  acl->WithIP(false, "", {"198.18.0.0/15"});

  // Emptying the Allow list brings the default route back.
  acl->HardDelIPs(true, acl->GetIPs(true));
  routes = Ip({"-4", "route"});
  EXPECT_THAT(routes, HasSubstr("0.0.0.0/1 via 10.45.3.1 dev talvo2"));
  EXPECT_THAT(routes, HasSubstr("128.0.0.0/1 via 10.45.3.1 dev talvo2"));
  EXPECT_THAT(routes, Not(HasSubstr("10.1.2.0/24")));
  EXPECT_THAT(routes, HasSubstr("203.0.113.77 via 192.0.2.254 dev phy0"));  // Deny stays with Allow empty

  // Only a domain in Allow: the default route goes, nothing is added.
  {
    auto g = acl->Lock();
    (*acl->Allow.Domain)["example.test"] = {};
  }
  ASSERT_TRUE(acl->Do(true));
  EXPECT_THAT(Ip({"-4", "route"}), Not(HasSubstr("/1 via 10.45.3.1")));
  EXPECT_TRUE(Logged("Domain[example.test] ACL Handling not yet implemented"));
  {
    auto g = acl->Lock();
    acl->Allow.Domain->clear();
  }

  EXPECT_TRUE(t->RemoveRoutesSet2());
  acl->WithVpnConnected(false);
  acl->HardDelIPs(false, acl->GetIPs(false));
  ExpectUserRoutes("teardown");
  EXPECT_EQ(World::Snapshot(), before);
}

TEST_F(RoutesTest, PrivateNetworksWithSiaOnly) {
  std::string before = World::Snapshot();
  auto* acl = common::GetAccessControlInstance();
  acl->WithSia(true).WithSpa(false);
  auto t = Tunnel();
  ASSERT_TRUE(t->Configure(nullptr));
  std::string routes = Ip({"-4", "route"});
  EXPECT_THAT(routes, HasSubstr("10.0.0.0/8 via 192.0.2.254 dev phy0"));
  EXPECT_THAT(routes, HasSubstr("172.16.0.0/12 via 192.0.2.254 dev phy0"));
  EXPECT_THAT(routes, HasSubstr("192.168.0.0/16 via 192.0.2.254 dev phy0"));
  EXPECT_TRUE(t->RemoveRoutesSet2());
  EXPECT_EQ(World::Snapshot(), before);

  acl->WithSpa(true);
  auto t2 = Tunnel();
  ASSERT_TRUE(t2->Configure(nullptr));
  EXPECT_THAT(Ip({"-4", "route"}), Not(HasSubstr("172.16.0.0/12")));
  EXPECT_TRUE(t2->RemoveRoutesSet2());
  EXPECT_EQ(World::Snapshot(), before);
}

TEST_F(RoutesTest, CleanupRouteOnTheClock) {
  AddUserRoutes();
  auto t = Tunnel();
  ASSERT_TRUE(t->Configure(nullptr));
  // An Allow route to the inner address's class network stays: it has a gateway.
  auto* acl = common::GetAccessControlInstance();
  acl->WithVpnConnected(true).WithIP(true, "", {"10.0.0.0/8"});
  // The user's on-link class network on the data adapter and multicast route
  // on the control adapter stay; the service's own multicast route goes.
  Ip({"route", "add", "10.0.0.0/8", "dev", "talvo2", "metric", "50"});
  Ip({"route", "add", "224.0.0.0/4", "dev", "talvo1", "metric", "5"});
  Ip({"route", "add", "224.0.0.0/4", "dev", "talvo1", "proto", "157"});
  auto clock = std::make_shared<base::ManualClock>();
  base::SetClock(clock);
  std::thread task([&] { t->CleanupRoute("10.45.3.77"); });
  ASSERT_TRUE(clock->WaitForPending(1));
  clock->Advance(15 * base::Second);
  ASSERT_TRUE(clock->WaitForPending(1));
  EXPECT_TRUE(Logged("route delete  : cmd.Run()"));
  EXPECT_THAT(Ip({"-4", "route"}), HasSubstr("224.0.0.0/4 dev talvo1 proto 157"));
  clock->Advance(base::Second);
  task.join();
  base::SetClock(nullptr);
  EXPECT_TRUE(Logged("route delete 1 successfully"));
  std::string routes = Ip({"-4", "route"});
  EXPECT_THAT(routes, Not(HasSubstr("224.0.0.0/4 dev talvo1 proto 157")));
  EXPECT_THAT(routes, HasSubstr("224.0.0.0/4 dev talvo1 scope link metric 5"));
  EXPECT_THAT(routes, HasSubstr("10.0.0.0/8 dev talvo2 scope link metric 50"));
  EXPECT_THAT(routes, HasSubstr("10.0.0.0/8 via 10.45.3.1 dev talvo2"));
  ExpectUserRoutes("CleanupRoute");
  acl->HardDelIPs(true, {"10.0.0.0/8"});
  acl->WithVpnConnected(false);
  EXPECT_TRUE(t->RemoveRoutesSet2());
  ExpectUserRoutes("teardown");
}

TEST_F(RoutesTest, DeleteDefaultDataAdaptorRoute) {
  // Nothing to delete is a success.
  EXPECT_TRUE(DeleteDefaultDataAdaptorRoute());
  uint32_t ctx = 0;
  ASSERT_EQ(WinAddIpToAdapter("10.45.3.77", "255.255.255.255", &ctx), 0);
  // The service's default route on the data adapter goes; the user's stays.
  Ip({"route", "add", "default", "dev", "talvo2", "metric", "7"});
  Ip({"route", "add", "default", "dev", "talvo2", "metric", "8", "proto", "157"});
  EXPECT_TRUE(DeleteDefaultDataAdaptorRoute());
  EXPECT_THAT(Ip({"-4", "route"}), Not(HasSubstr("proto 157")));
  EXPECT_THAT(Ip({"-4", "route"}), HasSubstr("default dev talvo2 scope link metric 7"));
  EXPECT_TRUE(DeleteDefaultDataAdaptorRoute());  // nothing of the service's left: still a success
  EXPECT_TRUE(Logged("The route deletion failed: Element not found."));
  EXPECT_THAT(Ip({"-4", "route"}), HasSubstr("default via 192.0.2.254 dev phy0"));
  EXPECT_TRUE(Logged("Remove Route Cmd ==> route delete 0.0.0.0 if "));
  EXPECT_EQ(WinRemoveIPFromAdapter(ctx), 0);
}

TEST(RouteCommands, Destinations) {
  auto p = ParseRouteDest("10.1.2.3/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->dest, "10.1.2.0");
  EXPECT_EQ(p->prefix, 24);
  EXPECT_EQ(p->mask, "255.255.255.0");
  EXPECT_EQ(ParseRouteDest("0.0.0.0/0")->prefix, 0);
  EXPECT_EQ(ParseRouteDest("0.0.0.0")->mask, "0.0.0.0");
  EXPECT_EQ(ParseRouteDest("10.1.2.3")->mask, "255.255.255.255");
  EXPECT_FALSE(ParseRouteDest("10.1.2.3/33"));
}

}  // namespace
}  // namespace tun

namespace tun {
namespace {

// ---- how the program is bound to the two libraries ----

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(TempDir()) / ("link-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    fs::path probe = TUN_LINKPROBE;
    for (const char* f : {"tunlinkprobe", "libTalvoDriverInterface.so", "libnetshim.so"}) {
      fs::copy_file(probe.parent_path() / f, dir_ / f, fs::copy_options::overwrite_existing);
    }
  }
  platform::RunResult Run() {
    auto r = platform::Run((dir_ / "tunlinkprobe").string(), {(dir_ / "probe.log").string()}, {.merge_stderr = true});
    EXPECT_TRUE(r);
    return r ? *r : platform::RunResult{};
  }
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(LinkTest, NeededRunpathAndExports) {
  auto d = platform::Run("readelf", {"-d", TUN_LINKPROBE}, {});
  ASSERT_TRUE(d);
  EXPECT_THAT(d->out, HasSubstr("Shared library: [libTalvoDriverInterface.so]"));
  EXPECT_THAT(d->out, HasSubstr("Shared library: [libnetshim.so]"));
  EXPECT_THAT(d->out, HasSubstr("Library runpath: [$ORIGIN]"));
  EXPECT_THAT(d->out, ::testing::ContainsRegex("FLAGS.*NOW"));
  auto nm = platform::Run("nm", {"-D", "--defined-only", TUN_LINKPROBE}, {});
  ASSERT_TRUE(nm);
  for (const char* e : {"SvcAddInterface", "SvcDeleteInterface", "SvcRouteEventCallback", "SvcUpdateInterface"}) {
    EXPECT_THAT(nm->out, HasSubstr(std::string(" T ") + e)) << e;
  }
}

TEST_F(LinkTest, RunsWithBothLibrariesBesideIt) {
  auto r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "probe.log"));
}

TEST_F(LinkTest, LoaderRefusesAMissingLibraryOrName) {
  fs::remove(dir_ / "libnetshim.so");
  auto r = Run();
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_THAT(r.out, HasSubstr("libnetshim.so"));
  EXPECT_FALSE(fs::exists(dir_ / "probe.log"));

  fs::copy_file(TUN_BROKEN_NETSHIM, dir_ / "libnetshim.so");
  r = Run();
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_THAT(r.out, HasSubstr("WinInstall"));
  EXPECT_FALSE(fs::exists(dir_ / "probe.log"));
}

}  // namespace
}  // namespace tun

namespace tun {
namespace {

// ---- gateway tracking ----

TEST(GatewaySearch, ParsesThePhysicalAdapterTable) {
  const std::string table =
      "\r\nifIndex Status\r\n------- ------\r\n     12 Up\r\n  12345 Disconnected\r\n      7 Up\r\n\r\n\r\n";
  EXPECT_THAT(ParsePhysicalAdapterTable(table), ::testing::ElementsAre(12u, 7u));
  EXPECT_THAT(ParsePhysicalAdapterTable("\r\nifIndex Status\r\n------- ------\r\n    abc Up\r\n      9 Up\r\n\r\n\r\n"),
              ::testing::ElementsAre(9u));
  EXPECT_TRUE(ParsePhysicalAdapterTable("\r\nifIndex Status\r\n------- ------\r\n      9 Up\r\n").empty());
  EXPECT_TRUE(ParsePhysicalAdapterTable("").empty());
  EXPECT_TRUE(ParsePhysicalAdapterTable("\r\nh\r\nd\r\nUp\r\n\r\n\r\n\r\n").empty());  // "Up" first: no index
}

class GatewayTest : public TunTest {
 protected:
  void SetUp() override {
    TunTest::SetUp();
    world_ = std::make_unique<World>();
    // A second physical adapter B to its own gateway namespace.
    netns_b_ = world_->gw_netns + "-b";
    Ip({"netns", "add", netns_b_});
    Ip({"link", "add", "phyB", "type", "veth", "peer", "name", "gwB", "netns", netns_b_});
    Ip({"-n", netns_b_, "addr", "add", "198.51.100.254/24", "dev", "gwB"});
    Ip({"-n", netns_b_, "link", "set", "gwB", "up"});
    Ip({"addr", "add", "198.51.100.1/24", "dev", "phyB"});
    Ip({"link", "set", "phyB", "up"});
    a_ = world_->phy_index;
    b_ = talvo::test::IndexOf("phyB");
    ASSERT_TRUE(MarkPhysical(a_, true));
    ASSERT_TRUE(MarkPhysical(b_, true));
    sink_ = std::make_unique<UdpSink>();
  }
  void TearDown() override {
    SetListingAvailable(true);
    sink_.reset();
    IpQuiet({"netns", "del", netns_b_});
    world_.reset();
    TunTest::TearDown();
  }
  void Metric(uint32_t index, uint32_t m) { ASSERT_EQ(platform::netif::SetInterfaceMetric(AF_INET, index, m), 0u); }
  // The status checker looks once per 30-s tick of `clock`; the adapter's
  // state may take a few looks to settle on a loaded machine, so ticks go on
  // until `seen` holds.
  static bool TickUntil(base::ManualClock& clock, const std::function<bool()>& seen) {
    for (int tick = 0; tick < 60 && !seen(); tick++) {
      clock.Advance(30 * base::Second);
      base::Eventually(seen, std::chrono::milliseconds(500));
    }
    return seen();
  }
  // Closes the tunnel's status checker and waits for its task to end (the
  // task holds its ticker until then): after this nothing looks again, and
  // whatever a look under way was to log has been logged.
  static bool CloseChecker(TalVPN& t) {
    std::shared_ptr<base::Ticker> checker = t.networkStatusTimer;
    t.CloseCheckInternetStatus();
    return base::Eventually([&] { return checker.use_count() == 1; });
  }

  std::unique_ptr<World> world_;
  std::unique_ptr<UdpSink> sink_;
  std::string netns_b_;
  uint32_t a_ = 0, b_ = 0;
};

TEST_F(GatewayTest, ListingAndSearch) {
  EXPECT_THAT(GetUpPhysicalAdapterList(), ::testing::ElementsAre(a_, b_));
  // B has no default route: no internet, A wins alone.
  Metric(a_, 25);
  Metric(b_, 25);
  EXPECT_EQ(GetPhysicalAdapterActiveGateway(), std::make_pair(std::string("192.0.2.254"), a_));
  Ip({"route", "add", "default", "via", "198.51.100.254", "dev", "phyB"});
  EXPECT_EQ(GetPhysicalAdapterActiveGateway().second, a_);  // a tie keeps the first
  Metric(a_, 35);
  EXPECT_EQ(GetPhysicalAdapterActiveGateway(), std::make_pair(std::string("198.51.100.254"), b_));
  // Only one adapter up, without a default route: index 0, and the fallback.
  Ip({"route", "del", "default", "via", "198.51.100.254", "dev", "phyB"});
  Ip({"link", "set", "phy0", "down"});
  EXPECT_EQ(GetPhysicalAdapterActiveGateway().second, 0u);
  EXPECT_TRUE(Logged("Internet Status Down for available adapter. Ifindex = ["));
  Ip({"link", "set", "phy0", "up"});
  Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "phy0"});
  // The listing switched off: the not-found line and an empty list.
  SetListingAvailable(false);
  EXPECT_TRUE(GetUpPhysicalAdapterList().empty());
  EXPECT_TRUE(Logged("PowerShell not found"));
  auto [gw, idx] = GetSystemsActiveGatewayIp();  // falls back to the best default route
  EXPECT_EQ(gw, "192.0.2.254");
  EXPECT_EQ(idx, a_);
}

TEST_F(GatewayTest, GatewayChangeRepinsAndTeardownRestores) {
  Metric(a_, 25);
  Metric(b_, 35);
  Ip({"route", "add", "default", "via", "198.51.100.254", "dev", "phyB"});
  Metric(b_, 15);  // the route takes the form the metric changes below give it
  Metric(b_, 35);
  std::string before = World::Snapshot();
  // Without a tunnel only the log line.
  EXPECT_TRUE(WinGetActiveGateway());
  EXPECT_TRUE(Logged("talVpn = <nil>"));

  auto* acl = common::GetAccessControlInstance();
  auto t = Tunnel();
  ASSERT_TRUE(t->Configure(nullptr));
  acl->WithVpnConnected(true).WithIP(false, "", {"203.0.113.77"});
  EXPECT_THAT(Ip({"-4", "route"}), HasSubstr("203.0.113.5 via 192.0.2.254 dev phy0"));
  EXPECT_TRUE(WinGetActiveGateway());  // same gateway: nothing
  Metric(b_, 15);
  EXPECT_TRUE(WinGetActiveGateway());
  std::string routes = Ip({"-4", "route"});
  EXPECT_THAT(routes, HasSubstr("203.0.113.5 via 198.51.100.254 dev phyB"));
  EXPECT_THAT(routes, HasSubstr("203.0.113.77 via 198.51.100.254 dev phyB"));
  EXPECT_EQ(t->Gateway(), std::make_pair(std::string("198.51.100.254"), uint64_t{b_}));

  EXPECT_TRUE(t->RemoveRoutesSet2());
  acl->WithVpnConnected(false);
  acl->HardDelIPs(false, acl->GetIPs(false));
  Metric(b_, 35);
  EXPECT_EQ(World::Snapshot(), before);
}

TEST_F(GatewayTest, InterfaceCallbacks) {
  fs::path dir = fs::path(TempDir()) / "pki-cb";
  auto pki = fakecloud::TestPki::Make(dir.string());
  fakecloud::FakeCloud cloud(pki);
  cloud.Start();
  common::TalClServer.Set(cloud.HostUrl(""));
  common::TalClClientCACertPath.Set(pki.ca_file);
  common::UserInfo u;
  u.Supi = "imsi-001010000000001";
  common::Info.Set(u);
  auto clock = std::make_shared<base::ManualClock>();
  base::SetClock(clock);

  ADAPTER_EVENT ev;
  std::memset(&ev, 0, sizeof ev);
  ev.InterfaceIndex = 77;
  std::strcpy(ev.Description, "Foreign VPN Adapter");
  std::strcpy(ev.AddedIPs, "10.99.0.1");
  ev.OperStatusChanged = 1;
  ev.New = 1;
  std::thread cb([&] { SvcUpdateInterface(&ev); });
  // The callback lists the up adapters first, which takes seconds on a loaded
  // machine; the limit only bounds a failing run.
  ASSERT_TRUE(clock->WaitForPending(1, std::chrono::seconds(60)));
  EXPECT_TRUE(Logged("<=============== Virtual interface detected.!!! Details as Below ===============>"));
  EXPECT_TRUE(Logged("Name => [Foreign VPN Adapter]"));
  EXPECT_TRUE(cloud.Requests("/diag/event").empty());
  clock->Advance(5 * base::Second);
  cb.join();
  ASSERT_TRUE(cloud.WaitForRequests("/diag/event", 1));
  EXPECT_THAT(cloud.Requests("/diag/event")[0].body,
              HasSubstr("Virtual Adapter Name = Foreign VPN Adapter, Index = 77, IP = 10.99.0.1 "));

  // The service's own adapter: the block, no wait, no event.
  std::strcpy(ev.Description, "TalvoVirtualAdapter-2");
  EXPECT_EQ(SvcUpdateInterface(&ev), 0u);
  // Down and address-only events only log.
  ev.New = 2;
  EXPECT_EQ(SvcUpdateInterface(&ev), 0u);
  ev.New = 1;
  ev.OperStatusChanged = 0;
  EXPECT_EQ(SvcUpdateInterface(&ev), 0u);
  EXPECT_EQ(SvcAddInterface(&ev), 0u);
  EXPECT_EQ(SvcDeleteInterface(&ev), 0u);
  ROUTE_EVENT r{};
  EXPECT_EQ(SvcRouteEventCallback(1, &r), 0u);
  // A report goes out only after the 5-s wait on the clock; nothing waits, so
  // none of these sent one or will.
  EXPECT_EQ(clock->Pending(), 0u);
  EXPECT_EQ(cloud.Requests("/diag/event").size(), 1u);

  base::SetClock(nullptr);
  common::Info.Set({});
  common::TalClServer.Set(common::kDefaultTalClServer);
  common::TalClClientCACertPath.Set("");
}

TEST_F(GatewayTest, PhysicalAdapterUpReadsThePublicAddress) {
  fs::path dir = fs::path(TempDir()) / "pki-echo";
  auto pki = fakecloud::TestPki::Make(dir.string());
  fakecloud::FakeCloud cloud(pki);
  std::mutex mu;
  std::vector<std::string> answers;  // the echo service's next answers; "" = failing
  cloud.Handle("GET", "/ip", [&](const fakecloud::Request&) {
    std::lock_guard l(mu);
    std::string a = answers.empty() ? "" : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    if (a.empty()) return fakecloud::Reply{500, "down"};
    return fakecloud::Reply{200, a};
  });
  cloud.Start();
  common::IpEchoServices.Set({{cloud.HostUrl("/ip"), 1}});
  common::IpEchoCACertPath.Set(pki.ca_file);
  common::PublicIp.Set("198.51.100.1");
  common::CurrentPublicIp.Set("");

  ADAPTER_EVENT ev;
  std::memset(&ev, 0, sizeof ev);
  ev.InterfaceIndex = a_;
  std::strcpy(ev.Description, "phy0");
  ev.OperStatusChanged = 1;
  ev.New = 1;
  struct Case {
    std::string name;
    bool vpnConnected;
    std::string answer;
    std::string wantPublic, wantCurrent;
  } cases[] = {
      {"not connected: the public address", false, "203.0.113.77", "203.0.113.77", ""},
      {"connected: the current address", true, "203.0.113.78", "203.0.113.77", "203.0.113.78"},
      {"echo failing: both kept", false, "", "203.0.113.77", "203.0.113.78"},
      {"echo failing while connected: both kept", true, "", "203.0.113.77", "203.0.113.78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(mu);
      answers = {c.answer};
    }
    common::VpnConnected.Set(c.vpnConnected);
    const std::size_t failedBefore = Count("SvcUpdateInterfaceCallback: Get Public ip FAILED !!");
    EXPECT_EQ(SvcUpdateInterface(&ev), 0u);
    EXPECT_EQ(common::PublicIp.Get(), c.wantPublic);
    EXPECT_EQ(common::CurrentPublicIp.Get(), c.wantCurrent);
    EXPECT_EQ(Count("SvcUpdateInterfaceCallback: Get Public ip FAILED !!"), failedBefore + (c.answer.empty() ? 1 : 0));
  }
  EXPECT_EQ(cloud.Requests("/ip").size(), 4u);
  // A foreign (unmarked) adapter never asks the echo services.
  ev.InterfaceIndex = a_ + b_ + 1000;
  std::strcpy(ev.Description, "TalvoVirtualAdapter-1");
  EXPECT_EQ(SvcUpdateInterface(&ev), 0u);
  EXPECT_EQ(cloud.Requests("/ip").size(), 4u);

  common::VpnConnected.Set(false);
  common::PublicIp.Set("");
  common::CurrentPublicIp.Set("");
  common::IpEchoServices.Set({});
  common::IpEchoCACertPath.Set("");
}

TEST_F(GatewayTest, RealRegistrationDeliversLinkChanges) {
  fs::path dir = fs::path(TempDir()) / "pki-reg";
  auto pki = fakecloud::TestPki::Make(dir.string());
  fakecloud::FakeCloud cloud(pki);
  cloud.Handle("GET", "/ip", [](const fakecloud::Request&) { return fakecloud::Reply{200, "203.0.113.90"}; });
  cloud.Start();
  common::IpEchoServices.Set({{cloud.HostUrl("/ip"), 1}});
  common::IpEchoCACertPath.Set(pki.ca_file);
  common::PublicIp.Set("");
  common::VpnConnected.Set(false);
  // What the links and the adapter library's own log say, for a failure.
  auto seen = [&] {
    std::string lib;
    if (auto data = platform::EnvVar("TALVO_DATA")) lib = ReadFile(*data + "/log/talvo.log");
    return fmt::format("links:\n{}\nadapter library log:\n{}\nservice log:\n{}", Ip({"-br", "link"}), lib,
                       fmt::join(Msgs(), "\n"));
  };
  // The links settle first: the kernel takes up a new link's carrier, and
  // with it its state, a moment later. The library's first listing then holds
  // their last states, and the only change after it is the test's own (a
  // later "up" of another link would pass for phyB's "down" below, and phyB,
  // up again before its own notification is handled, would show no change).
  std::size_t interfaces = 0;
  ASSERT_TRUE(base::Eventually([&] {
    std::vector<platform::netif::Interface> links;
    if (platform::netif::ListInterfaces(AF_UNSPEC, &links) != 0) return false;
    interfaces = links.size();
    return std::all_of(links.begin(), links.end(),
                       [](const auto& l) { return l.oper == platform::netif::OperStatus::Up; });
  })) << seen();

  RegisterWindowsCallbacks();
  EXPECT_TRUE(Logged("Successfully RegisterWindowsCallbacks "));
  // The library's first notifications: one SvcAddInterface per interface.
  EXPECT_TRUE(base::Eventually([&] { return Count("SvcAddInterface Callback:Entered") >= interfaces; })) << seen();
  // A marked physical adapter going down and up again reaches the update
  // callback on the library's thread, which reads the public address.
  const std::size_t updates = Count("SvcUpdateInterface Callback:Entered");
  Ip({"link", "set", "phyB", "down"});
  ASSERT_TRUE(base::Eventually([&] { return Count("SvcUpdateInterface Callback:Entered") > updates; })) << seen();
  // The library hands its notifications over in order: with this update seen,
  // any other addition before it would have been seen too. Each interface
  // was added once.
  EXPECT_EQ(Count("SvcAddInterface Callback:Entered"), interfaces) << seen();
  Ip({"link", "set", "phyB", "up"});
  EXPECT_TRUE(base::Eventually([&] { return common::PublicIp.Get() == "203.0.113.90"; })) << seen();
  EXPECT_TRUE(Logged(fmt::format(":[{}] is Up !!!. Checking is it virtual adapter", b_))) << seen();
  EXPECT_TRUE(Logged("SvcUpdateInterfaceCallback:Up/down event is for non virtual ip checking for public ip"));
  EXPECT_EQ(lib::DeRegisterAdapterCallbacks(), 0u);

  common::PublicIp.Set("");
  common::IpEchoServices.Set({});
  common::IpEchoCACertPath.Set("");
}

TEST_F(GatewayTest, TERoutes) {
  common::RemoteConfig rc;
  common::TaleServer s1, s2;
  s1.Addr = "edge1.example";
  s1.DnsIp = base::Json::array({"198.51.100.7", "198.51.100.7 mask 0.0.0.0", "-p", ""});
  s2.Addr = "edge2.example";
  s2.DnsIp = "203.0.113.9";
  rc.Servers = {s1, s2};
  common::remoteConfig.Set(rc);
  common::SmartServerAddr.Set("smart.example");
  Ip({"route", "add", "203.0.113.9/32", "dev", "phyB"});  // the user's own route stays
  std::string before = World::Snapshot();

  AddTERoutes("203.0.113.20");
  EXPECT_THAT(Ip({"-4", "route"}), HasSubstr("203.0.113.20 via 192.0.2.254 dev phy0"));
  RemoveTERoutes("203.0.113.20", false);  // not smart, no hard remove: nothing
  EXPECT_THAT(Ip({"-4", "route"}), HasSubstr("203.0.113.20 via"));
  RemoveTERoutes("203.0.113.20", true);
  EXPECT_EQ(World::Snapshot(), before);

  AddTERoutes("smart.example");
  std::string routes = Ip({"-4", "route"});
  EXPECT_THAT(routes, HasSubstr("198.51.100.7 via 192.0.2.254 dev phy0"));
  EXPECT_THAT(routes, HasSubstr("203.0.113.9 via 192.0.2.254 dev phy0"));
  EXPECT_THAT(routes, Not(HasSubstr("0.0.0.0")));
  SetTEAddr("203.0.113.9");
  RemoveTERoutes("smart.example", false);  // keeps the edge in use
  routes = Ip({"-4", "route"});
  EXPECT_THAT(routes, Not(HasSubstr("198.51.100.7 via")));
  EXPECT_THAT(routes, HasSubstr("203.0.113.9 via 192.0.2.254"));
  RemoveTERoutes("smart.example", true);
  SetTEAddr("");
  EXPECT_EQ(World::Snapshot(), before);

  AddTERoutes("edge2.example");
  EXPECT_THAT(Ip({"-4", "route"}), HasSubstr("203.0.113.9 via 192.0.2.254 dev phy0"));
  RemoveTERoutes("edge2.example", true);
  EXPECT_EQ(World::Snapshot(), before);
  common::remoteConfig.Set({});
  common::SmartServerAddr.Set("");
}

TEST_F(GatewayTest, InternetStatusChecker) {
  auto clock = std::make_shared<base::ManualClock>();
  base::SetClock(clock);
  std::atomic<int> released{0};
  std::string text;
  std::mutex mu;
  auto t = Tunnel();
  ASSERT_TRUE(t->Configure([&](const std::string& s) {
    std::lock_guard l(mu);
    text = s;
    released++;
  }));
  ASSERT_TRUE(clock->WaitForPending(1));
  auto tickUntil = [&](const std::function<bool()>& seen) { return TickUntil(*clock, seen); };
  EXPECT_TRUE(tickUntil([&] { return Logged("Network status: InternetAccess"); }));
  // The full tunnel loses its default route (its two halves): the session is
  // told once.
  Ip({"route", "del", "0.0.0.0/1", "dev", "talvo2"});
  Ip({"route", "del", "128.0.0.0/1", "dev", "talvo2"});
  Ip({"-6", "route", "del", "default", "dev", "talvo2"});
  EXPECT_TRUE(tickUntil([&] { return released.load() > 0; }));
  // A further look (it logs the loss again) tells nobody again.
  const std::size_t looks = Count("Network status: NoInternetAccess");
  clock->Advance(30 * base::Second);
  ASSERT_TRUE(base::Eventually([&] { return Count("Network status: NoInternetAccess") > looks; }));
  EXPECT_EQ(Count("No internet access..disconnecting.."), 1u);
  EXPECT_EQ(released.load(), 1);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(text, "No internet access");
  }
  platform::netstate::SetIdentifying(world_->data_index, true);
  EXPECT_TRUE(tickUntil([&] { return Logged("Network status: Identifying..."); }));
  platform::netstate::SetIdentifying(world_->data_index, false);
  // A look already under way (a tick given while the last one was being
  // looked at) may still log; once the task has ended nothing looks again.
  ASSERT_TRUE(CloseChecker(*t)) << "the checker did not end after its close";
  t->CloseCheckInternetStatus();
  // Nothing is left on the clock to look again.
  EXPECT_EQ(clock->Pending(), 0u);
  base::SetClock(nullptr);
  EXPECT_TRUE(t->RemoveRoutesSet2());
}

}  // namespace
}  // namespace tun

namespace tun {
namespace {

// In a split tunnel the data adapter has no default route by design: losing
// internet status there is logged only.
TEST_F(GatewayTest, CheckerLeavesASplitTunnelAlone) {
  auto clock = std::make_shared<base::ManualClock>();
  base::SetClock(clock);
  std::atomic<int> released{0};
  auto* acl = common::GetAccessControlInstance();
  auto t = Tunnel();
  ASSERT_TRUE(t->Configure([&](const std::string&) { released++; }));
  ASSERT_TRUE(clock->WaitForPending(1));
  // The checker must have seen the internet first: losing it from there is
  // what would release a full tunnel.
  ASSERT_TRUE(TickUntil(*clock, [&] { return Logged("Network status: InternetAccess"); }));
  acl->WithVpnConnected(true).WithIP(true, "", {"198.51.100.0/24"});
  Ip({"-6", "route", "del", "default", "dev", "talvo2"});
  const std::size_t lost = Count("Network status: NoInternetAccess");
  EXPECT_TRUE(TickUntil(*clock, [&] { return Count("Network status: NoInternetAccess") > lost; }));
  // With the checker's task ended, each look has made its choice: none chose
  // to disconnect (a release would follow that line on a task of its own).
  ASSERT_TRUE(CloseChecker(*t)) << "the checker did not end after its close";
  EXPECT_FALSE(Logged("No internet access..disconnecting.."));
  EXPECT_EQ(released.load(), 0);
  base::SetClock(nullptr);
  acl->HardDelIPs(true, {"198.51.100.0/24"});
  acl->WithVpnConnected(false);
  EXPECT_TRUE(t->RemoveRoutesSet2());
}

}  // namespace
}  // namespace tun
