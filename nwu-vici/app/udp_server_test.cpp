// The NWu endpoint over real loopback sockets: an NWu peer on 127.0.0.1 and
// a stranger on 127.0.0.2. Every wait is bounded by a generous limit and
// ends on an observable event (a dispatch, a log line, the loop's return).
#include "nwu-vici/app/udp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/eventually.h"
#include "common/base/gofmt.h"
#include "nwu-vici/app/testing/test_util.h"

namespace vici {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using base::Eventually;

// A UDP socket of the test: the NWu side or a stranger.
class Peer {
 public:
  // Port 0 stays in the zeroed address, so the kernel picks a free port at bind, and getsockname
  // then reads the chosen one into addr_. That is why Addr() can be compared with the sender the
  // endpoint reports. A failure isn't thrown but kept for ok().
  explicit Peer(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof addr_.sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_.sa), &len);
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const UDPAddr& Addr() const { return addr_; }
  // True only when the whole datagram was handed to the kernel; it says nothing about the receiver
  // having read it.
  bool Send(const Bytes& b, const UDPAddr& to) {
    return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to.sa), sizeof to.sa) ==
           static_cast<ssize_t>(b.size());
  }
  // The next datagram, waiting at most `limit`.
  std::optional<Bytes> Recv(std::chrono::milliseconds limit) {
    // SO_RCVTIMEO takes seconds and microseconds apart: 1500 ms becomes 1 s and 500000 us. The
    // limit must be above zero, because a zero timeout means waiting without end.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes buf(2048);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // A timeout and a socket error both end here. An empty datagram gives n = 0 and comes back as
    // an empty vector, not as nullopt.
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Whether a datagram is waiting now.
  bool Pending() {
    uint8_t b;
    // MSG_PEEK leaves the datagram queued for a later Recv, and MSG_DONTWAIT makes an empty queue
    // return -1 at once. One octet of buffer is enough, since only the presence of a datagram
    // matters.
    return ::recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  UDPAddr addr_;
};

// The arguments of one dispatch, held by value so that the test can read them after the callback
// has returned.
struct Dispatched {
  uint64_t ctx;
  VICIUDPMsg msg;
  UDPAddr from;
};

// Runs the endpoint's blocking loop on loop_ while the test body acts as its peers. The dispatch
// callback appends to got_ under mu_, and the test reads it through Count() and At(). result_ has
// no lock: it is written by the loop thread and may be read only after loop_ is joined.
class NWuEndpoint : public ::testing::Test {
 protected:
  // Returns before the socket is bound. With port 0 the real port is known only after
  // WaitListening succeeds, so tests wait for that before they use LocalAddr().
  void Start(std::string service = "127.0.0.1:0", std::string nwu = kDefaultNWuAddress) {
    server_ = std::make_unique<VICIUDPServer>(
        std::move(service),
        [this](uint64_t ctx, VICIUDPMsg msg, const UDPAddr& from) {
          // Thrown before the message is recorded, so a faulting dispatch never adds to Count().
          if (throwOnCtx_ && ctx == *throwOnCtx_) throw std::runtime_error("dispatch fault");
          std::lock_guard l(mu_);
          got_.push_back({ctx, std::move(msg), from});
        },
        std::move(nwu));
    loop_ = std::thread([this] { result_ = server_->StartUdpServer(); });
  }
  void TearDown() override {
    // The close comes before the join because it is what makes a running loop return; joining
    // first would hang. Tests that join loop_ themselves are covered by the joinable check.
    if (server_) server_->Close();
    if (loop_.joinable()) loop_.join();
  }
  std::size_t Count() {
    std::lock_guard l(mu_);
    return got_.size();
  }
  // Returns a copy, since a reference into got_ could dangle when a later dispatch makes the
  // vector grow. An index not yet dispatched throws std::out_of_range.
  Dispatched At(std::size_t i) {
    std::lock_guard l(mu_);
    return got_.at(i);
  }
  // Sends and waits until the endpoint has dispatched `n` messages in all.
  void SendAndWaitDispatched(Peer& p, const Bytes& b, std::size_t n) {
    // `n` is the total since Start, not the number for this send. A failed ASSERT leaves only this
    // helper; the calling test runs on.
    ASSERT_TRUE(p.Send(b, server_->LocalAddr()));
    ASSERT_TRUE(Eventually([&] { return Count() >= n; })) << "dispatch " << n << " never came";
  }

  testing::LogCapture log_;
  std::unique_ptr<VICIUDPServer> server_;
  std::thread loop_;
  base::Status result_;
  std::mutex mu_;
  std::vector<Dispatched> got_;
  // Read by the callback without the lock, so it must be set before Start.
  std::optional<uint64_t> throwOnCtx_;
};

// Encodes a context item followed by a payload item. The framing takes 15 octets: 5 of header, 7
// for the context item (3 + 4) and 3 ahead of the payload. An empty payload thus gives 15 octets,
// and one of 1000 gives 1015.
Bytes Msg(uint8_t id, uint64_t ctx, Bytes payload) {
  return EncodeVICIUDPMsg(NewVICIUDPMsg(id, ctx, std::move(payload)));
}

TEST_F(NWuEndpoint, DatagramsReachTheDispatchInOrderAndAnswersGoBack) {
  Start();
  ASSERT_TRUE(server_->WaitListening(10s));
  EXPECT_EQ(server_->LocalAddr().IP(), "127.0.0.1");
  Peer nwu("127.0.0.1");
  ASSERT_TRUE(nwu.ok());

  // The child status datagram whose msgLen (17) is not its size (24).
  Bytes child104 = *base::Unhex("680000110201000400000007020009000000000cc0a87c64");
  // Sent without waiting, so that two datagrams can be queued together and the order of At(0) and
  // At(1) means something.
  ASSERT_TRUE(nwu.Send(Msg(NWuGetQosParams, 7, {}), server_->LocalAddr()));
  SendAndWaitDispatched(nwu, child104, 2);
  Dispatched qos = At(0), child = At(1);
  EXPECT_EQ(qos.ctx, 7u);
  EXPECT_EQ(qos.msg.msgID, NWuGetQosParams);
  EXPECT_EQ(qos.from, nwu.Addr());
  EXPECT_EQ(child.ctx, 7u);
  EXPECT_EQ(child.msg.msgID, NWuCreateChildStatus);
  EXPECT_EQ(child.msg.msgLen, 17);
  ASSERT_EQ(child.msg.aTLV.size(), 2u);
  EXPECT_EQ(base::Hex(child.msg.aTLV[1].aVal), "000000000cc0a87c64");

  // A session answers the sender through the endpoint's socket.
  ASSERT_TRUE(server_->SendTo(Msg(NWuQosParamsRsp, 7, MarshalNWuQosInfo(5, 9)), qos.from));
  auto answer = nwu.Recv(10s);
  ASSERT_TRUE(answer);
  // Here the length field does match the size: 0x14 is 20 octets, made of 5 of header, 7 of
  // context item and 8 of payload item.
  EXPECT_EQ(base::Hex(*answer),
            "650000140201000400000007020005050109"
            "0000");

  // The log texts are matched as they are written, odd spellings included, so changing one in the
  // endpoint breaks these checks.
  EXPECT_TRUE(log_.HasLine("trace", "Entering UdpServer:StartudpServer"));
  EXPECT_TRUE(log_.HasLine("trace", "UDP: Resolved Address[127.0.0.1:0]"));
  EXPECT_TRUE(log_.HasLine("trace", fmt::format("UDP: Received new msg from [{}]", nwu.Addr().String())));
  EXPECT_TRUE(log_.HasLine("trace", "Rx Raw Buffer: 680000110201000400000007020009000000000cc0a87c64"));
  EXPECT_TRUE(log_.HasLine("trace", "Exiting VICIUDPServer:UdpHanldeRxMsg"));
}

TEST_F(NWuEndpoint, TheContextIsFoundByTypeAndThePayloadIsTheSecondItem) {
  Start();
  ASSERT_TRUE(server_->WaitListening(10s));
  Peer nwu("127.0.0.1");
  // Payload first, context id second.
  VICIUDPMsg swapped = NewVICIUDPMsg(NWuCreateChildStatus, 9, MarshalChildResult({NWuSuccess, 3, 0}));
  // Only the order changes; the item count and the total size stay as they were.
  std::swap(swapped.aTLV[0], swapped.aTLV[1]);
  SendAndWaitDispatched(nwu, EncodeVICIUDPMsg(swapped), 1);
  Dispatched d = At(0);
  EXPECT_EQ(d.ctx, 9u);
  ASSERT_EQ(d.msg.aTLV.size(), 2u);
  EXPECT_EQ(d.msg.aTLV[1].aType, AttrContextID);  // what a state takes as the payload
  // The index counts from zero, so 1 is the second item, where the swap put the context id.
  EXPECT_TRUE(log_.HasLine("trace", "N3iwfEap5gEapCtxId : Tlv idx: 1"));
}

TEST_F(NWuEndpoint, DatagramsWithoutAUsableContextOrThatDoNotDecodeAreDropped) {
  Start();
  ASSERT_TRUE(server_->WaitListening(10s));
  Peer nwu("127.0.0.1");
  struct Row {
    const char* name;
    Bytes datagram;
    const char* line;  // the line that marks the drop
  } rows[] = {
      {"only a payload item", *base::Unhex("680000000102000100"), "udpHandleRxMsg: couldn't get ueContextId"},
      {"3-octet context id", *base::Unhex("68000000020100030000070200010000"),
       "udpHandleRxMsg: couldn't get ueContextId"},
      {"3 items announced, 2 present", *base::Unhex("6800000003010004000000070200010000"),
       "Failure during UDP msg handling...ERROR: item 3 of 3: EOF"},
      {"value past the end", *base::Unhex("68000000020100040000000702000900"),
       "Failure during UDP msg handling...ERROR: item 2 of 2: value of 9 octets runs past the end (1 left)"},
      {"short header", *base::Unhex("680000"), "Failure during UDP msg handling...ERROR: header: unexpected EOF"},
  };
  for (const auto& row : rows) {
    // The first two rows expect the same line, so its mere presence would prove nothing for the
    // second. Only a count above the earlier one shows that this datagram was dropped.
    int before = log_.Count(row.line);
    ASSERT_TRUE(nwu.Send(row.datagram, server_->LocalAddr())) << row.name;
    EXPECT_TRUE(Eventually([&] { return log_.Count(row.line) > before; })) << row.name;
    EXPECT_EQ(Count(), 0u) << row.name;
  }
  EXPECT_TRUE(log_.HasLine("error", "Failure during UDP msg handling...ERROR: header: unexpected EOF"));
  // Nothing was answered, and the endpoint goes on.
  EXPECT_FALSE(nwu.Pending());
  SendAndWaitDispatched(nwu, Msg(NWuDeleteIKESAStatus, 4, {}), 1);
  EXPECT_EQ(At(0).ctx, 4u);
}

TEST_F(NWuEndpoint, ALongDatagramIsCutTo1024Octets) {
  Start();
  ASSERT_TRUE(server_->WaitListening(10s));
  Peer nwu("127.0.0.1");
  // Items inside the first 1024 octets are taken; what follows is cut off.
  Bytes inside = Msg(NWuCreateChildStatus, 5, Bytes(1000, 0x42));  // 1015 octets
  // The cut at 1024 keeps the 1015 octets of the message and 9 of the filler, and those trailing
  // octets don't stop it from being decoded.
  inside.resize(1500, 0xee);
  SendAndWaitDispatched(nwu, inside, 1);
  EXPECT_EQ(At(0).msg.aTLV[1].aVal, Bytes(1000, 0x42));

  // A payload that reaches past octet 1024 no longer fits once cut.
  Bytes across = Msg(NWuCreateChildStatus, 6, Bytes(1100, 0x42));
  // The message alone is 1115 octets. After the cut, 1024 - 15 = 1009 octets remain for a value
  // that announces 1100, which is the number in the expected line.
  across.resize(1500, 0xee);
  const char* line =
      "Failure during UDP msg handling...ERROR: item 2 of 2: value of 1100 octets runs past the end (1009 left)";
  ASSERT_TRUE(nwu.Send(across, server_->LocalAddr()));
  EXPECT_TRUE(Eventually([&] { return log_.Has(line); }));
  EXPECT_EQ(Count(), 1u);
}

TEST_F(NWuEndpoint, OnlyTheNWuAddressIsHeard) {
  Start();
  ASSERT_TRUE(server_->WaitListening(10s));
  Peer stranger("127.0.0.2");
  ASSERT_TRUE(stranger.ok()) << "cannot bind 127.0.0.2";
  ASSERT_TRUE(stranger.Send(Msg(NWuGetQosParams, 7, {}), server_->LocalAddr()));
  std::string line = fmt::format("UDP: Dropping datagram of 15 octets from [{}]: not the NWu address 127.0.0.1",
                                 stranger.Addr().String());
  // Waiting for the drop line first gives the zero count below its meaning; checked earlier, it
  // could pass merely because the datagram had not been read yet.
  ASSERT_TRUE(Eventually([&] { return log_.HasLine("error", line); }));
  EXPECT_EQ(Count(), 0u);
  EXPECT_FALSE(stranger.Pending());

  // The NWu side on any port is heard.
  Peer nwu("127.0.0.1");
  SendAndWaitDispatched(nwu, Msg(NWuGetQosParams, 7, {}), 1);
  EXPECT_EQ(At(0).from, nwu.Addr());
}

TEST_F(NWuEndpoint, AnotherConfiguredNWuAddressShutsOutLoopback) {
  Start("127.0.0.1:0", "127.0.0.2");
  ASSERT_TRUE(server_->WaitListening(10s));
  Peer local("127.0.0.1"), nwu("127.0.0.2");
  ASSERT_TRUE(nwu.ok());
  ASSERT_TRUE(local.Send(Msg(NWuGetQosParams, 1, {}), server_->LocalAddr()));
  ASSERT_TRUE(Eventually([&] {
    return log_.Count("UDP: Dropping datagram of 15 octets from [" + local.Addr().String() +
                      "]: not the NWu address 127.0.0.2") == 1;
  }));
  SendAndWaitDispatched(nwu, Msg(NWuGetQosParams, 2, {}), 1);
  EXPECT_EQ(At(0).ctx, 2u);
}

TEST_F(NWuEndpoint, AFaultInTheDispatchDoesNotEndTheEndpoint) {
  throwOnCtx_ = 66;
  Start();
  ASSERT_TRUE(server_->WaitListening(10s));
  Peer nwu("127.0.0.1");
  ASSERT_TRUE(nwu.Send(Msg(NWuGetQosParams, 66, {}), server_->LocalAddr()));
  // The fault is seen in the log before the next send, so message 67 proves that the loop outlived
  // it. As 66 was never recorded, 67 is the first entry.
  ASSERT_TRUE(Eventually([&] { return log_.Has("HandleCrash: dispatch fault"); }));
  SendAndWaitDispatched(nwu, Msg(NWuGetQosParams, 67, {}), 1);
  EXPECT_EQ(At(0).ctx, 67u);
}

TEST_F(NWuEndpoint, ClosingTheSocketEndsTheLoopWithTheReadError) {
  Start(":0");  // no host: loopback
  ASSERT_TRUE(server_->WaitListening(10s));
  // Taken before Close, because the expected error text names the address the socket was bound to.
  UDPAddr local = server_->LocalAddr();
  EXPECT_EQ(local.IP(), "127.0.0.1");
  server_->Close();
  // The join makes result_ readable here and leaves TearDown nothing to join.
  loop_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().Text(), fmt::format("read udp {}: use of closed network connection", local.String()));
  EXPECT_TRUE(log_.HasLine("trace", "Error VICIUDPServer, ListenPaket failed"));
  EXPECT_TRUE(log_.HasLine("trace", "Exiting UdpServer:StartudpServer"));
  auto s = server_->SendTo(Bytes{1}, local);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("use of closed network connection"), std::string::npos);
}

TEST_F(NWuEndpoint, ATakenPortEndsTheStart) {
  // Stays open for the whole test, which keeps its port taken while the endpoint tries to bind the
  // same one.
  Peer holder("127.0.0.1");
  ASSERT_TRUE(holder.ok());
  std::string service = holder.Addr().String();
  Start(service);
  // No Close is needed: the failed bind makes StartUdpServer return by itself.
  loop_.join();
  EXPECT_FALSE(server_->WaitListening(1ms));
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().Text(), fmt::format("listen udp {}: bind: Address already in use", service));
  EXPECT_TRUE(log_.HasLine("trace", "Error VICIUDPServer, ListenPaket failed"));
  EXPECT_TRUE(log_.HasLine("trace", "Exiting UdpServer:StartudpServer"));
  EXPECT_FALSE(server_->SendTo(Bytes{1}, holder.Addr()));
}

TEST_F(NWuEndpoint, AServiceThatDoesNotResolveEndsTheStart) {
  struct Row {
    const char* service;
    const char* err;
  } rows[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:x", "address 127.0.0.1:x: invalid port"},
  };
  for (const auto& row : rows) {
    // These starts fail before a datagram can be read, so they run on the test's own thread
    // without blocking, and the null dispatch is never called.
    VICIUDPServer s(row.service, nullptr);
    auto r = s.StartUdpServer();
    ASSERT_FALSE(r) << row.service;
    EXPECT_EQ(r.error().Text(), row.err);
    EXPECT_TRUE(log_.HasLine("trace", fmt::format("Error VICIUDPServer, Cannot resolve udpservie[{}]", row.service)));
  }
  // The service address is valid here, so the error can come only from the NWu address, which must
  // be a literal IPv4 address and not a host name.
  VICIUDPServer badNWu("127.0.0.1:0", nullptr, "nwu.example");
  auto r = badNWu.StartUdpServer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "NWu address \"nwu.example\" is not an IPv4 address");
}

}  // namespace
}  // namespace vici
