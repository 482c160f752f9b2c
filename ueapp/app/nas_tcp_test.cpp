// NAS over TCP: the framing, the connect with its limit on the clock, the
// reader with its re-connect, and the writer, against an in-test peer.
#include "ueapp/app/nas_tcp.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <poll.h>

#include <asio.hpp>

#include "common/base/gofmt.h"
#include "ueapp/app/testing/nas_test_peer.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"

namespace app {
namespace {

using testing::Bytes;
using testing::Eventually;
using testing::LogCapture;
using testing::NasPeer;
using Pdus = std::vector<Bytes>;

Bytes Pdu(std::size_t n, uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Framed(const Bytes& pdu) { return *FrameNasPdu(pdu); }

using Sockets = std::vector<std::unique_ptr<asio::ip::tcp::socket>>;

// Waits (real time) until one of `socks`, each connecting to a listener
// made with a backlog of 0, is connected: the listener's queue is then full
// and a later SYN goes unanswered.
bool OneConnected(const Sockets& socks) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<pollfd> fds;
    for (const auto& s : socks) fds.push_back({s->native_handle(), POLLOUT, 0});
    for (const auto& f : fds) {
      if ((f.revents & POLLOUT) && !(f.revents & (POLLERR | POLLHUP))) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) return false;
    for (const auto& f : fds) {
      if ((f.revents & POLLOUT) && !(f.revents & (POLLERR | POLLHUP))) return true;
    }
  }
}

TEST(NasFraming, FrameCarriesTheLengthBigEndian) {
  EXPECT_EQ(Framed({0x7E, 0x00, 0x48}), (Bytes{0x00, 0x03, 0x7E, 0x00, 0x48}));
  EXPECT_EQ(Framed(Pdu(300, 1))[0], 0x01);
  EXPECT_EQ(Framed(Pdu(300, 1))[1], 0x2C);
  EXPECT_EQ(Framed(Pdu(kMaxNasFrame, 0)).size(), kMaxNasFrame + 2);
  EXPECT_FALSE(FrameNasPdu(Bytes{}));
  EXPECT_FALSE(FrameNasPdu(Pdu(kMaxNasFrame + 1, 0)));
}

TEST(NasFraming, DeframerHandsWholePdusInOrderAcrossAnySplit) {
  const Bytes a = Pdu(3, 0x10), b = Pdu(42, 0x20), c = Pdu(kMaxNasFrame, 0x30);
  const Bytes stream = Cat({Framed(a), Framed(b), Framed(c)});
  // Every cut into two reads, and every octet on its own.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    NasDeframer d;
    Pdus got;
    for (auto part : {std::span<const uint8_t>(stream).first(cut), std::span<const uint8_t>(stream).subspan(cut)}) {
      auto r = d.Feed(part);
      ASSERT_TRUE(r) << cut;
      got.insert(got.end(), r->begin(), r->end());
    }
    ASSERT_EQ(got, (Pdus{a, b, c})) << cut;
    EXPECT_EQ(d.Buffered(), 0u);
  }
  NasDeframer d;
  Pdus got;
  for (uint8_t o : stream) {
    auto r = d.Feed(std::span<const uint8_t>(&o, 1));
    ASSERT_TRUE(r);
    got.insert(got.end(), r->begin(), r->end());
  }
  EXPECT_EQ(got, (Pdus{a, b, c}));
}

TEST(NasFraming, BadLengthsBreakTheStreamForGood) {
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t good;  // PDUs before the break
  };
  const Case cases[] = {
      {"length 0", {0x00, 0x00, 0x7E}, 0},
      {"one above the largest", {0x08, 0x08}, 0},
      {"all ones", {0xFF, 0xFF, 0x01}, 0},
      {"good then length 0", Cat({Framed({0x7E, 0x00, 0x48}), Bytes{0x00, 0x00}}), 1},
      {"two good then too long", Cat({Framed({0x7E, 0x00, 0x48}), Framed({0x7E, 0x00, 0x46}), Bytes{0x09, 0x00}}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NasDeframer d;
    auto r = d.Feed(c.stream);
    if (c.good > 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), c.good);
      ASSERT_TRUE(d.Broken());
      r = d.Feed({});
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), d.Broken());
    EXPECT_NE(r.error().Text().find("NAS stream broken: PDU length"), std::string::npos);
    // Nothing more comes out of a broken stream, not even good frames.
    auto again = d.Feed(Framed({0x7E, 0x00, 0x48}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), r.error());
  }
}

TEST(NasFraming, ResolveTable) {
  struct Case {
    const char* in;
    std::string out;  // "" for an error
  };
  const Case cases[] = {
      {"127.0.0.1:3000", "127.0.0.1:3000"},
      {"10.45.0.1:20000", "10.45.0.1:20000"},
      {"[::1]:80", "[::1]:80"},
      {"10.45.0.1", ""},
      {"10.45.0.1:", ""},
      {"::1:80", ""},
      {"[::1:80", ""},
      {"10.45.0.1:70000", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ResolveTCPAddr(c.in);
    EXPECT_EQ(r ? *r : "", c.out);
  }
}

class NasTcp : public testing::SessionFixture {
 protected:
  // The PDUs handed to the NAS front end, by its "TCP Msg" lines.
  std::vector<std::string> Got() {
    std::vector<std::string> out;
    const std::string mark = "msg=\"TCP Msg: ";
    for (const auto& line : rx_.Lines()) {
      auto at = line.find(mark);
      if (at == std::string::npos) continue;
      at += mark.size();
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }
  bool WaitGot(std::size_t n) {
    return Eventually([&] { return Got().size() >= n; });
  }
  // Moves the clock to the end of the re-dial's pause once it waits (a
  // deadline within the longest pause: a dial's own limit lies further).
  ::testing::AssertionResult NextRedial() {
    if (Eventually([&] {
          auto d = clock_->NextDeadline();
          if (!d || *d - clock_->Now() > kNasRedialLongestWait) return false;
          clock_->Set(*d);
          return true;
        }))
      return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << "no re-dial waits; " << clock_->Pending() << " timers; the reader's lines:";
    for (const auto& l : rx_.Lines()) {
      if (l.find("TCP") != std::string::npos || l.find("reEstablish") != std::string::npos) r << "\n" << l;
    }
    return r;
  }
  void ConnectFailures(LogCapture& logs);
  bool Connect() {
    return sess_->Run([&] {
      sess_->changeUeState(TCP_CONNECTING);
      return bool(sess_->establishNASConnection(peer_->Endpoint())) && peer_->Accept();
    });
  }

  LogCapture rx_;
  std::unique_ptr<NasPeer> peer_ = std::make_unique<NasPeer>();
};

TEST_F(NasTcp, ConnectReadsAndWritesFramedPdus) {
  LogCapture& logs = rx_;
  ASSERT_TRUE(Connect());
  EXPECT_EQ(sess_->GetState(), TCP_CONNECTED);
  EXPECT_EQ(logs.With("UE_LOG: TCP CONNECTION ESTABLSIHED For NAS Messages: " + peer_->Endpoint()).size(), 1u);
  // The PDUs below are no messages: in DE-REGISTERED their failures change
  // nothing.
  sess_->changeUeState(DE_REGISTERED);
  // Two PDUs in one write, then one split over two writes.
  const Bytes a = {0x7E, 0x00, 0x42, 0x01}, b = Pdu(60, 0x40), c = Pdu(700, 0x80);
  peer_->Write(Cat({Framed(a), Framed(b)}));
  Bytes fc = Framed(c);
  peer_->Write(Bytes(fc.begin(), fc.begin() + 300));
  ASSERT_TRUE(WaitGot(2));
  EXPECT_EQ(Got().size(), 2u);
  peer_->Write(Bytes(fc.begin() + 300, fc.end()));
  ASSERT_TRUE(WaitGot(3));
  EXPECT_EQ(Got(), (std::vector<std::string>{base::Hex(a), base::Hex(b), base::Hex(c)}));

  ASSERT_TRUE(sess_->sendTCPMsg({0x7E, 0x00, 0x43}));
  EXPECT_EQ(peer_->Read(5), (Bytes{0x00, 0x03, 0x7E, 0x00, 0x43}));
  EXPECT_EQ(logs.With("Sent: Bytes : 3").size(), 1u);
  EXPECT_EQ(logs.With("Sent: TCP Msg: 7e0043").size(), 1u);

  // Clean-up closes the connection and the reader ends.
  sess_->Cleanup();
  EXPECT_TRUE(logs.WaitFor("tcpRead: Stopping TCP Read"));
  auto s = sess_->sendTCPMsg({0x7E, 0x00, 0x43});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "TCP Connection not found");
}

TEST_F(NasTcp, ConnectFailures) {
  LogCapture& logs = rx_;
  sess_->Run([&] { ConnectFailures(logs); });
}

// The connects of ConnectFailures, as session work.
void NasTcp::ConnectFailures(LogCapture& logs) {
  sess_->changeUeState(TCP_CONNECTING);
  auto s = sess_->establishNASConnection("10.45.0.1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ResolveTCPAddr[10.45.0.1] failed:  address 10.45.0.1: missing port in address");
  // A port nobody listens on.
  std::string closed;
  {
    NasPeer gone;
    closed = gone.Endpoint();
  }
  s = sess_->establishNASConnection(closed);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("dial failed for conn[" + closed + "] ERROR: dial tcp " + closed + ": ", 0), 0u)
      << s.error().Text();
  EXPECT_EQ(logs.With("dial failed for conn[").size(), 1u);
  EXPECT_EQ(sess_->GetState(), TCP_CONNECTING);
  EXPECT_EQ(UESessTesting::tcpConn(*sess_), nullptr);
}

TEST_F(NasTcp, ConnectGivesUpAfterTenSecondsOnTheClock) {
  // A listener that never accepts and whose queue is full: the next SYN
  // goes unanswered and the connect stays pending.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io);
  full.open(asio::ip::tcp::v4());
  full.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  std::string ep = fmt::format("127.0.0.1:{}", full.local_endpoint().port());
  Sockets fillers;
  for (int i = 0; i < 4; ++i) {
    // Started at once, never waited for (io is never run).
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    s->async_connect(full.local_endpoint(), [](const asio::error_code&) {});
    fillers.push_back(std::move(s));
  }
  ASSERT_TRUE(OneConnected(fillers));
  std::optional<base::Status> result;
  std::atomic<bool> done{false};
  std::thread t([&] {
    sess_->Run([&] {
      sess_->changeUeState(TCP_CONNECTING);
      result = sess_->establishNASConnection(ep);
    });
    done = true;
  });
  ASSERT_TRUE(clock_->WaitForPending(1));
  const base::TimePoint start = clock_->Now();
  // The dial's limit is its one timer on the clock: 10 s from the start.
  EXPECT_EQ(clock_->NextDeadline(), start + base::Second * 10);
  clock_->Advance(base::Second * 9);
  EXPECT_EQ(clock_->Pending(), 1u);
  EXPECT_FALSE(done.load());
  clock_->Advance(base::Second);
  t.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().Text(), "dial failed for conn[" + ep + "] ERROR: dial tcp " + ep + ": i/o timeout");
  EXPECT_EQ(sess_->GetState(), TCP_CONNECTING);
}

TEST_F(NasTcp, AReadFailureBeforeThePduSessionEndsTheReader) {
  LogCapture& logs = rx_;
  ASSERT_TRUE(Connect());
  peer_->Reset();
  ASSERT_TRUE(logs.WaitFor("tcpRead: Stopping TCP Read"));
  EXPECT_EQ(logs.With("TCP Conn Read Failed: ").size(), 1u);
  EXPECT_EQ(logs.With("reEstablishTCP ERROR: Ignoring reEstablishTCP in current state[TCP-CONNECTED] ").size(), 1u);
  // The reader ended without a re-dial or a wait for one.
  EXPECT_EQ(clock_->Pending(), 0u);
  EXPECT_FALSE(peer_->Pending());
  EXPECT_EQ(sess_->GetState(), TCP_CONNECTED);
}

TEST_F(NasTcp, BrokenFramingIsAReadFailure) {
  LogCapture& logs = rx_;
  ASSERT_TRUE(Connect());
  sess_->changeUeState(DE_REGISTERED);
  peer_->Write(Cat({Framed({0x7E, 0x00, 0x42}), Bytes{0x00, 0x00, 0x7E}}));
  ASSERT_TRUE(logs.WaitFor("tcpRead: Stopping TCP Read"));
  EXPECT_EQ(logs.With("TCP Conn Read Failed: NAS stream broken: PDU length 0 outside 1..2055").size(), 1u);
  // What came whole before the break was handed on.
  EXPECT_EQ(Got(), std::vector<std::string>{"7e0042"});
}

TEST_F(NasTcp, AReadFailureInThePduSessionReconnectsToTheSameEndpoint) {
  LogCapture& logs = rx_;
  ASSERT_TRUE(Connect());
  sess_->changeUeState(PDU_ESTABLISHED);
  peer_->Reset();
  // The re-dial waits its first pause on the clock.
  ASSERT_TRUE(NextRedial());
  ASSERT_TRUE(peer_->Accept());
  ASSERT_TRUE(logs.WaitFor("TCP Conn Reestablished"));
  EXPECT_EQ(peer_->Accepted(), 2);
  EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHED);
  peer_->Write(Framed({0x7E, 0x00, 0x68, 0x01}));
  ASSERT_TRUE(WaitGot(1));
  EXPECT_EQ(Got(), std::vector<std::string>{"7e006801"});
  ASSERT_TRUE(sess_->sendTCPMsg({0x7E, 0x00, 0x67}));
  EXPECT_EQ(peer_->Read(5), (Bytes{0x00, 0x03, 0x7E, 0x00, 0x67}));

  // Re-dials that are refused: each after a longer pause, then the session
  // ends as on a lost link instead of staying connected without one.
  std::string ep = peer_->Endpoint();
  peer_ = std::make_unique<NasPeer>();
  for (int i = 0; i < kNasRedialAttempts; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(NextRedial());
    ASSERT_TRUE(logs.WaitFor("reEstablishTCP ERROR: dial failed for conn[" + ep + "] ERROR: ", i + 1));
  }
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->EventName, "DataSessionReleased");
  EXPECT_EQ(ev->Code, UeEventCodeDataSessionReleased);
  ASSERT_TRUE(logs.WaitFor("tcpRead: Stopping TCP Read"));
  EXPECT_EQ(logs.With("reEstablishTCP ERROR: NAS connection to " + ep + " lost: 8 re-dials failed").size(), 1u);
  EXPECT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
  EXPECT_EQ(UESessTesting::tcpConn(*sess_), nullptr);
  EXPECT_EQ(clock_->Pending(), 0u);
}

TEST_F(NasTcp, ALinkThatCarriedAPduStartsTheRedialCountAgain) {
  LogCapture& logs = rx_;
  ASSERT_TRUE(Connect());
  sess_->changeUeState(PDU_ESTABLISHED);
  const std::string ep = peer_->Endpoint();
  const auto port = static_cast<uint16_t>(std::stoi(ep.substr(ep.rfind(':') + 1)));
  peer_.reset();  // the edge goes away: re-dials are refused
  std::size_t refused = 0;
  for (int i = 0; i < kNasRedialAttempts - 1; ++i) {
    ASSERT_TRUE(NextRedial());
    ASSERT_TRUE(logs.WaitFor("reEstablishTCP ERROR: dial failed for conn[" + ep + "] ERROR: ", ++refused));
  }
  // Back at the last attempt; the new link carries a PDU, then breaks.
  asio::io_context io;
  asio::ip::tcp::acceptor back(io);
  back.open(asio::ip::tcp::v4());
  back.set_option(asio::socket_base::reuse_address(true));
  back.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  back.listen();
  ASSERT_TRUE(NextRedial());
  asio::ip::tcp::socket link(io);
  back.accept(link);
  ASSERT_TRUE(logs.WaitFor("TCP Conn Reestablished"));
  sess_->changeUeState(DE_REGISTERED);  // the PDU is no message: its failure changes nothing
  asio::write(link, asio::buffer(Framed({0x7E, 0x00, 0x68, 0x01})));
  ASSERT_TRUE(WaitGot(1));
  sess_->changeUeState(PDU_ESTABLISHED);
  link.close();
  back.close();
  // The whole count again before the session ends.
  for (int i = 0; i < kNasRedialAttempts; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(NextRedial());
    ASSERT_TRUE(logs.WaitFor("reEstablishTCP ERROR: dial failed for conn[" + ep + "] ERROR: ", ++refused));
    EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHED);
  }
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->EventName, "DataSessionReleased");
  EXPECT_EQ(refused, static_cast<std::size_t>(2 * kNasRedialAttempts - 1));
}

// A NAS front that accepts each connection and closes it at once.
class AcceptAndClose {
 public:
  AcceptAndClose() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        asio::error_code ec;
        asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) {
          // The next connection, or a look at the stop flag every 50 ms.
          pollfd p{acceptor_.native_handle(), POLLIN, 0};
          (void)::poll(&p, 1, 50);
          continue;
        }
        ++accepted_;
        s.close(ec);
      }
    });
  }
  ~AcceptAndClose() {
    stop_ = true;
    thread_.join();
  }
  std::string Endpoint() const { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  int Accepted() const { return accepted_.load(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(NasTcp, AnEdgeThatAcceptsAndClosesIsDialledAtAPaceAndThenGivenUp) {
  LogCapture& logs = rx_;
  AcceptAndClose edge;
  sess_->Run([&] {
    sess_->changeUeState(TCP_CONNECTING);
    ASSERT_TRUE(sess_->establishNASConnection(edge.Endpoint()));
    sess_->changeUeState(PDU_ESTABLISHED);
  });
  ASSERT_FALSE(HasFatalFailure());
  const base::TimePoint start = clock_->Now();
  for (int i = 0; i < kNasRedialAttempts; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(logs.WaitFor("TCP Conn Read Failed: ", i + 1));
    ASSERT_TRUE(NextRedial());
    ASSERT_TRUE(Eventually([&] { return edge.Accepted() == i + 2; }));
  }
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->EventName, "DataSessionReleased");
  EXPECT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
  // The first dial and the bounded re-dials, no more; at this pace the
  // dials per second of the clock stay far below 20.
  EXPECT_EQ(edge.Accepted(), 1 + kNasRedialAttempts);
  const double seconds = std::chrono::duration<double>(clock_->Now() - start).count();
  EXPECT_GE(seconds, 16.0);
  EXPECT_LT(edge.Accepted() / seconds, 1.0);
  EXPECT_EQ(logs.With("TCP Conn Reestablished").size(), static_cast<std::size_t>(kNasRedialAttempts));
  EXPECT_EQ(logs.With("reEstablishTCP ERROR: NAS connection to " + edge.Endpoint() + " lost: 8 re-dials failed").size(),
            1u);
}

TEST_F(NasTcp, ADisconnectDuringABlackHoledRedialIsNotHeldUp) {
  LogCapture& logs = rx_;
  // A listener that never accepts: the session's connection waits in its
  // queue; once that is full, further SYNs go unanswered.
  asio::io_context io;
  asio::ip::tcp::acceptor hole(io);
  hole.open(asio::ip::tcp::v4());
  hole.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  hole.listen(0);
  const std::string ep = fmt::format("127.0.0.1:{}", hole.local_endpoint().port());
  sess_->Run([&] {
    sess_->changeUeState(TCP_CONNECTING);
    ASSERT_TRUE(sess_->establishNASConnection(ep));
    sess_->changeUeState(PDU_ESTABLISHED);
  });
  ASSERT_FALSE(HasFatalFailure());
  Sockets fillers;
  auto fill = [&] {
    for (int i = 0; i < 4; ++i) {
      auto f = std::make_unique<asio::ip::tcp::socket>(io);
      f->async_connect(hole.local_endpoint(), [](const asio::error_code&) {});
      fillers.push_back(std::move(f));
    }
  };
  // The queue holds the session's connection: these wait unanswered.
  fill();
  // The session's connection is taken from the queue and closed; fillers
  // take its place at once.
  asio::ip::tcp::socket taken(io);
  hole.accept(taken);
  fill();
  ASSERT_TRUE(OneConnected(fillers));
  taken.close();
  ASSERT_TRUE(logs.WaitFor("TCP Conn Read Failed: "));
  ASSERT_TRUE(NextRedial());
  // The re-dial hangs in its connect, its limit a timer on the clock.
  ASSERT_TRUE(clock_->WaitForPending(1));

  // The user's Disconnect goes through at once, without the clock moving.
  auto disconnect = std::async(std::launch::async, [&] { srv_->SendPDURelReq(); });
  ASSERT_EQ(disconnect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(sess_->GetState(), PDU_RELEASING);
  ASSERT_TRUE(logs.WaitFor("reEstablishTCP ERROR: dial failed for conn[" + ep + "] ERROR: dial tcp " + ep +
                           ": operation cancelled"));
  ASSERT_TRUE(logs.WaitFor("tcpRead: Stopping TCP Read"));
  EXPECT_EQ(logs.With("reEstablishTCP ERROR: Ignoring reEstablishTCP in current state[PDU-RELEASING] ").size(), 1u);
  EXPECT_EQ(logs.With("TCP Conn Reestablished").size(), 0u);
}

TEST_F(NasTcp, AWriteThatFailsIsReported) {
  LogCapture& logs = rx_;
  ASSERT_TRUE(Connect());
  // The connection is closed under the writer.
  sess_->Run([&] { UESessTesting::tcpConn(*sess_)->Close(); });
  auto s = sess_->sendTCPMsg({0x7E, 0x00, 0x43});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("write to TCP connection failed: write tcp " + peer_->Endpoint() + ": ", 0), 0u)
      << s.error().Text();
  EXPECT_EQ(logs.With("write to TCP connection failed: ").size(), 1u);
}

}  // namespace
}  // namespace app
