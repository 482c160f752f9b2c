// The PDU session and deregistration procedures over a real NAS connection:
// the test is the network side, writing framed plain NAS PDUs and reading
// what the session sends; the tunnel is a recording one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "parsers/nas/deregistration.h"
#include "parsers/nas/nas_transport.h"
#include "parsers/nas/parser.h"
#include "parsers/nas/pdu_session.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/app/testing/nas_test_peer.h"
#include "ueapp/app/testing/pdu_test_messages.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"
#include "ueapp/app/tunnel_recorder.h"
#include "ueapp/common/acl.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::Eventually;
using testing::LogCapture;
using testing::NasPeer;
using Strings = std::vector<std::string>;

using testing::Accept;
using testing::AcceptForm;
using testing::DlTransport;
using testing::kDeregAccept;
using testing::Kind;
using testing::ModificationCommand;
using testing::NwDeregRequest;
using testing::Reject;
using testing::ReleaseCommand;
class PduSession : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    server.Set(srv_);
    dir_ = testpeers::TestDir("ueapp-pdu-");
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "certs");
    common::NasPrivCertsPath.Set((dir_ / "certs").string());
    VPNParameters.UEIPAddress.Set("192.168.125.7");
    VPNParameters.UPIPAddress.Set(kUserPlaneAddress);
    VPNParameters.SMFUEIPAddress.Set("");
    common::TalEdgeAddress.Set("10.200.0.1");
    static std::once_flag privateList;
    std::call_once(privateList, common::PreparePrivarteIpList);
    daemon_->SetSas({"taledge"});
    config_->DNS = {"192.0.2.53"};
    Connect();
  }
  void TearDown() override {
    SessionFixture::TearDown();
    common::NasPrivCertsPath.Set("");
    fs::remove_all(dir_);
  }
  // A new current session with its NAS connection, in `st`.
  void Connect(UEState st = REGISTERED) {
    if (sess_->GetState() != IDLE || UESessTesting::tcpConn(*sess_)) {
      sess_->Cleanup();
      sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
      srv_->SetDefUeSess(sess_);
    }
    UESessTesting::UEProfile(*sess_)->GuTi = "77572365086292761930";
    sess_->Run([&] {
      sess_->changeUeState(TCP_CONNECTING);
      ASSERT_TRUE(sess_->establishNASConnection(peer_->Endpoint()));
      ASSERT_TRUE(peer_->Accept());
      sess_->changeUeState(st);
    });
  }
  // The request sent and read off the wire: the session is in
  // PDU-ESTABLISHING with its timer running.
  void Requested() {
    ASSERT_TRUE(sess_->SendPDUEstReq());
    auto up = peer_->Recv();
    ASSERT_TRUE(up);
    ASSERT_EQ(Kind(*up), "67/c1");
  }
  // The accept handled: the session is in PDU-ESTABLISHED.
  void Established(const AcceptForm& f = {}) {
    Requested();
    peer_->Send(Accept(f));
    auto ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(ev->EventName, "SessionConnected");
    ASSERT_TRUE(Eventually([&] { return sess_->GetState() == PDU_ESTABLISHED; }));
    // The route clean-up is a task of its own: it comes while the session's
    // strand is held up.
    sess_->Run([&] { ASSERT_TRUE(Eventually([&] { return tunnels_.Calls().back() == "CleanupRoute(10.45.3.77)"; })); });
  }
  // The clock moved on, a second at a time, until the request of a delayed
  // establishment reached the network (the pause's sleeper may register
  // after a callback an earlier step left on the clock).
  bool RequestAfterThePause() {
    for (int step = 0; step < 5; ++step) {
      clock_->Advance(base::Second);
      if (auto up = peer_->Recv(std::chrono::milliseconds(500))) return Kind(*up) == "67/c1";
    }
    return false;
  }
  // Nothing reaches the network for a while.
  bool Quiet() { return !peer_->Recv(std::chrono::milliseconds(30)); }
  bool NoEvent() {
    bool ready = true;
    config_->UeEvtRecv->TryRecv(&ready);
    return !ready;
  }
  static std::string Show(const UeEvent& e) {
    return fmt::format("{} {} {} / {} {}", e.EventName, e.Code, e.UserMsg, e.DevMsg, e.Data);
  }

  fs::path dir_;
  testing::TunnelRecorder tunnels_;
  std::unique_ptr<NasPeer> peer_ = std::make_unique<NasPeer>();
};

TEST_F(PduSession, EstablishmentRequestByState) {
  // In PDU-ESTABLISHED nothing happens.
  sess_->changeUeState(PDU_ESTABLISHED);
  ASSERT_TRUE(sess_->SendPDUEstReq());
  EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHED);
  EXPECT_TRUE(Quiet());
  EXPECT_EQ(UESessTesting::ueTimerType(*sess_), NoTimer);
  // From REGISTERED (and any other state) it moves on.
  for (UEState st : {REGISTERED, TCP_CONNECTED, PDU_RELEASED}) {
    SCOPED_TRACE(String(st));
    sess_->StopTimer();
    sess_->changeUeState(st);
    LogCapture logs;
    ASSERT_TRUE(sess_->SendPDUEstReq());
    EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHING);
    auto up = peer_->Recv();
    ASSERT_TRUE(up);
    EXPECT_EQ(Kind(*up), "67/c1");
    EXPECT_EQ(UESessTesting::ueTimerType(*sess_), PDUEstablishmentTimer);
    EXPECT_EQ(UESessTesting::PduStartTime(*sess_), TimeStampinMS());
    EXPECT_EQ(logs.With("UE_LOG: PDU ESTABLISHMENT REQUEST sent").size(), 1u);
  }
}

// The request waits PDUEST_WAIT_TIMER on the clock. The child SA's status
// that comes over the link meanwhile is handled during the pause, not held
// up behind it to race the network's accept afterwards.
TEST_F(PduSession, DelayedRequestWaitsOnTheClock) {
  config_->PduEstWaitTimer = 3;
  VPNParameters.UPIPAddress.Set("");
  LogCapture logs;
  std::thread t([&] { EXPECT_TRUE(sess_->SendPDUEstReqAfterDelay()); });
  ASSERT_TRUE(clock_->WaitForPending(1));
  EXPECT_EQ(logs.With("UE_LOG: Sending PDU ESTABLISHMENT REQUEST: After Delay : 3").size(), 1u);
  auto item = std::make_shared<UEMsg>();
  // Success, child 42, user-plane address 192.168.125.100.
  item->eapMsg = std::make_shared<N3iwfEap5gUDPMsg>(
      NewTwoTlvMsg(Eap5gMsgChildSaCreated, "", TlvEap, *base::Unhex("000000002A647DA8C0")));
  ASSERT_TRUE(Post(item));
  EXPECT_TRUE(Eventually([] { return VPNParameters.UPIPAddress.Get() == kUserPlaneAddress; }));
  EXPECT_EQ(VPNParameters.UPChildID.Get(), 42u);
  clock_->Advance(base::Second * 2);
  EXPECT_TRUE(Quiet());
  clock_->Advance(base::Second);
  t.join();
  auto up = peer_->Recv();
  ASSERT_TRUE(up);
  EXPECT_EQ(Kind(*up), "67/c1");
}

// The edge host is asked of the IKE daemon while the request waits, quietly;
// the set-up after the accept asks again only when that found none, and
// never takes a host asked before a clean-up.
TEST_F(PduSession, TheEdgeHostIsAskedDuringTheDelay) {
  using Sa = testing::FakeDaemon::Sa;
  const Sa atAccept{"taledge", "ESTABLISHED", "10.9.9.7"};
  struct Case {
    const char* name;
    std::optional<std::vector<Sa>> during;  // the daemon's SAs in the delay; none: no daemon
    std::string host;                       // the tunnel's edge host
    size_t askedAtAccept;
  };
  const Case cases[] = {
      {"established in the delay", std::vector<Sa>{{"taledge", "ESTABLISHED", "10.9.9.2"}}, "10.9.9.2", 0},
      {"none established in the delay", std::vector<Sa>{{"taledge", "CONNECTING", "10.9.9.2"}}, "10.9.9.7", 1},
      {"no daemon in the delay", std::nullopt, "10.9.9.7", 1},
  };
  // The tunnel set-ups recorded (a row's clean-up may still record its route
  // removal beside the next row's on a loaded machine).
  auto setUps = [&] {
    Strings out;
    for (const auto& call : tunnels_.Calls())
      if (call.starts_with("NewTalVPN(")) out.push_back(call);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    common::TalEdgeAddress.Set("10.200.0.1");
    tunnels_.Clear();
    daemon_.reset();
    if (c.during) {
      daemon_ = std::make_unique<testing::FakeDaemon>();
      daemon_->SetSaList(*c.during);
    }
    LogCapture logs;
    // As session work, as after the registration: the pause is a delayed
    // post, and the host was asked when the call returns.
    ASSERT_TRUE(sess_->Run([&] { return sess_->SendPDUEstReqAfterDelay(); }));
    if (daemon_) {
      EXPECT_EQ(daemon_->Requests("list-sas").size(), 1u);
    }
    EXPECT_TRUE(logs.With("Failed to execute ViciCommand").empty());
    // By the accept the daemon lists another edge.
    daemon_.reset();
    daemon_ = std::make_unique<testing::FakeDaemon>();
    daemon_->SetSaList({atAccept});
    ASSERT_TRUE(RequestAfterThePause());
    peer_->Send(Accept({}));
    auto ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->EventName, "SessionConnected");
    EXPECT_EQ(setUps(), Strings{"NewTalVPN(192.168.125.7, 192.168.125.100, 10.45.3.77, " + c.host + ")"});
    EXPECT_EQ(daemon_->Requests("list-sas").size(), c.askedAtAccept);
    ASSERT_TRUE(logs.WaitFor("GetExternalIP"));
  }

  // Asked, then cleaned up during the delay: a later set-up asks anew.
  Connect();
  tunnels_.Clear();
  daemon_->SetSaList({{"taledge", "ESTABLISHED", "10.9.9.2"}});
  const size_t asked = daemon_->Requests("list-sas").size();
  ASSERT_TRUE(sess_->Run([&] { return sess_->SendPDUEstReqAfterDelay(); }));
  EXPECT_EQ(daemon_->Requests("list-sas").size(), asked + 1);
  sess_->Cleanup();
  daemon_->SetSaList({atAccept});
  ASSERT_TRUE(sess_->StartSvcVPNConn());
  EXPECT_EQ(setUps(), Strings{"NewTalVPN(192.168.125.7, 192.168.125.100, 10.45.3.77, 10.9.9.7)"});
}

TEST_F(PduSession, AcceptBringsTheTunnelUpAndReportsTheAddress) {
  struct Case {
    std::string dns;
    Strings list;
  };
  const Case cases[] = {
      {"none", {"192.0.2.53"}},  // kept
      {"empty", {}},
      {"v4", {"10.45.0.53"}},
      {"v4v6", {"10.45.0.53", "fd00::53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns);
    Connect();
    // The clean-up of the previous row's tunnel forgot the edge address.
    common::TalEdgeAddress.Set("10.200.0.1");
    config_->DNS = {"192.0.2.53"};
    tunnels_.Clear();
    common::VpnConnected.Set(false);
    LogCapture logs;
    Requested();
    peer_->Send(Accept({.dns = c.dns}));
    auto ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->EventName, "SessionConnected");
    EXPECT_EQ(ev->Code, 200u);
    EXPECT_EQ(ev->UserMsg, "connection setup done");
    EXPECT_EQ(ev->DevMsg, "PDU setup success");
    EXPECT_EQ(nlohmann::json::parse(ev->Data), nlohmann::json({{"SMFUEIPAddr", "10.45.3.77"}}));
    ASSERT_TRUE(logs.WaitFor("GetExternalIP"));
    EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHED);
    EXPECT_EQ(UESessTesting::ueTimerType(*sess_), NoTimer);
    EXPECT_EQ(UESessTesting::SMFUEIPAddr(*sess_), "10.45.3.77");
    EXPECT_EQ(VPNParameters.SMFUEIPAddress.Get(), "10.45.3.77");
    EXPECT_EQ(config_->DNS, c.list);
    EXPECT_TRUE(common::VpnConnected.Get());
    EXPECT_GT(sess_->GetPduEstTime(), 0);
    Strings dnsCall = {fmt::format("SetDNS([{}])", fmt::join(c.list, ", "))};
    ASSERT_TRUE(Eventually([&] { return tunnels_.Calls().size() >= 5; }));
    EXPECT_EQ(tunnels_.Calls(), (Strings{"NewTalVPN(192.168.125.7, 192.168.125.100, 10.45.3.77, 10.9.9.9)", dnsCall[0],
                                         "SetTalVPN", "Configure", "CleanupRoute(10.45.3.77)"}));
    EXPECT_EQ(logs.With(c.dns == "none" ? "ExtPco is nil" : "Received DNS list = ").size(), 1u);
    // A private edge address: no bypass check.
    EXPECT_EQ(logs.With("Taledge [10.200.0.1] is private IP. Not checking for VPN bypass.").size(), 1u);
    EXPECT_EQ(clock_->Pending(), 0u);  // no check waiting
  }
}

TEST_F(PduSession, APublicEdgeAddressStartsTheBypassCheck) {
  common::TalEdgeAddress.Set("198.51.100.20");
  LogCapture logs;
  Established();
  EXPECT_EQ(logs.With("Taledge [198.51.100.20] is not private IP. Will check for VPN bypass.").size(), 1u);
  // The check runs on a task of its own: it looks once the first pause is
  // over (its outcome is its own tests').
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(base::Second * 30);
  EXPECT_TRUE(Eventually([&] {
    return !logs.With("CheckVpnBypass:Failed to Get Current Public Ip").empty() ||
           !logs.With("No Check for Vpn bypass").empty();
  }));
}

TEST_F(PduSession, AcceptsOutsideTheRequestAreIgnored) {
  LogCapture logs;
  // Never asked for.
  peer_->Send(Accept());
  ASSERT_TRUE(logs.WaitFor("USE_LOG: PDUEstReq is not sent yet or has already expired. Ignoring..."));
  EXPECT_EQ(sess_->GetState(), REGISTERED);
  // A second accept for a standing session.
  Established();
  tunnels_.Clear();
  peer_->Send(Accept());
  ASSERT_TRUE(logs.WaitFor("USE_LOG: PDUEstReq is not sent yet or has already expired. Ignoring...", 2));
  EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHED);
  EXPECT_TRUE(tunnels_.Calls().empty());
  EXPECT_TRUE(NoEvent());
  // A modification command changes nothing either.
  peer_->Send(ModificationCommand());
  ASSERT_TRUE(logs.WaitFor("unknown DL Transport message cb"));
  EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHED);
  EXPECT_TRUE(Quiet());
  EXPECT_TRUE(NoEvent());
}

// The set-up failures: each reports 403 and sends a Deregistration Request.
TEST_F(PduSession, SetupFailures) {
  struct Case {
    const char* name;
    std::function<void()> answer;
  };
  const Case cases[] = {
      {"reject", [this] { peer_->Send(Reject()); }},
      {"accept without address", [this] { peer_->Send(Accept({.address = false})); }},
      {"tunnel refuses",
       [this] {
         tunnels_.FailConfigure("edge host  is no address");
         peer_->Send(Accept());
       }},
      {"silence",
       [this] {
         ASSERT_TRUE(clock_->WaitForPending(1));
         clock_->Advance(base::Second * 40);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    tunnels_.FailConfigure("");
    Requested();
    c.answer();
    auto ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->EventName, "SessionConnectFailed");
    EXPECT_EQ(ev->Code, 403u);
    auto up = peer_->Recv();
    ASSERT_TRUE(up);
    EXPECT_EQ(Kind(*up), "45");
    ASSERT_TRUE(Eventually([&] { return sess_->GetState() == DE_REGISTERING; }));
    EXPECT_FALSE(common::VpnConnected.Get());
  }
  // An accept after the timer expired is ignored.
  LogCapture logs;
  peer_->Send(Accept());
  ASSERT_TRUE(logs.WaitFor("USE_LOG: PDUEstReq is not sent yet or has already expired. Ignoring..."));
  EXPECT_TRUE(NoEvent());
}

TEST_F(PduSession, RejectInAnEstablishedSessionIsIgnored) {
  Established();
  LogCapture logs;
  peer_->Send(Reject());
  ASSERT_TRUE(logs.WaitFor("UE_LOG: PDU Session was already Established"));
  EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHED);
  EXPECT_TRUE(Quiet());
  EXPECT_TRUE(NoEvent());
}

TEST_F(PduSession, ReleaseRequestOutsideAnEstablishedSessionOnlyLogs) {
  for (UEState st : {REGISTERED, PDU_ESTABLISHING, PDU_RELEASING, IDLE}) {
    SCOPED_TRACE(String(st));
    LogCapture logs;
    sess_->changeUeState(st);
    srv_->SendPDURelReq();
    EXPECT_EQ(logs.With("UE_LOG: Ignoring PDURelReq as PDU is not in Established state").size(), 1u);
    EXPECT_EQ(sess_->GetState(), st);
    EXPECT_TRUE(Quiet());
  }
}

// Disconnect: release request, the network's command, release complete,
// deregistration after DEREG_WAIT_TIMER, the accept, 10 s, the event.
TEST_F(PduSession, UserReleaseAndDeregistration) {
  Established();
  tunnels_.Clear();
  srv_->SendPDURelReq();
  EXPECT_EQ(sess_->GetState(), PDU_RELEASING);
  EXPECT_EQ(UESessTesting::ueTimerType(*sess_), PDUReleaseTimer);
  EXPECT_EQ(tunnels_.Calls(), Strings{"Stop"});
  auto up = peer_->Recv();
  ASSERT_TRUE(up);
  EXPECT_EQ(Kind(*up), "67/d1");

  peer_->Send(ReleaseCommand());
  up = peer_->Recv();
  ASSERT_TRUE(up);
  EXPECT_EQ(Kind(*up), "67/d4");
  ASSERT_TRUE(Eventually([&] { return sess_->GetState() == PDU_RELEASED; }));
  ASSERT_TRUE(clock_->WaitForPending(1));
  EXPECT_TRUE(Quiet());
  clock_->Advance(base::Second);
  up = peer_->Recv();
  ASSERT_TRUE(up);
  EXPECT_EQ(Kind(*up), "45");
  ASSERT_TRUE(Eventually([&] { return sess_->GetState() == DE_REGISTERING; }));

  peer_->Send(kDeregAccept);
  ASSERT_TRUE(Eventually([&] { return sess_->GetState() == DE_REGISTERED; }));
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(base::Second * 9);
  EXPECT_EQ(NextEvent(std::chrono::milliseconds(20)), nullptr);
  clock_->Advance(base::Second);
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(Show(*ev), "SessionDisconnected 200 connection released / user deregistered successfully {}");
  // Clean-up stops the tunnel once more, then removes it (its routes and DNS
  // servers), all before the event.
  EXPECT_EQ(tunnels_.Calls(), (Strings{"Stop", "Stop", "RemoveRoutesSet2", "UnSetTalVpn"}));
  EXPECT_EQ(sess_->GetState(), IDLE);
}

TEST_F(PduSession, NetworkReleaseEndsWith300) {
  Established();
  peer_->Send(ReleaseCommand());
  auto up = peer_->Recv();
  ASSERT_TRUE(up);
  EXPECT_EQ(Kind(*up), "67/d4");
  ASSERT_TRUE(Eventually([&] { return sess_->GetState() == NW_INITIATED_PDU_RELEASE; }));
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(base::Second);
  up = peer_->Recv();
  ASSERT_TRUE(up);
  EXPECT_EQ(Kind(*up), "45");
  ASSERT_TRUE(Eventually([&] { return sess_->GetState() == DE_REGISTER_POST_NW_PDU_RELEASE; }));
  peer_->Send(kDeregAccept);
  ASSERT_TRUE(Eventually([&] { return sess_->GetState() == DE_REGISTERED; }));
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(base::Second * 10);
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(Show(*ev), "DataSessionReleased 300 trying to reconnect / User DeRegistered Post NW PDU Release {}");
  ASSERT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
}

TEST_F(PduSession, ReleaseCommandOutsideTheSessionIsIgnored) {
  for (UEState st : {REGISTERED, DE_REGISTERING, PDU_ESTABLISHING}) {
    SCOPED_TRACE(String(st));
    LogCapture logs;
    sess_->changeUeState(st);
    peer_->Send(ReleaseCommand());
    ASSERT_TRUE(logs.WaitFor(fmt::format("UE_LOG: Current State[{}] cant handle PDU Release.Ignoring...", st)));
    EXPECT_TRUE(Quiet());
    EXPECT_EQ(sess_->GetState(), st);
  }
}

TEST_F(PduSession, AReleaseWhoseWriteFailsEndsThroughItsTimer) {
  Established();
  LogCapture logs;
  {
    // One piece of session work from the close through the request, so the
    // reader, which sees the close first, cannot dial the connection again
    // before the write: once its own work runs the session is releasing.
    sess_->Run([&] {
      UESessTesting::tcpConn(*sess_)->Close();
      srv_->SendPDURelReq();
    });
  }
  EXPECT_EQ(logs.With("SendPDURelReq: Failed to send TCP Message ERROR: write to TCP connection failed: ").size(), 1u);
  EXPECT_EQ(sess_->GetState(), PDU_RELEASING);
  EXPECT_EQ(UESessTesting::ueTimerType(*sess_), PDUReleaseTimer);
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(base::Second * 6);
  std::vector<std::string> shown;
  while (auto ev = NextEvent(std::chrono::milliseconds(5000))) {
    shown.push_back(fmt::format("{} {}", ev->EventName, ev->Code));
    if (ev->Code == 404) break;
  }
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "DataSessionReleasedFailed 404");
}

TEST_F(PduSession, DeregistrationRequestByState) {
  struct Case {
    UEState from, to;
  };
  const Case cases[] = {
      {NW_INITIATED_PDU_RELEASE, DE_REGISTER_POST_NW_PDU_RELEASE},
      {PDU_RELEASED, DE_REGISTERING},
      {REGISTERED, DE_REGISTERING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.from));
    sess_->changeUeState(c.from);
    ASSERT_TRUE(sess_->SendDeregReq());
    EXPECT_EQ(sess_->GetState(), c.to);
    EXPECT_EQ(UESessTesting::ueTimerType(*sess_), DeRegistrationTimer);
    auto up = peer_->Recv();
    ASSERT_TRUE(up);
    EXPECT_EQ(Kind(*up), "45");
  }
  // Without a connection the request fails after moving the state on.
  sess_->Cleanup();
  sess_->changeUeState(REGISTERED);
  auto s = sess_->SendDeregReq();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "SendDeregReq: Failed to send TCP Message ERROR: TCP Connection not found");
  EXPECT_EQ(sess_->GetState(), DE_REGISTERING);
}

TEST_F(PduSession, DeregistrationAcceptWhenAlreadyDeregisteredChangesNothing) {
  sess_->changeUeState(DE_REGISTERED);
  LogCapture logs;
  peer_->Send(kDeregAccept);
  ASSERT_TRUE(logs.WaitFor("UE_LOG: UE was already DeRegistered"));
  EXPECT_EQ(sess_->GetState(), DE_REGISTERED);
  EXPECT_TRUE(NoEvent());
  EXPECT_EQ(clock_->Pending(), 0u);
}

// A read that carries more than the PDU whose handling ends the session's
// connection: the rest of that read is not handled by the session (IDLE now,
// or already on a new registration).
TEST_F(PduSession, PdusReadAfterTheConnectionWentAreNotHandled) {
  Established();
  LogCapture logs;
  const std::size_t pending = clock_->Pending();
  Bytes both = *FrameNasPdu(NwDeregRequest(10));
  const Bytes mod = *FrameNasPdu(ModificationCommand());
  both.insert(both.end(), mod.begin(), mod.end());
  peer_->Write(both);
  ASSERT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
  ASSERT_TRUE(clock_->WaitForPending(pending + 1));
  clock_->Advance(base::Second * 5);
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Code, 300u);
  ASSERT_TRUE(logs.WaitFor("TCP conn closed or replaced, "));
  EXPECT_TRUE(logs.With("ProcessUENASMessage: doFailure(unknown DL Transport message cb").empty());
  EXPECT_EQ(sess_->GetState(), IDLE);
}

TEST_F(PduSession, NetworkDeregistration) {
  struct Case {
    const char* name;
    std::optional<uint8_t> cause;
    std::string event;
    bool certsRemoved;
  };
  const Case cases[] = {
      {"implicitly deregistered", 10,
       "DataSessionReleased 300 connection is released / Nw Initiated Data Session Release.ImplDeRegister {}", false},
      {"illegal UE", 3, "DataSessionReleased 414 connection is released / Nw Initiated Data Session Release {}", true},
      {"no cause", std::nullopt,
       "DataSessionReleased 414 connection is released / Nw Initiated Data Session Release {}", true},
      {"cause outside the table", 200,
       "DataSessionReleased 414 connection is released / Nw Initiated Data Session Release {}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    // The clean-up of the previous row's tunnel forgot the edge address: a
    // public one would start the bypass check, whose pause could be the
    // sleeper waited for below instead of the deregistration's.
    common::TalEdgeAddress.Set("10.200.0.1");
    Established();
    fs::create_directories(dir_ / "certs" / "user");
    std::size_t terms = daemon_->Requests("terminate").size();
    UESessTesting::ReTrySession(*sess_) = true;
    // Callbacks an earlier row left on the clock still count as pending.
    const std::size_t pending = clock_->Pending();
    peer_->Send(NwDeregRequest(c.cause));
    // The accept goes out plain.
    auto up = peer_->Recv();
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, (Bytes{0x7E, 0x00, 0x48}));
    ASSERT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
    EXPECT_FALSE(UESessTesting::ReTrySession(*sess_).load());
    EXPECT_EQ(daemon_->Requests("terminate").size(), terms + 1);
    // The count is only a hint: an earlier row's callback can come or go
    // meanwhile, so the pause may start after the clock began to move. The
    // event then comes later on the clock, never sooner.
    (void)clock_->WaitForPending(pending + 1);
    clock_->Advance(base::Second * 4);
    EXPECT_EQ(NextEvent(std::chrono::milliseconds(20)), nullptr);
    std::shared_ptr<UeEvent> ev;
    for (int step = 0; step < 10 && !ev; ++step) {
      clock_->Advance(base::Second);
      ev = NextEvent(std::chrono::milliseconds(2000));
    }
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(Show(*ev), c.event);
    EXPECT_EQ(fs::exists(dir_ / "certs" / "user"), !c.certsRemoved);
  }
}

// The fixed pauses before the establishment request, of the release and of
// the deregistration let the session's other work go: work of another task
// runs on the strand while the pause runs. Afterwards the procedure goes on only if nobody
// cleaned the session up meanwhile; the end of a network deregistration
// reports it either way (it cleaned up first).
TEST_F(PduSession, PausesLetTheSessionWorkGo) {
  // Each brings a new session to the pause and lets it begin.
  auto afterRelease = [&] {
    Established();
    srv_->SendPDURelReq();
    auto up = peer_->Recv();
    ASSERT_TRUE(up);
    ASSERT_EQ(Kind(*up), "67/d1");
    peer_->Send(ReleaseCommand());
    up = peer_->Recv();
    ASSERT_TRUE(up);
    ASSERT_EQ(Kind(*up), "67/d4");
  };
  auto afterDeregAccept = [&] {
    sess_->changeUeState(DE_REGISTERING);
    peer_->Send(kDeregAccept);
  };
  // The request's own task, joined at the row's end (a failed row first
  // lets its pause end).
  struct Waiters {
    std::shared_ptr<base::ManualClock> clock;
    std::vector<std::thread> tasks;
    void Join(bool release) {
      if (release) clock->Advance(base::Hour);
      for (auto& t : tasks) t.join();
      tasks.clear();
    }
    ~Waiters() {
      if (!tasks.empty()) Join(true);
    }
  } waiters{clock_, {}};
  auto afterRegistration = [&] { waiters.tasks.emplace_back([&] { EXPECT_TRUE(sess_->SendPDUEstReqAfterDelay()); }); };
  auto afterNwDereg = [&] {
    Established();
    peer_->Send(NwDeregRequest(10));
    auto up = peer_->Recv();
    ASSERT_TRUE(up);
    ASSERT_EQ(*up, (Bytes{0x7E, 0x00, 0x48}));
    // The IKE SAs' termination arms the VICI client's time limits on the
    // clock; the pause comes once the clean-up is through.
    ASSERT_TRUE(Eventually([&] { return sess_->GetState() == IDLE; }));
  };
  const std::string disconnected = "SessionDisconnected 200 connection released / user deregistered successfully {}";
  const std::string nwDereg =
      "DataSessionReleased 300 connection is released / Nw Initiated Data Session Release.ImplDeRegister {}";
  struct Row {
    const char* name;
    std::function<void()> reach;
    base::Duration pause;
    bool cleanup;         // another task cleans the session up during the pause
    std::string uplink;   // what reaches the network after the pause ("" nothing)
    std::string event;    // the event after the pause ("" none)
    std::string skipped;  // the log line of a procedure that ended at the pause
  };
  const Row rows[] = {
      {"establishment request", afterRegistration, base::Second, false, "67/c1", "", ""},
      {"establishment request, cleaned up", afterRegistration, base::Second, true, "", "",
       "UE_LOG: PDU ESTABLISHMENT REQUEST not sent: the session went from [REGISTERED] to [IDLE] during the delay"},
      {"deregistration request", afterRelease, base::Second, false, "45", "", ""},
      {"deregistration request, cleaned up", afterRelease, base::Second, true, "", "",
       "UE_LOG: DEREGISTRATION REQUEST not sent: the session went from [PDU-RELEASED] to [IDLE] during the delay"},
      {"deregistration accept", afterDeregAccept, base::Second * 10, false, "", disconnected, ""},
      {"deregistration accept, cleaned up", afterDeregAccept, base::Second * 10, true, "", "",
       "UE_LOG: Session left DE-REGISTERED [IDLE] during the pause; no event"},
      {"network deregistration", afterNwDereg, base::Second * 5, false, "", nwDereg, ""},
      {"network deregistration, cleaned up", afterNwDereg, base::Second * 5, true, "", nwDereg, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Connect();
    // The clean-up forgot the edge address: an empty one would start the
    // bypass check, whose pause would be on the clock as well.
    common::TalEdgeAddress.Set("10.200.0.1");
    LogCapture logs;
    r.reach();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(clock_->WaitForPending(1));
    // The pause runs: the strand takes other work.
    ASSERT_TRUE(testing::RunDuringPause(*sess_, r.cleanup));
    clock_->Advance(r.pause);
    if (!r.uplink.empty()) {
      auto up = peer_->Recv();
      ASSERT_TRUE(up);
      EXPECT_EQ(Kind(*up), r.uplink);
    }
    if (!r.event.empty()) {
      auto ev = NextEvent();
      ASSERT_NE(ev, nullptr);
      EXPECT_EQ(Show(*ev), r.event);
    }
    if (!r.skipped.empty()) {
      ASSERT_TRUE(logs.WaitFor(r.skipped));
      EXPECT_TRUE(NoEvent());
      EXPECT_TRUE(logs.With("UE_LOG: DEREGISTRATION REQUEST sent").empty());
    }
    waiters.Join(false);
    // Nothing but the request's timer is left on the clock.
    if (r.uplink.empty()) {
      EXPECT_EQ(clock_->Pending(), 0u);
    } else {
      EXPECT_TRUE(clock_->WaitForPending(1));
    }
  }
}

}  // namespace
}  // namespace app
