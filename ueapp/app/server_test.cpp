#include "ueapp/app/server.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "common/base/gofmt.h"
#include "tools/testpeers/foreignudp.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"

namespace app {
namespace {

using testing::Eventually;
using testing::LogCapture;

using Bytes = std::vector<uint8_t>;

Bytes Unhex(const std::string& s) {
  std::string clean;
  for (char c : s) {
    if (c != ' ') clean += c;
  }
  return base::Unhex(clean).value();
}

// A UDP peer on a loopback address and a free port: the plug-in, or a
// process that is not the plug-in.
class Peer {
 public:
  explicit Peer(const std::string& ip = "127.0.0.1", uint16_t port = 0) : sock_(io_) {
    sock_.open(asio::ip::udp::v4());
    sock_.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4(ip), port));
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }
  std::string Endpoint() const {
    auto e = sock_.local_endpoint();
    return e.address().to_string() + ":" + std::to_string(e.port());
  }
  void SendTo(const std::string& port, const Bytes& b) {
    sock_.send_to(asio::buffer(b), asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                           static_cast<uint16_t>(std::stoi(port))));
  }
  // The next datagram within `limit` (real time), or nothing.
  std::optional<Bytes> Receive(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    sock_.non_blocking(true);
    auto deadline = std::chrono::steady_clock::now() + limit;
    Bytes buf(4096);
    while (std::chrono::steady_clock::now() < deadline) {
      asio::error_code ec;
      asio::ip::udp::endpoint from;
      std::size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) return Bytes(buf.begin(), buf.begin() + n);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket sock_;
};

Bytes Msg(uint8_t msgID, const std::string& ctx, uint8_t type2, Bytes value) {
  ByteWriter w;
  EXPECT_TRUE(marshalUDPMsg(w, NewTwoTlvMsg(msgID, ctx, type2, std::move(value))));
  return w.Take();
}

// Items the session received, as "msgID context".
std::vector<std::string> Handled() {
  std::vector<std::string> out;
  for (const auto& c : Pending().Calls("ProcessEAP5GMessage")) out.push_back(c.detail);
  return out;
}
bool WaitHandled(std::size_t n) {
  return Eventually([&] { return Handled().size() >= n; });
}

// Both listeners on free ports, the plug-in peer and a current session.
class UeLink : public testing::SessionFixture {
 protected:
  void SetUp() override {
    testing::SessionFixture::SetUp();
    // The controller again, now naming the test's plug-in peer.
    sess_->Cleanup();
    srv_ = NewUDPServer(config_, "0", "0", plugin_.Endpoint());
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
    eapThread_ = std::thread([this] { eapResult_ = srv_->StartUDPServer(false, "eap5G"); });
    viciThread_ = std::thread([this] { viciResult_ = srv_->StartUDPServer(false, "vici"); });
    ASSERT_TRUE(srv_->WaitListening("eap5G", std::chrono::milliseconds(3000)));
    ASSERT_TRUE(srv_->WaitListening("vici", std::chrono::milliseconds(3000)));
    eapPort_ = srv_->GetPort("eap5G")->Port();
    viciPort_ = srv_->GetPort("vici")->Port();
  }
  void TearDown() override {
    srv_->StopUDPServers();
    if (eapThread_.joinable()) eapThread_.join();
    if (viciThread_.joinable()) viciThread_.join();
    testing::SessionFixture::TearDown();
  }
  Peer plugin_;
  std::thread eapThread_, viciThread_;
  base::Status eapResult_, viciResult_;
  std::string eapPort_, viciPort_;
};

TEST_F(UeLink, EndpointsByName) {
  EXPECT_EQ(srv_->GetPort("eap5G"), srv_->eap5g.get());
  EXPECT_EQ(srv_->GetPort("vici"), srv_->vici.get());
  EXPECT_EQ(srv_->GetPort("anything"), srv_->vici.get());
  EXPECT_EQ(srv_->GetPort("eap5G")->Service(), "127.0.0.1:" + eapPort_);
  EXPECT_NE(eapPort_, viciPort_);
}

TEST_F(UeLink, ReceivedDatagramsBecomeItemsOrAreDropped) {
  LogCapture logs;
  struct Case {
    const char* name;
    std::string hex;
    bool accepted;
    std::string context;
  } cases[] = {
      {"no TLVs", "0100000500", false, ""},
      {"one TLV", "010000090101000161", false, ""},
      {"under five octets", "0100", false, ""},
      {"empty datagram", "", false, ""},
      {"two TLVs",
       "0100000e02"
       "01000161"
       "020002aabb",
       true, "a"},
      {"three TLVs",
       "0100001403"
       "01000161"
       "020002aabb"
       "030003010203",
       true, "a"},
      {"wrong msgLen",
       "0100ffff02"
       "01000161"
       "020002aabb",
       true, "a"},
      {"first TLV of another type",
       "0100000e02"
       "04000161"
       "020002aabb",
       true, "a"},
      {"TLV past the end",
       "0100000e02"
       "01000161"
       "020009aabb",
       false, ""},
  };
  std::size_t handled = 0;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_.SendTo(eapPort_, Unhex(c.hex));
    if (c.accepted) {
      ++handled;
      ASSERT_TRUE(WaitHandled(handled));
      EXPECT_EQ(Handled().back(), "1 " + c.context);
      sess_->Run([&] { EXPECT_EQ(UESessTesting::contextID(*sess_).identifier, c.context); });
    }
    // The listener still reads the next datagram.
    plugin_.SendTo(eapPort_, Msg(1, "a", TlvEap, {static_cast<uint8_t>(round++)}));
    ++handled;
    ASSERT_TRUE(WaitHandled(handled));
    EXPECT_EQ(Handled().back(), "1 a");
  }
  EXPECT_EQ(logs.With("udpHandleRxMsg: Dropping datagram").size(), 5u);
  EXPECT_EQ(Handled().size(), handled);
}

TEST_F(UeLink, OnlyThePluginIsHeardAndAnswered) {
  LogCapture logs;
  // Before the plug-in has spoken there is nowhere to send.
  EXPECT_FALSE(sess_->sendToNwu(Msg(2, "x", TlvEap, {}), 0, "eap5G").has_value());
  EXPECT_EQ(logs.With("Exiting udpSendToNwu: Could not send UDP Message to NWu").size(), 1u);

  // Key requests are answered by the session work with a key message (no
  // key before the security mode procedure: a key TLV of length 0).

  Peer foreign;  // same address, another port
  Peer other("127.0.0.2");
  foreign.SendTo(eapPort_, Msg(4, "foreign", TlvEmpty, {}));
  foreign.SendTo(eapPort_, Msg(8, "foreign", TlvEap, Unhex("00000007 C0A80105 647CA8C0 72170000")));
  other.SendTo(viciPort_, Msg(105, "other", TlvEap, Unhex("00 0000002A 647DA8C0")));
  ASSERT_TRUE(Eventually([&] { return srv_->RefusedDatagrams() == 3; }));
  // One line a second per endpoint, with the count. A refusal is counted
  // before its line is written, so the lines are waited for.
  ASSERT_TRUE(logs.WaitFor("StartUDPServer[eap5G]: datagrams refused:"));
  ASSERT_TRUE(logs.WaitFor("StartUDPServer[vici]: datagrams refused:"));
  EXPECT_EQ(logs.With("StartUDPServer[eap5G]: datagrams refused: 1 (last: from 127.0.0.1:").size(), 1u);
  EXPECT_EQ(logs.With("StartUDPServer[vici]: datagrams refused: 1 (last: from 127.0.0.2:").size(), 1u);
  EXPECT_EQ(logs.With("not the plug-in endpoint " + plugin_.Endpoint()).size(), 2u);
  EXPECT_TRUE(Handled().empty());
  EXPECT_FALSE(srv_->GetPort("eap5G")->SrcAddress().has_value());
  EXPECT_FALSE(foreign.Receive(std::chrono::milliseconds(50)).has_value());

  // The plug-in's own key request is answered at its endpoint.
  plugin_.SendTo(eapPort_, Msg(4, "plugin", TlvEmpty, {}));
  auto answer = plugin_.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Msg(4, "plugin", TlvKey, {}));
  ASSERT_EQ(srv_->GetPort("eap5G")->SrcAddress()->String(), plugin_.Endpoint());

  // The child status endpoint takes the plug-in's endpoint only, and never
  // moves the reply address.
  foreign.SendTo(viciPort_, Msg(104, "plugin", TlvEap, Unhex("00 0000002A 647DA8C0")));
  plugin_.SendTo(viciPort_, Msg(104, "plugin", TlvEap, Unhex("00 0000002A 647DA8C0")));
  ASSERT_TRUE(WaitHandled(2));
  EXPECT_EQ(Handled()[1], "104 plugin");
  EXPECT_EQ(srv_->RefusedDatagrams(), 4u);
  EXPECT_EQ(srv_->GetPort("eap5G")->SrcAddress()->String(), plugin_.Endpoint());
  foreign.SendTo(eapPort_, Msg(4, "plugin", TlvEmpty, {}));
  ASSERT_TRUE(Eventually([&] { return srv_->RefusedDatagrams() == 5; }));
  EXPECT_FALSE(foreign.Receive(std::chrono::milliseconds(50)).has_value());
  EXPECT_EQ(Handled().size(), 2u);
  // Within the second no further line; a second later the next refusal
  // writes one with everything counted since.
  EXPECT_EQ(logs.With("StartUDPServer[eap5G]: datagrams refused:").size(), 1u);
  clock_->Advance(base::Second);
  foreign.SendTo(eapPort_, Msg(4, "plugin", TlvEmpty, {}));
  ASSERT_TRUE(logs.WaitFor("StartUDPServer[eap5G]: datagrams refused: 3 (last: from " + foreign.Endpoint() + ": not"));

  // A reply to a message that came in on "vici" still goes to the plug-in's
  // EAP-5G endpoint.
  ASSERT_TRUE(sess_->Run([&] { return sess_->sendToNwu(Msg(8, "ack", TlvEmpty, {}), 0, "eap5G"); }).has_value());
  auto ack = plugin_.Receive();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(base::Hex(*ack),
            "0800000e02"
            "01000361636b"
            "040000");
}

TEST_F(UeLink, KeysNeverReachTheLogOnTheWayThrough) {
  LogCapture logs;
  Bytes key = Unhex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
  Pending().SetHook([&](const PendingCall& c) {
    if (c.name == "ProcessEAP5GMessage" && c.detail.rfind("4 ", 0) == 0) {
      sess_->Run([&] {
        ByteWriter w;
        EXPECT_TRUE(marshalUDPMsg(w, NewTwoTlvMsg(4, UESessTesting::contextID(*sess_).identifier, TlvKey, key)));
        EXPECT_TRUE(sess_->sendToNwu(w.Take(), 0, "eap5G"));
      });
    }
  });
  plugin_.SendTo(eapPort_, Msg(4, "ctx", TlvEmpty, {}));
  ASSERT_TRUE(plugin_.Receive().has_value());
  plugin_.SendTo(eapPort_, Msg(5, "ctx", TlvKey, key));
  ASSERT_TRUE(WaitHandled(2));
  std::string keyHex = base::Hex(key);
  for (const auto& l : logs.Lines()) {
    EXPECT_EQ(l.find(keyHex), std::string::npos) << l;
    EXPECT_EQ(l.find("0 17 34 51 68 85"), std::string::npos) << l;
    EXPECT_EQ(l.find("00 11 22 33 44"), std::string::npos) << l;
  }
  EXPECT_FALSE(logs.With("Received Buffer: <").empty());
}

TEST_F(UeLink, DatagramsWithoutASessionOrAfterCleanupAreDropped) {
  LogCapture logs;
  sess_->Cleanup();
  plugin_.SendTo(eapPort_, Msg(1, "after-cleanup", TlvEap, {1}));
  ASSERT_TRUE(logs.WaitFor("udpHandleRxMsg: UE session queue is closed, dropping message"));
  srv_->SetDefUeSess(nullptr);
  plugin_.SendTo(eapPort_, Msg(1, "no-session", TlvEap, {1}));
  ASSERT_TRUE(logs.WaitFor("udpHandleRxMsg: No UE session, dropping message"));
  EXPECT_TRUE(Handled().empty());
  // The listener is still there for the next session.
  sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
  srv_->SetDefUeSess(sess_);
  plugin_.SendTo(eapPort_, Msg(1, "next", TlvEap, {1}));
  ASSERT_TRUE(WaitHandled(1));
  EXPECT_EQ(Handled()[0], "1 next");
}

// Both listeners, the receiver answering through the link, a timer task and
// a clean-up from another task, all at once (run under ThreadSanitizer too).
TEST_F(UeLink, ConcurrentWork) {
  Pending().SetHook([&](const PendingCall& c) {
    if (c.name == "ProcessEAP5GMessage") {
      sess_->Run([&] {
        base::IgnoreError(
            sess_->sendToNwu(Msg(2, UESessTesting::contextID(*sess_).identifier, TlvEap, {1, 2, 3}), 0, "eap5G"),
            "the clean-up running at the same time may have closed the link");
      });
    }
  });
  sess_->StartTimer(RegistrationTimer, 40);
  // The plug-in has one socket: it sends to both endpoints in turn, and the
  // two listeners take them side by side.
  std::thread eap([&] {
    for (int i = 0; i < 40; ++i) {
      plugin_.SendTo(eapPort_, Msg(1, "ctx", TlvEap, {static_cast<uint8_t>(i)}));
      plugin_.SendTo(viciPort_, Msg(104, "ctx", TlvEap, Unhex("00 0000002A 647DA8C0")));
    }
  });
  ASSERT_TRUE(WaitHandled(5));
  // The link answers. Taken before the clean-up starts: an answer goes to
  // where the last EAP-5G datagram came from, and on a loaded machine the
  // five items above can all be the other listener's, sent before any
  // EAP-5G datagram was read. Once the clean-up has closed the session's
  // intake, the datagrams still to come are dropped, so after it there may
  // be no answer at all.
  EXPECT_TRUE(plugin_.Receive(std::chrono::milliseconds(30000)).has_value());
  // The expiry's failure handling cleans the idle session up, beside the
  // clean-up below and the datagrams still arriving.
  std::thread timer([&] { clock_->Advance(base::Second * 40); });
  std::thread cleanup([&] { sess_->Cleanup(); });
  eap.join();
  timer.join();
  cleanup.join();
  EXPECT_EQ(sess_->GetState(), IDLE);
  EXPECT_FALSE(sess_->TakesItems());
}

// A free port nobody holds once this returns.
uint16_t FreeUdpPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// Both listeners, with the plug-in's endpoint on a port that is free until a
// test binds it: as root, or as another user.
class UeLinkSenders : public testing::SessionFixture {
 protected:
  void SetUp() override {
    testing::SessionFixture::SetUp();
    sess_->Cleanup();
    sess_.reset();
    pluginPort_ = FreeUdpPort();
    srv_ = NewUDPServer(config_, "0", "0", fmt::format("127.0.0.1:{}", pluginPort_));
    NewSession();
    eapThread_ = std::thread([this] {
      base::IgnoreError(srv_->StartUDPServer(false, "eap5G"), "a listener that did not start fails WaitListening");
    });
    viciThread_ = std::thread([this] {
      base::IgnoreError(srv_->StartUDPServer(false, "vici"), "a listener that did not start fails WaitListening");
    });
    ASSERT_TRUE(srv_->WaitListening("eap5G", std::chrono::milliseconds(3000)));
    ASSERT_TRUE(srv_->WaitListening("vici", std::chrono::milliseconds(3000)));
    ports_ = {static_cast<uint16_t>(std::stoi(srv_->GetPort("eap5G")->Port())),
              static_cast<uint16_t>(std::stoi(srv_->GetPort("vici")->Port()))};
  }
  void TearDown() override {
    srv_->StopUDPServers();
    if (eapThread_.joinable()) eapThread_.join();
    if (viciThread_.joinable()) viciThread_.join();
    testing::SessionFixture::TearDown();
  }
  void NewSession() {
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    UESessTesting::nasConnect(*sess_) = [this](const std::string& to) {
      base::IgnoreError(Pending().Record("nasConnect", to), "these tests only follow the order of the calls");
      return base::Ok();
    };
    srv_->SetDefUeSess(sess_);
  }
  // The port a message type belongs on, and the other one.
  uint16_t OwnPort(uint8_t type) const { return type >= 104 ? ports_[1] : ports_[0]; }
  uint16_t OtherPort(uint8_t type) const { return type >= 104 ? ports_[0] : ports_[1]; }

  uint16_t pluginPort_ = 0;
  std::array<uint16_t, 2> ports_{};
  std::thread eapThread_, viciThread_;
};

// Every message type the plug-in sends, with a payload its handler reads.
struct LinkRow {
  uint8_t type;
  uint8_t tlv;
  std::string payload;
};
const LinkRow kLinkRows[] = {
    {1, TlvEap, "02 01 0010 fe 28af 00000003 01 00"},  // 5G-Start
    {4, TlvEmpty, ""},
    {5, TlvKey, "00"},
    {104, TlvEap, "00 0000002A 647DA8C0"},
    {105, TlvEap, "00 0000002A 647DA8C0"},
    {8, TlvEap, "00000007 C0A80105 647CA8C0 72170000"},
    {10, TlvEmpty, ""},
};

TEST_F(UeLinkSenders, OnlyTheRootPluginAtItsEndpointOnItsPortInItsContextIsActedOn) {
  LogCapture logs;
  auto msg = [](const LinkRow& r, const std::string& ctx) { return Msg(r.type, ctx, r.tlv, Unhex(r.payload)); };
  uint64_t refused = 0;
  auto refusedNow = [&](uint64_t more) {
    refused += more;
    return Eventually([&] { return srv_->RefusedDatagrams() == refused; });
  };
  // Another user at the plug-in's very endpoint: every type to both ports.
  {
    testpeers::ForeignUdp nobody(65534, 65534, {}, pluginPort_);
    ASSERT_EQ(nobody.Port(), pluginPort_);
    for (const auto& r : kLinkRows) {
      nobody.Send(OwnPort(r.type), msg(r, "ctx"));
      nobody.Send(OtherPort(r.type), msg(r, "ctx"));
    }
    ASSERT_TRUE(refusedNow(2 * std::size(kLinkRows)));
    EXPECT_EQ(nobody.Finish(), 0);  // nothing answered it
  }
  EXPECT_FALSE(logs.With("the socket belongs to user 65534, not root").empty());

  // Root at the endpoint (the plug-in), root at another port, and the
  // plug-in on the wrong port.
  Peer plugin("127.0.0.1", pluginPort_);
  Peer foreign;
  for (const auto& r : kLinkRows) {
    foreign.SendTo(std::to_string(OwnPort(r.type)), msg(r, "ctx"));
    foreign.SendTo(std::to_string(OtherPort(r.type)), msg(r, "ctx"));
    plugin.SendTo(std::to_string(OtherPort(r.type)), msg(r, "ctx"));
  }
  ASSERT_TRUE(refusedNow(3 * std::size(kLinkRows)));
  EXPECT_TRUE(Handled().empty());
  EXPECT_FALSE(srv_->GetPort("eap5G")->SrcAddress().has_value());
  EXPECT_FALSE(foreign.Receive(std::chrono::milliseconds(50)).has_value());

  // The plug-in names the session's context with its first message; each
  // row is then sent in another context (refused) and in the session's
  // (acted on).
  plugin.SendTo(std::to_string(ports_[0]), Msg(5, "ctx", TlvKey, {0}));
  ASSERT_TRUE(WaitHandled(1));
  std::vector<std::string> want = {"5 ctx"};
  for (const auto& r : kLinkRows) {
    SCOPED_TRACE(static_cast<int>(r.type));
    plugin.SendTo(std::to_string(OwnPort(r.type)), msg(r, "other"));
    ASSERT_TRUE(refusedNow(1));
    plugin.SendTo(std::to_string(OwnPort(r.type)), msg(r, "ctx"));
    want.push_back(fmt::format("{} ctx", r.type));
    ASSERT_TRUE(WaitHandled(want.size()));
    if (r.type == 8) {
      // Past the completion's second on the clock the NAS connection starts.
      ASSERT_TRUE(clock_->WaitForPending(1));
      clock_->Advance(base::Second);
      ASSERT_TRUE(Eventually([] { return Pending().Calls("nasConnect").size() == 1; }));
    }
  }
  EXPECT_EQ(Handled(), want);
  EXPECT_EQ(Pending().Calls("nasConnect")[0].detail, "192.168.124.100:6002");
  EXPECT_FALSE(logs.With("udpHandleRxMsg: messages of another context refused: 1 (last: message 1 of context [other], "
                         "the session's is [ctx])")
                   .empty());
  // The EAP failure ended the session: its event went out.
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->EventName, "SessionConnectFailed");
}

TEST_F(UeLinkSenders, AnEapCompletionNamingAnotherNasEndpointIsRefused) {
  LogCapture logs;
  Peer plugin("127.0.0.1", pluginPort_);
  auto complete = [&](const std::string& params) {
    plugin.SendTo(std::to_string(ports_[0]), Msg(8, "ctx", TlvEap, Unhex(params)));
  };
  complete("00000007 C0A80105 647CA8C0 72170000");  // 192.168.124.100:6002
  ASSERT_TRUE(WaitHandled(1));
  ASSERT_TRUE(plugin.Receive().has_value());  // the acknowledgement
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(base::Second);
  ASSERT_TRUE(Eventually([] { return Pending().Calls("nasConnect").size() == 1; }));
  const IkeSaParams learnt = sess_->Run([&] { return UESessTesting::IKEParams(*sess_); });
  struct Case {
    const char* name;
    std::string params;
    std::string named;
  } cases[] = {
      {"another address", "00000007 C0A80105 0100007F 72170000", "127.0.0.1:6002"},
      {"another port", "00000007 C0A80105 647CA8C0 72180000", "192.168.124.100:6258"},
  };
  std::size_t handled = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Advance(base::Second);  // each refusal gets its own line
    complete(c.params);
    ASSERT_TRUE(WaitHandled(++handled));
    ASSERT_TRUE(logs.WaitFor("EAP completions naming another NAS endpoint refused: 1 (last: [" + c.named +
                             "], the session's edge is [192.168.124.100:6002])"));
    ASSERT_TRUE(Settle());
    // No acknowledgement, no connection, nothing of the session changed.
    EXPECT_FALSE(plugin.Receive(std::chrono::milliseconds(50)).has_value());
    EXPECT_EQ(clock_->Pending(), 0u);
    EXPECT_EQ(Pending().Calls("nasConnect").size(), 1u);
    sess_->Run([&] {
      EXPECT_EQ(UESessTesting::IKEParams(*sess_), learnt);
      EXPECT_EQ(sess_->GetState(), TCP_CONNECTING);
    });
  }
}

TEST(UeLinkOpen, EndpointThatCannotBeOpened) {
  common::IpEchoServices.Set({});
  LogCapture logs;
  auto cfg = std::make_shared<UEConfig>();
  auto busy = NewUDPServer(cfg, "0", "0", "127.0.0.1:6000");
  std::thread t([&] {
    base::IgnoreError(busy->StartUDPServer(false, "eap5G"), "a listener that did not start fails WaitListening");
  });
  ASSERT_TRUE(busy->WaitListening("eap5G", std::chrono::milliseconds(3000)));
  auto second = NewUDPServer(cfg, busy->GetPort("eap5G")->Port(), "not-a-port", "127.0.0.1:6000");
  second->BindRetryLimit = base::Duration::zero();  // no second try
  auto bound = second->StartUDPServer(false, "eap5G");
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(logs.With("Error UEUDPServer, ListenPaket failed..ERROR:").size(), 1u);
  auto unresolved = second->StartUDPServer(false, "vici");
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(logs.With("Error UEUDPServer, Cannot resolve udpservie:").size(), 1u);
  busy->StopUDPServers();
  t.join();
  server.Set(nullptr);
}

// A port still held by someone else when the listener starts (a former
// run's orphan): the bind is tried again on the process clock.
class HeldPort : public ::testing::Test {
 protected:
  void SetUp() override {
    common::IpEchoServices.Set({});
    clock_ = std::make_shared<base::ManualClock>();
    base::SetClock(clock_);
    holder_.open(asio::ip::udp::v4());
    holder_.bind(asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = std::to_string(holder_.local_endpoint().port());
    srv_ = NewUDPServer(std::make_shared<UEConfig>(), port_, "0", "127.0.0.1:6000");
    listener_ = std::thread([this] {
      result_ = srv_->StartUDPServer(false, "eap5G");
      done_ = true;
    });
  }
  void TearDown() override {
    srv_->StopUDPServers();
    // A listener asleep between two tries wakes at the clock's next step.
    EXPECT_TRUE(Eventually([&] {
      if (clock_->Pending() > 0) clock_->Advance(base::Second);
      return done_.load();
    })) << "the listener did not end after the stop";
    listener_.join();
    server.Set(nullptr);
    base::SetClock(nullptr);
  }
  bool Ended() {
    return Eventually([&] { return done_.load(); });
  }
  // Steps the clock over one wait between two tries; false when the
  // listener does not wait.
  bool StepOverWait() {
    if (!clock_->WaitForPending(1, std::chrono::milliseconds(3000))) return false;
    clock_->Advance(base::Second);
    return true;
  }
  std::string Line(int attempt) {
    return fmt::format("StartUDPServer[eap5G]: 127.0.0.1:{} is in use by another process, trying again in 1s "
                       "(attempt {})",
                       port_, attempt);
  }

  LogCapture logs_;
  std::shared_ptr<base::ManualClock> clock_;
  asio::io_context io_;
  asio::ip::udp::socket holder_{io_};
  std::string port_;
  std::shared_ptr<UEUDPServer> srv_;
  std::thread listener_;
  base::Status result_ = base::Ok();
  std::atomic<bool> done_{false};
};

TEST_F(HeldPort, IsBoundOnceTheHolderLetsGoAndDatagramsThenArrive) {
  ASSERT_TRUE(logs_.WaitFor(Line(1)));
  ASSERT_TRUE(StepOverWait());
  ASSERT_TRUE(logs_.WaitFor(Line(2)));
  EXPECT_FALSE(srv_->GetPort("eap5G")->Socket());
  holder_.close();
  ASSERT_TRUE(StepOverWait());
  ASSERT_TRUE(srv_->WaitListening("eap5G", std::chrono::milliseconds(3000)));
  EXPECT_EQ(srv_->GetPort("eap5G")->Port(), port_);
  EXPECT_TRUE(logs_.WaitFor(fmt::format("StartUDPServer[eap5G]: 127.0.0.1:{} bound at attempt 3, after 2s", port_)));
  EXPECT_TRUE(logs_.With(Line(3)).empty());
  EXPECT_TRUE(logs_.With("Error UEUDPServer, ListenPaket failed").empty());
  // The endpoint works: a datagram of another sender is read (and refused).
  Peer other;
  other.SendTo(port_, Msg(1, "ctx", TlvEap, {1}));
  EXPECT_TRUE(logs_.WaitFor("StartUDPServer[eap5G]: datagrams refused: 1"));
}

TEST_F(HeldPort, NeverReleasedEndsInAClearErrorAfterTheLimit) {
  for (int attempt = 1; attempt <= 10; ++attempt) {
    ASSERT_TRUE(logs_.WaitFor(Line(attempt))) << attempt;
    ASSERT_TRUE(StepOverWait()) << attempt;
  }
  ASSERT_TRUE(Ended());
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(result_.error().Text(), fmt::format("listen udp 127.0.0.1:{}: Address already in use", port_));
  EXPECT_EQ(logs_.With(fmt::format("StartUDPServer[eap5G]: 127.0.0.1:{} is still in use by another process after "
                                   "10s (11 attempts); the endpoint does not listen",
                                   port_))
                .size(),
            1u);
  EXPECT_TRUE(logs_.With(Line(11)).empty());
  EXPECT_EQ(logs_.With("Error UEUDPServer, ListenPaket failed..ERROR:").size(), 1u);
  EXPECT_FALSE(srv_->GetPort("eap5G")->Socket());
  EXPECT_EQ(clock_->Pending(), 0u);
}

TEST_F(HeldPort, AStopWhileWaitingEndsTheListenerWithoutAnotherTry) {
  ASSERT_TRUE(logs_.WaitFor(Line(1)));
  srv_->StopUDPServers();
  holder_.close();  // free now, yet a stopped listener binds nothing
  ASSERT_TRUE(StepOverWait());
  ASSERT_TRUE(Ended());
  EXPECT_FALSE(result_.has_value());
  EXPECT_FALSE(srv_->GetPort("eap5G")->Socket());
  EXPECT_TRUE(logs_.With(Line(2)).empty());
}

}  // namespace
}  // namespace app
