/*
 * Tests the datagram parser against a table of packets, then a running Trigger over real sockets.
 * The fixture builds a World and a UDP socket on its ue side; each test starts its own Trigger on
 * the edge side and, where it needs traffic, sends with Send. The Trigger reads on its own thread,
 * so the tests wait for its counts before they check what it recorded.
 */
#include "tools/edgeworld/trigger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "tools/edgeworld/netns.h"
#include "tools/edgeworld/world.h"

namespace edgeworld {
namespace {

using namespace std::chrono_literals;

// An IKE_SA_INIT request header (and a body of `body` bytes) with the given
// initiator SPI; fields can be spoiled afterwards.
std::string IkeSaInitPacket(uint64_t spi, std::size_t body = 8) {
  // Starts as all zeros, which already gives the zero responder SPI and message id a first request
  // needs.
  std::string p(28 + body, '\0');
  // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(spi >> (56 - 8 * i));
  p[16] = 33;    // next payload: SA
  p[17] = 0x20;  // version 2.0
  p[18] = 34;    // IKE_SA_INIT
  p[19] = 0x08;  // initiator
  // With the default body this is 28 + 8 = 36, the size the parser compares with.
  uint32_t len = static_cast<uint32_t>(p.size());
  p[24] = static_cast<char>(len >> 24);
  p[25] = static_cast<char>(len >> 16);
  p[26] = static_cast<char>(len >> 8);
  p[27] = static_cast<char>(len);
  return p;
}

// The length is given because a plain literal would end at its first zero.
const std::string kMarker("\0\0\0\0", 4);

TEST(ParseIkeSaInitTest, ReadsRequestsAndRefusesEverythingElse) {
  const uint64_t spi = 0x0123456789abcdefULL;
  const std::string good = IkeSaInitPacket(spi);
  // Changes one byte of a valid packet, so a refused case fails for that field alone.
  auto spoil = [&](int at, char v) {
    std::string p = good;
    p[at] = v;
    return p;
  };
  struct Case {
    const char* what;
    std::string data;
    bool nat_port;
    std::optional<IkeSaInit> want;
  };
  const IkeSaInit plain{"0123456789abcdef", false};
  const IkeSaInit marked{"0123456789abcdef", true};
  // 0x28 is the initiator flag 0x08 with the response flag 0x20 added. The valid packet is 36
  // bytes long, so a length field of 37 and a trailing byte each break the match by one. 28 bytes
  // are the least that parse, and the truncated case has 27.
  std::vector<Case> cases = {
      {"plain on 500", good, false, plain},
      {"plain on 4500", good, true, plain},
      {"marker on 4500", kMarker + good, true, marked},
      {"marker on 500 is not read", kMarker + good, false, std::nullopt},
      {"header only", IkeSaInitPacket(spi, 0), false, IkeSaInit{"0123456789abcdef", false}},
      {"response flag", spoil(19, 0x28), false, std::nullopt},
      {"no initiator flag", spoil(19, 0x00), false, std::nullopt},
      {"IKE_AUTH", spoil(18, 35), false, std::nullopt},
      {"IKEv1", spoil(17, 0x10), false, std::nullopt},
      {"responder SPI set", spoil(15, 1), false, std::nullopt},
      {"message id 1", spoil(23, 1), false, std::nullopt},
      {"length too big", spoil(27, 37), false, std::nullopt},
      {"zero initiator SPI", IkeSaInitPacket(0), false, std::nullopt},
      {"truncated", good.substr(0, 27), false, std::nullopt},
      {"trailing byte", good + "x", false, std::nullopt},
      {"NAT keep-alive", std::string(1, '\xff'), true, std::nullopt},
      {"empty", "", true, std::nullopt},
      {"marker alone", kMarker, true, std::nullopt},
      {"ESP on 4500", std::string("\x00\x00\x10\x01\x00\x00\x00\x01", 8) + std::string(40, 'e'), true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseIkeSaInit(c.data, c.nat_port), c.want) << c.what;
  }
  // An SPI whose first four octets are zero, without a marker.
  auto low = ParseIkeSaInit(IkeSaInitPacket(0x00000000deadbeefULL), true);
  // Cutting four bytes moves the next-payload byte 33 from offset 16 to 12, inside the responder
  // SPI. The marker reading fails there, and the datagram is read whole.
  ASSERT_TRUE(low);
  EXPECT_EQ(low->spi, "00000000deadbeef");
  EXPECT_FALSE(low->marker);
}

// The Trigger is a local of each test body, so it stops before the fixture takes the World down.
class TriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = World::Create({});
    ASSERT_TRUE(w) << w.error().Text();
    world_ = std::move(*w);
    auto fd = OpenSocketIn(world_->UeNs(), AF_INET, SOCK_DGRAM);
    ASSERT_TRUE(fd);
    ue_sock_ = *fd;
  }
  void TearDown() override {
    // Also runs when SetUp stopped early; the socket is then still -1.
    if (ue_sock_ >= 0) ::close(ue_sock_);
  }
  // Sends a datagram from the ue side to the edge address.
  void Send(const std::string& data, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, world_->EdgeAddress().c_str(), &sa.sin_addr);
    // A failing ASSERT here leaves Send alone; the test goes on, marked as failed.
    ASSERT_EQ(::sendto(ue_sock_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(data.size()));
  }
  std::unique_ptr<World> world_;
  int ue_sock_ = -1;
};

TEST_F(TriggerTest, ReportsEachNewInitiatorOnceAndCountsRetransmissions) {
  // Declared before the trigger, so that these outlive its thread even when an ASSERT leaves the
  // test early.
  std::mutex mu;
  std::vector<std::string> reported;
  // How many SPIs the trigger listed when each callback ran: a new SPI is
  // listed (and waiters let go) only after its callback.
  std::vector<std::size_t> listed;
  // The callback needs the trigger, which exists only once Start has returned. The pointer is set
  // before the first Send, so it is there when a callback reads it.
  std::atomic<Trigger*> self{nullptr};
  auto t = Trigger::Start({world_->EdgeNs(), world_->EdgeAddress()}, [&](const std::string& spi) {
    std::lock_guard l(mu);
    reported.push_back(spi);
    // Takes the trigger's own lock, which works because Handle has released it for the callback.
    listed.push_back(self.load()->Spis().size());
  });
  ASSERT_TRUE(t) << t.error().Text();
  Trigger& trig = **t;
  self = &trig;

  Send(IkeSaInitPacket(0x1111111111111111ULL), 4500);
  Send(IkeSaInitPacket(0x1111111111111111ULL), 4500);            // retransmission
  Send(kMarker + IkeSaInitPacket(0x1111111111111111ULL), 4500);  // again, with the marker
  Send("not ike", 500);
  Send(IkeSaInitPacket(0x2222222222222222ULL), 500);
  Send(kMarker + IkeSaInitPacket(0x3333333333333333ULL), 4500);
  ASSERT_TRUE(trig.WaitSpis(3, 5s));
  // Two plain copies and one behind the marker count for the same SPI.
  ASSERT_TRUE(trig.WaitPackets("1111111111111111", 3, 5s));
  EXPECT_EQ(trig.Spis(), (std::vector<std::string>{"1111111111111111", "2222222222222222", "3333333333333333"}));
  EXPECT_EQ(trig.Packets("2222222222222222"), 1);
  EXPECT_EQ(trig.Packets("4444444444444444"), 0);
  // "not ike" went to port 500 ahead of the 2222... request, so it was counted by the time that
  // SPI was listed.
  EXPECT_EQ(trig.Others(), 1);
  // Joins the trigger's thread, after which both lists are final.
  t->reset();
  std::lock_guard l(mu);
  EXPECT_EQ(reported, (std::vector<std::string>{"1111111111111111", "2222222222222222", "3333333333333333"}));
  // The first callback saw no SPI listed, the second one, the third two: each ran before its own
  // SPI was added.
  EXPECT_EQ(listed, (std::vector<std::size_t>{0, 1, 2}));
}

TEST_F(TriggerTest, NeverAnswers) {
  // A null callback is allowed; requests are then just counted.
  auto t = Trigger::Start({world_->EdgeNs(), world_->EdgeAddress()}, nullptr);
  ASSERT_TRUE(t);
  timeval tv{0, 300000};
  ::setsockopt(ue_sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Send(IkeSaInitPacket(0x5555555555555555ULL), 4500);
  // Shows that the request was read, so the silence checked next is not a lost datagram.
  ASSERT_TRUE((*t)->WaitSpis(1, 5s));
  char buf[16];
  // Fails when the 300 ms timeout set above runs out with nothing received.
  EXPECT_LT(::recv(ue_sock_, buf, sizeof buf, 0), 0);
}

TEST_F(TriggerTest, StartFailsOnAnAddressTheEdgeDoesNotHold) {
  // The three cases stop at different steps: bind refuses an address the namespace lacks, "edge"
  // does not parse as IPv4, and the unknown namespace cannot be opened.
  EXPECT_FALSE(Trigger::Start({world_->EdgeNs(), "10.9.9.9"}, nullptr));
  EXPECT_FALSE(Trigger::Start({world_->EdgeNs(), "edge"}, nullptr));
  EXPECT_FALSE(Trigger::Start({"no-such-namespace", world_->EdgeAddress()}, nullptr));
  // Has to stay alive through the next line: it holds both ports, and the sockets set no option to
  // share them.
  auto first = Trigger::Start({world_->EdgeNs(), world_->EdgeAddress()}, nullptr);
  ASSERT_TRUE(first);
  EXPECT_FALSE(Trigger::Start({world_->EdgeNs(), world_->EdgeAddress()}, nullptr)) << "ports taken";
}

}  // namespace
}  // namespace edgeworld
