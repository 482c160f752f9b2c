/*
 * Runs the user plane in real network namespaces and sends ping, DNS and HTTP traffic at it from
 * the ue side, then feeds the DNS answerer hand-made queries without any network. The fixture
 * creates a world, starts a user plane in it and adds a data adapter whose routes lead to the edge
 * addresses; each test then attaches, breaks or removes parts and watches replies and counters.
 * The life test does without the fixture, because it has to look at the namespaces after the user
 * plane is destroyed.
 */
#include "tools/edgeworld/userplane.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/base/eventually.h"
#include "tools/edgeworld/netns.h"
#include "tools/edgeworld/test_util.h"

namespace edgeworld {
namespace {

using namespace std::chrono_literals;
using testing::Ping;

// What the tunnel would set up on the ue side: a TUN holding the PDU address
// and routes to the data network's addresses through it.
class DataAdapter {
 public:
  // Nothing reads fd_, so packets routed into this adapter get no reply by themselves; only a
  // redirect on its egress can bring them further.
  DataAdapter(const World& w, const std::string& name, const std::string& pdu, std::vector<std::string> routes)
      : ns_(w.UeNs()), name_(name) {
    auto fd = OpenTunIn(ns_, name);
    // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(fd) << fd.error().Text();
    fd_ = fd ? *fd : -1;
    EXPECT_TRUE(Ip(ns_, {"addr", "add", pdu + "/32", "dev", name}));
    EXPECT_TRUE(Ip(ns_, {"link", "set", name, "up"}));
    for (const auto& r : routes) EXPECT_TRUE(Ip(ns_, {"route", "add", r + "/32", "dev", name}));
  }
  ~DataAdapter() { Remove(); }
  // The adapter goes away (its descriptor closed).
  void Remove() {
    // Closing the descriptor makes the kernel delete a TUN that is not persistent. Setting fd_ to
    // -1 lets the destructor call this again without effect.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string ns_, name_;
  int fd_ = -1;
};

// One DNS query from the ue side; nullopt when no answer came.
std::optional<dns::Reply> Resolve(const std::string& ns, const std::string& server, const std::string& name) {
  auto fd = OpenSocketIn(ns, AF_INET, SOCK_DGRAM);
  if (!fd) return std::nullopt;
  // Two seconds at most, so a query that is not carried ends as nullopt instead of hanging the
  // test.
  timeval tv{2, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, server.c_str(), &sa.sin_addr);
  std::string q = dns::Query(0x4242, name);
  ::sendto(*fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  char buf[512];
  ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
  ::close(*fd);
  if (n <= 0) return std::nullopt;
  return dns::ReadReply(std::string_view(buf, static_cast<std::size_t>(n)));
}

// An HTTP GET from the ue side; the body, or "" when it failed.
std::string Fetch(const std::string& ns, const std::string& host) {
  std::string body;
  (void)RunIn(ns, [&] {
    httplib::Client cli(host, 80);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(2, 0);
    // Any failure, including a status other than 200, leaves `body` empty.
    if (auto r = cli.Get("/index.html"); r && r->status == 200) body = r->body;
  });
  return body;
}

std::string Filters(const World& w, const std::string& dev) {
  auto r = Tc(w.UeNs(), {"filter", "show", "dev", dev, "egress"});
  // The error text stands in for the listing, so a failed command shows up in the assertion's
  // message.
  return r ? *r : r.error().Text();
}

class UserPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = World::Create({});
    ASSERT_TRUE(w) << w.error().Text();
    world_ = std::move(*w);
    auto up = UserPlane::Start(*world_, {});
    ASSERT_TRUE(up) << up.error().Text();
    up_ = std::move(*up);
    dns_ = up_->Options().dns_servers.front();
    data_ = std::make_unique<DataAdapter>(*world_, "data0", up_->Options().pdu_address,
                                          std::vector<std::string>{dns_, world_->ProbeAddress()});
  }
  void TearDown() override {
    // The user plane goes first: it takes its qdisc off the adapter while that still exists, and
    // it refers to the world, which is destroyed after both.
    up_.reset();
    data_.reset();
  }
  std::unique_ptr<World> world_;
  std::unique_ptr<UserPlane> up_;
  std::unique_ptr<DataAdapter> data_;
  std::string dns_;
};

TEST_F(UserPlaneTest, CarriesPingDnsAndHttpWhileAttachedAndNothingAfter) {
  EXPECT_FALSE(Ping(world_->UeNs(), dns_)) << "nothing is carried before the attach";
  EXPECT_EQ(up_->Uplink(), 0u);

  ASSERT_TRUE(up_->Attach("data0"));
  EXPECT_TRUE(up_->Attached());
  EXPECT_EQ(up_->DataDevice(), "data0");
  std::string filters = Filters(*world_, "data0");
  EXPECT_NE(filters.find("mirred"), std::string::npos) << filters;
  EXPECT_NE(filters.find("simtun0"), std::string::npos) << filters;

  EXPECT_TRUE(Ping(world_->UeNs(), dns_));
  EXPECT_TRUE(Ping(world_->UeNs(), world_->ProbeAddress())) << "the probe answers through the tunnel";
  // Two successful pings mean at least two echo requests up and two replies down.
  EXPECT_GE(up_->Uplink(), 2u);
  EXPECT_GE(up_->Downlink(), 2u);

  // Mixed case on purpose: the listed name is lower case and must still match.
  auto found = Resolve(world_->UeNs(), dns_, "Edge.Corvanta.Test");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 0x4242);
  EXPECT_EQ(found->rcode, dns::kNoError);
  EXPECT_EQ(found->addresses, std::vector<std::string>{"10.45.0.80"});
  auto missing = Resolve(world_->UeNs(), dns_, "nowhere.corvanta.test");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rcode, dns::kNxDomain);
  // The "no such name" reply counts too, since the responder answered it.
  EXPECT_EQ(up_->DnsQueries(), 2u);

  EXPECT_EQ(Fetch(world_->UeNs(), dns_), up_->Options().http_body);
  EXPECT_EQ(up_->HttpRequests(), 1u);

  ASSERT_TRUE(up_->Detach());
  EXPECT_FALSE(up_->Attached());
  // Read after the detach, so the comparison below covers only traffic that must stay on the
  // adapter.
  uint64_t up = up_->Uplink(), down = up_->Downlink();
  EXPECT_FALSE(Ping(world_->UeNs(), dns_));
  EXPECT_FALSE(Resolve(world_->UeNs(), dns_, "edge.corvanta.test"));
  EXPECT_EQ(up_->Uplink(), up);
  EXPECT_EQ(up_->Downlink(), down);
  filters = Filters(*world_, "data0");
  EXPECT_EQ(filters.find("mirred"), std::string::npos) << filters;
  auto qdiscs = Tc(world_->UeNs(), {"qdisc", "show", "dev", "data0"});
  ASSERT_TRUE(qdiscs);
  EXPECT_EQ(qdiscs->find("clsact"), std::string::npos) << *qdiscs;
  EXPECT_TRUE(up_->Detach()) << "detaching twice is harmless";
}

TEST_F(UserPlaneTest, ALostUplinkStopsTheUserPlane) {
  ASSERT_TRUE(up_->Attach("data0"));
  EXPECT_TRUE(Ping(world_->UeNs(), dns_));
  // The redirect stays in place, so packets still reach the user plane's TUN, where they are read
  // and dropped. That is why the dropped counter has to rise.
  ASSERT_TRUE(world_->SetUplinkUp(0, false));
  uint64_t dropped = up_->Dropped();
  EXPECT_FALSE(Ping(world_->UeNs(), dns_));
  EXPECT_GT(up_->Dropped(), dropped);
  ASSERT_TRUE(world_->SetUplinkUp(0, true));
  // No second Attach is needed, as the carrier asks for the path's state with each packet.
  EXPECT_TRUE(Ping(world_->UeNs(), dns_));
}

TEST_F(UserPlaneTest, AnAdapterThatGoesAwayTakesTheRedirectWithIt) {
  ASSERT_TRUE(up_->Attach("data0"));
  EXPECT_TRUE(Ping(world_->UeNs(), dns_));
  data_->Remove();
  // The carrier thread notices the loss on its own in its idle check, so the state changes a
  // little later, not at once.
  EXPECT_TRUE(base::Eventually([&] { return !up_->Attached(); }));
  EXPECT_TRUE(up_->Detach());
  // A new adapter of the same name is attached afresh.
  data_ = std::make_unique<DataAdapter>(*world_, "data0", up_->Options().pdu_address, std::vector<std::string>{dns_});
  ASSERT_TRUE(up_->Attach("data0"));
  EXPECT_TRUE(Ping(world_->UeNs(), dns_));
}

TEST_F(UserPlaneTest, RefusesAdaptersItCannotUse) {
  // This name is well formed and fails only when tc looks for the device; the names below are
  // refused before any command runs.
  EXPECT_FALSE(up_->Attach("no-such-dev"));
  EXPECT_FALSE(up_->Attached());
  EXPECT_FALSE(up_->Attach("-x"));
  EXPECT_FALSE(up_->Attach("a/b"));
  EXPECT_FALSE(up_->Attach(""));
}

TEST(UserPlaneLifeTest, LeavesNothingBehind) {
  auto w = World::Create({});
  ASSERT_TRUE(w);
  {
    UserPlaneOptions o;
    o.dns_servers = {"10.45.0.53", "10.45.0.54"};
    auto up = UserPlane::Start(**w, o);
    ASSERT_TRUE(up) << up.error().Text();
    auto links = Ip((*w)->UeNs(), {"-o", "link", "show"});
    EXPECT_NE(links->find("simtun0"), std::string::npos);
    auto addrs = Ip((*w)->EdgeNs(), {"-4", "-o", "addr", "show", "dev", "lo"});
    EXPECT_NE(addrs->find("10.45.0.54/32"), std::string::npos) << *addrs;
    // A second one in the same world cannot take the same devices.
    EXPECT_FALSE(UserPlane::Start(**w, o));
  }
  auto links = Ip((*w)->UeNs(), {"-o", "link", "show"});
  EXPECT_EQ(links->find("simtun0"), std::string::npos) << *links;
  auto elinks = Ip((*w)->EdgeNs(), {"-o", "link", "show"});
  EXPECT_EQ(elinks->find("dntun0"), std::string::npos) << *elinks;
  auto addrs = Ip((*w)->EdgeNs(), {"-4", "-o", "addr", "show", "dev", "lo"});
  EXPECT_EQ(addrs->find("10.45.0.5"), std::string::npos) << *addrs;
  EXPECT_NE(addrs->find((*w)->ProbeAddress()), std::string::npos) << "the world's own stay";
}

TEST(DnsTest, AnswersListedNamesAndRefusesTheRest) {
  dns::Names names = {{"a.test", "10.1.2.3"}};
  struct Case {
    const char* what;
    std::string query;
    std::optional<uint8_t> rcode;  // nullopt: no answer at all
    std::vector<std::string> addrs;
  };
  std::string ok = dns::Query(7, "a.test");
  std::string response = ok;
  // The top bit of byte 2 marks a message as a response; answering one could set two servers
  // replying to each other.
  response[2] = static_cast<char>(0x81);
  std::string two = ok;
  // Byte 5 is the low byte of the question count, so the header now claims two questions while one
  // follows.
  two[5] = 2;
  std::string chaos = ok;
  // The query ends with its class, so the last byte turns class 1 (IN) into 3 (CH).
  chaos[chaos.size() - 1] = 3;
  std::string status = ok;
  // The opcode sits in bits 3 to 6 of this byte: 2 << 3 is 0x10.
  status[2] = static_cast<char>(0x10);  // opcode 2
  std::string edns = ok;
  edns[11] = 1;  // ARCOUNT 1, an OPT record follows
  // The length is passed explicitly because the literal holds zero bytes and would otherwise end
  // at the first.
  edns += std::string("\0\0\x29\x10\0\0\0\0\0\0\0", 11);
  std::vector<Case> cases = {
      {"listed", ok, dns::kNoError, {"10.1.2.3"}},
      {"any case, final dot", dns::Query(7, "A.Test."), dns::kNoError, {"10.1.2.3"}},
      {"with EDNS", edns, dns::kNoError, {"10.1.2.3"}},
      {"AAAA of a listed name", dns::Query(7, "a.test", 28), dns::kNoError, {}},
      {"unlisted", dns::Query(7, "b.test"), dns::kNxDomain, {}},
      {"class CH", chaos, dns::kNxDomain, {}},
      {"two questions", two, dns::kFormErr, {}},
      {"truncated question", ok.substr(0, ok.size() - 3), dns::kFormErr, {}},
      {"compressed name", ok.substr(0, 12) + std::string("\xc0\x0c\0\x01\0\x01", 6), dns::kFormErr, {}},
      {"status opcode", status, dns::kNotImp, {}},
      {"a response", response, std::nullopt, {}},
      {"short", ok.substr(0, 11), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto a = dns::Answer(c.query, names);
    ASSERT_EQ(a.has_value(), c.rcode.has_value()) << c.what;
    if (!a) continue;
    auto r = dns::ReadReply(*a);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->id, 7) << c.what;
    EXPECT_EQ(r->rcode, *c.rcode) << c.what;
    EXPECT_EQ(r->addresses, c.addrs) << c.what;
    // These three bits lie between the "recursion available" flag and the response code and must
    // be zero in the answers.
    EXPECT_EQ(static_cast<uint8_t>((*a)[3]) & 0x70, 0) << c.what;
  }
}

}  // namespace
}  // namespace edgeworld
