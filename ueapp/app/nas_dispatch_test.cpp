// The session's downlink NAS front end: every handled type reaches its
// handler, failures reach failure handling with the type received (or 0),
// plain messages are refused once the security context exists, short PDUs
// are never read past, and a protected Security Mode Command is checked
// under the pair it selects. The network side is the edge simulator's
// security context (in process).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <map>

#include "common/base/gofmt.h"
#include "parsers/nas/authentication.h"
#include "parsers/nas/deregistration.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/nas_transport.h"
#include "parsers/nas/registration.h"
#include "tools/edgesim/security.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"

namespace app {
namespace {

using testing::LogCapture;
using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes Encode(nas::MsgType t, T body) {
  nas::Parser p;
  auto r = p.Encode(nullptr, nas::Message{nas::Header{0x7E, 0, 0, t}, std::make_unique<T>(std::move(body))});
  EXPECT_TRUE(r) << static_cast<int>(t);
  return r ? *r : Bytes{};
}

struct Downlink {
  std::string handler;  // "" when no handler may run
  Bytes pdu;
};

Bytes SecModeCommandPlain(uint8_t nea, uint8_t nia) {
  nas::SecurityModeCommand c;
  c.SecAlgos = {nas::Nas5GIntAlgo(nia), nas::Nas5GEncAlgo(nea)};
  c.SecCapability.FiveGEA.SetOctet(0x20);
  c.SecCapability.FiveGIA.SetOctet(0x20);
  return Encode(nas::NAS_SECMODE_COMMAND, c);
}

Bytes DeregRequestCause3() {
  nas::UETermDeregistrationRequest d;
  d.DeregType = {false, false, 2};
  d.MMCause = 3;
  return Encode(nas::NAS_UETERM_DEREGISTER_REQUEST, d);
}
Bytes RegReject() {
  nas::RegistrationReject r;
  r.MMCause = 3;
  return Encode(nas::NAS_REGISTER_REJECT, r);
}
Bytes DlTransport() {
  nas::DLNasTransport d;
  d.PayloadType = 1;
  d.Payload = {0x2E, 0x01, 0x00, 0xD3, 0x24};
  d.PduSessID = 1;
  return Encode(nas::NAS_DLNAS_TRANSPORT, d);
}

// The nine handled types, plain.
std::vector<Downlink> Handled() {
  nas::RegistrationAccept acc;
  acc.RegRes = {.RegisterResult = 2};
  nas::AuthenticationRequest auth;
  auth.Abba = "0000";
  auth.Rand = std::string(32, '1');
  auth.Autn = std::string(32, '2');
  nas::IdentityRequest id;
  id.IDType = 1;
  return {
      {"HandleNasRegisterAccept", Encode(nas::NAS_REGISTER_ACCEPT, acc)},
      {"HandleNasRegisterReject", RegReject()},
      {"HandleNasDeregisterAccept", Encode(nas::NAS_UEORIG_DEREGISTER_ACCEPT, nas::UEOrigDeregistrationAccept{})},
      {"HandleNasDeregisterRequest", DeregRequestCause3()},
      {"HandleNasAuthRequest", Encode(nas::NAS_AUTH_REQUEST, auth)},
      {"HandleNasAuthReject", Encode(nas::NAS_AUTH_REJECT, nas::AuthenticationReject{})},
      {"HandleNasIdentityRequest", Encode(nas::NAS_IDENTITY_REQUEST, id)},
      {"HandleNasSecModeCommand", SecModeCommandPlain(2, 2)},
      {"HandleNasDLNasTransport", DlTransport()},
  };
}

// Failure handling is observed through the dispatcher's line before it;
// the tests that fail messages run in DE-REGISTERED, where failure handling
// itself does nothing more.
class NasDispatch : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    logs_ = std::make_unique<LogCapture>();
    // The deregistration handlers pause on the clock and hand events over:
    // this task lets the pauses pass (unless a test turns that off) and
    // takes the events, as the service core would.
    pump_ = std::thread([this] {
      while (!stop_.load()) {
        if (pass_pauses_.load() && clock_->Pending() > 0) clock_->Advance(base::Hour);
        (void)config_->UeEvtRecv->RecvFor(std::chrono::milliseconds(1));
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    pump_.join();
    logs_.reset();
    SessionFixture::TearDown();
  }
  std::thread pump_;
  std::atomic<bool> stop_{false};
  // Whether the pump moves the clock on while something waits on it. Passing
  // a pause also fires any timer armed meanwhile, so a test that reads the
  // state a timer would change turns it off and leaves no pause to pass.
  std::atomic<bool> pass_pauses_{true};
  void Process(const Bytes& pdu) {
    // An exact-size copy, so that ASan sees a read past the end.
    Bytes copy(pdu.begin(), pdu.end());
    sess_->Run([&] { (void)sess_->ProcessUENASMessage(copy); });
    // A pause of the handling is part of it: the pump passes it, and the
    // message is handled once the rest after it has run.
    EXPECT_TRUE(sess_->WaitSettled(std::chrono::seconds(30)));
  }
  // "error, type" of each failure handed on, in order.
  std::vector<PendingCall> Failures() {
    std::vector<PendingCall> out;
    static const std::string kTag = "ProcessUENASMessage: doFailure(";
    for (const auto& line : logs_->With(kTag)) {
      auto from = line.find(kTag) + kTag.size();
      auto to = line.rfind(')');
      out.push_back({"doFailure", line.substr(from, to - from)});
    }
    return out;
  }
  void ClearAll() {
    Pending().Clear();
    logs_->Clear();
  }
  std::unique_ptr<LogCapture> logs_;
  // Times `handler` ran: a recorded call, or the first line of a handler
  // whose procedure is in place.
  std::size_t Reached(const std::string& handler) {
    static const std::map<std::string, std::string> kFirstLine = {
        {"HandleNasRegisterAccept", "UE_LOG: NAS REGISTRATION ACCEPT Received"},
        {"HandleNasRegisterReject", "UE_LOG: NAS REGISTRATION REJECT  Received"},
        {"HandleNasAuthRequest", "UE_LOG: NAS AUTHENTICATION REQ Received"},
        {"HandleNasAuthReject", "UE_LOG: AUTHENTICATION REJECT  Received"},
        {"HandleNasIdentityRequest", "UE_LOG: NAS IDENTITY REQ Received"},
        {"HandleNasSecModeCommand", "UE_LOG: NAS SECURITY MOD COMMAND Received"},
        {"HandleNasDeregisterAccept", "UE_LOG: NAS DEREGISTRATION ACCEPT Received"},
        {"HandleNasDeregisterRequest", "UE_LOG: NAS DEREGISTRATION REQUEST Received"},
        {"HandleNasDLNasTransport", "UE_LOG: NAS DL TRANSPORT Received"},
    };
    auto it = kFirstLine.find(handler);
    return Pending().Calls(handler).size() + (it == kFirstLine.end() ? 0 : logs_->With(it->second).size());
  }
  std::size_t HandlerCalls() {
    std::size_t n = 0;
    for (const auto& d : Handled()) n += Reached(d.handler);
    return n;
  }
  // The session and the simulator hold the same keys for (nea, nia).
  void SecureWith(edgesim::SecurityContext& nw, uint8_t nea, uint8_t nia) {
    nw.SetKausf(Bytes(32, 0x42));
    nw.SelectAlgorithms(nea, nia);
    UESessTesting::SecCtxt(*sess_)->Kamf = base::Hex(nw.Kamf());
    UESessTesting::SecCtxt(*sess_)->SecAlgos = {nia, nea};
    UESessTesting::SecCtxt(*sess_)->deriveAlgKey();
    UESessTesting::SecCtxt(*sess_)->SecCtxtCreated = true;
  }
};

TEST_F(NasDispatch, EachHandledTypeReachesItsHandler) {
  // Registered: the registration handlers are reached and ignore the message.
  sess_->changeUeState(REGISTERED);
  for (const auto& d : Handled()) {
    SCOPED_TRACE(d.handler);
    // The deregistration handlers end the registration: each starts anew.
    sess_->changeUeState(REGISTERED);
    ClearAll();
    Process(d.pdu);
    EXPECT_EQ(Reached(d.handler), 1u);
    auto calls = Pending().Calls(d.handler);
    if (!calls.empty()) {
      EXPECT_TRUE(calls[0].detail == fmt::format("{:x}", d.pdu[2])) << calls[0].detail;
    }
    EXPECT_EQ(HandlerCalls(), 1u);
    // The network's deregistration hands its cause to failure handling.
    if (d.handler != "HandleNasDeregisterRequest") {
      EXPECT_TRUE(Failures().empty());
    }
  }
}

TEST_F(NasDispatch, UnexpectedAndUndecodableMessagesReachFailureHandling) {
  sess_->changeUeState(DE_REGISTERED);
  UESessTesting::SecCtxt(*sess_)->SecAlgos = {2, 2};  // as the Registration Request leaves it
  nas::AuthenticationResult result;
  result.Abba = "0000";
  result.EapMessage = {0x03, 0x01, 0x00, 0x04};
  Process(Encode(nas::NAS_AUTH_RESULT, result));
  auto f = Failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].detail, "UnExpected NAS Msg[NAS_AUTH_RESULT] Received, 90");
  EXPECT_EQ(logs_->With("UE_LOG: doFailure: UEState[DE-REGISTERED]..ERROR: UnExpected NAS Msg").size(), 1u);
  EXPECT_EQ(HandlerCalls(), 0u);

  struct Bad {
    std::string name;
    Bytes pdu;
    std::string failure;  // the start of the error
  } bad[] = {
      {"empty", {}, "NAS message decoding failed. ERROR: "},
      {"one octet", {0x7E}, "NAS message decoding failed. ERROR: "},
      {"unknown 5GMM type", {0x7E, 0x00, 0x99}, "NAS message decoding failed. ERROR: "},
      {"unknown discriminator", {0x11, 0x00, 0x42}, "NAS message decoding failed. ERROR: "},
      {"registration reject without its cause", {0x7E, 0x00, 0x44}, "NAS message decoding failed. ERROR: "},
      {"protected, 2 octets", {0x7E, 0x02}, "NAS message Integrity check failed. ERROR: Integrity Failed"},
      {"protected, 6 octets", {0x7E, 0x02, 1, 2, 3, 4}, "NAS message Integrity check failed. ERROR: Integrity Failed"},
      {"protected SMC header, 9 octets",
       {0x7E, 0x03, 1, 2, 3, 4, 0, 0x7E, 0x00},
       "NAS message Integrity check failed. ERROR: Integrity Failed"},
      {"protected SMC header, 10 octets",
       {0x7E, 0x03, 1, 2, 3, 4, 0, 0x7E, 0x00, 0x5D},
       "NAS message decoding failed. ERROR: "},
      {"protected, bad MAC",
       {0x7E, 0x02, 1, 2, 3, 4, 0, 0x7E, 0x00, 0x42, 0x01, 0x02},
       "NAS message Integrity check failed. ERROR: Integrity Failed"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ClearAll();
    Process(b.pdu);
    auto fs = Failures();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].detail.rfind(b.failure, 0), 0u) << fs[0].detail;
    EXPECT_EQ(fs[0].detail.substr(fs[0].detail.size() - 3), ", 0");
    EXPECT_EQ(HandlerCalls(), 0u);
  }
  // Every prefix of every handled message: decoded whole or refused, never
  // read past (ASan).
  for (const auto& d : Handled()) {
    for (std::size_t n = 0; n < d.pdu.size(); ++n) Process(Bytes(d.pdu.begin(), d.pdu.begin() + n));
  }
}

TEST_F(NasDispatch, IntegrityFailureWhileTheSessionStandsChangesNothing) {
  edgesim::SecurityContext nw(kServingNetworkName, "nai-user@realm");
  SecureWith(nw, 2, 2);
  sess_->changeUeState(PDU_ESTABLISHED);
  auto& logs = *logs_;
  auto forged = *nw.ProtectWithBadMac(DlTransport(), 2);
  const std::string before = UESessTesting::SecCtxt(*sess_)->String();
  Process(forged);
  Process(DeregRequestCause3());  // plain after the context
  EXPECT_TRUE(Failures().empty());
  EXPECT_TRUE(logs.With("UE_LOG: doFailure").empty());
  EXPECT_EQ(HandlerCalls(), 0u);
  EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHED);
  EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->String(), before);
  EXPECT_EQ(logs.With("UE_LOG: UEState[PDU-ESTABLISHED].. Ignoring ERROR: NAS message Integrity check failed.").size(),
            2u);
  // The failure's log line holds the context's text form, no key.
  for (const auto& line : logs.Lines()) {
    for (const auto& k : {UESessTesting::SecCtxt(*sess_)->Kamf, UESessTesting::SecCtxt(*sess_)->KnasEnc,
                          UESessTesting::SecCtxt(*sess_)->KnasInt}) {
      EXPECT_EQ(line.find(k), std::string::npos) << line;
    }
  }
  EXPECT_EQ(logs.With(before).size(), 2u);
}

TEST_F(NasDispatch, PlainMessagesAreRefusedOnceTheContextExists) {
  edgesim::SecurityContext nw(kServingNetworkName, "nai-user@realm");
  SecureWith(nw, 2, 2);
  sess_->changeUeState(DE_REGISTERED);
  struct Case {
    std::string handler;
    Bytes plain;
  } cases[] = {
      {"HandleNasDeregisterRequest", DeregRequestCause3()},
      {"HandleNasRegisterReject", RegReject()},
      {"HandleNasDLNasTransport", DlTransport()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    // A network deregistration before cleaned the session up.
    SecureWith(nw, 2, 2);
    sess_->changeUeState(DE_REGISTERED);
    ClearAll();
    Process(c.plain);
    EXPECT_EQ(HandlerCalls(), 0u);
    auto fs = Failures();
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].detail, "NAS message Integrity check failed. ERROR: Integrity Failed, 0");
    // The same message protected is handled (a reject's own error is handed
    // on with its type).
    ClearAll();
    Process(*nw.Protect(c.plain, 2));
    EXPECT_EQ(Reached(c.handler), 1u);
    auto handled = Failures();
    if (c.handler == "HandleNasRegisterReject") {
      ASSERT_EQ(handled.size(), 1u);
      EXPECT_EQ(handled[0].detail, "NAS Registration Reject: Illegal UE, 68");
      // The reject's report to the cloud runs as a task of its own: it ends
      // here (no subscriber is set, so it stops after its first line), not
      // while the program that started it ends.
      EXPECT_TRUE(testing::Eventually(
          [&] { return !logs_->With("LogEventUpdate UeEvent , Failed , Registration Reject Received").empty(); }));
    } else if (c.handler == "HandleNasDeregisterRequest") {
      ASSERT_EQ(handled.size(), 1u);
      EXPECT_EQ(handled[0].detail, "NAS Registration Reject: Illegal UE, 71");
    } else {
      EXPECT_TRUE(handled.empty());
    }
  }
}

TEST_F(NasDispatch, ProtectedSecurityModeCommandIsCheckedUnderItsOwnPair) {
  edgesim::SecurityContext nw(kServingNetworkName, "nai-user@realm");
  SecureWith(nw, 2, 2);
  UESessTesting::SecCtxt(*sess_)->SecCtxtCreated = false;  // as after the Registration Request
  sess_->changeUeState(DE_REGISTERED);
  // The command replays what the Registration Request offered.
  UESessTesting::OfferedSecCap(*sess_).FiveGEA.SetOctet(0x20);
  UESessTesting::OfferedSecCap(*sess_).FiveGIA.SetOctet(0x20);
  nw.SelectAlgorithms(0, 1);
  auto cmd = *nw.Protect(SecModeCommandPlain(0, 1), 3);
  // A forged copy first: refused, nothing kept.
  auto forged = cmd;
  forged[3] ^= 0x01;
  Process(forged);
  EXPECT_EQ(Reached("HandleNasSecModeCommand"), 0u);
  ASSERT_EQ(Failures().size(), 1u);
  EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->SecAlgos.IntAlgo, 2);
  ClearAll();
  Process(cmd);
  EXPECT_EQ(Reached("HandleNasSecModeCommand"), 1u);
  // The check passed; the handler then refuses a pair the request did not
  // offer, after the check kept it.
  auto f = Failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(
      f[0].detail.rfind("Security Mode Command refused: selected algorithms 5G-IA1 and 5G-EA0 were not offered", 0), 0u)
      << f[0].detail;
  EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->SecAlgos.IntAlgo, 1);
  EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->SecAlgos.EncAlgo, 0);
  EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->KnasInt, base::Hex(nw.KnasInt()));
}

TEST_F(NasDispatch, TcpReadsAreDispatchedAndNeverFail) {
  // The clock stands still: the PDU session request goes out without its
  // pause, and its timer cannot expire while the test reads the state.
  pass_pauses_ = false;
  config_->PduEstWaitTimer = 0;
  sess_->changeUeState(TCP_CONNECTED);
  auto& logs = *logs_;
  Bytes accept = Handled()[0].pdu;
  auto conn = std::make_shared<testing::RecordingConn>();
  UESessTesting::tcpConn(*sess_) = conn;
  EXPECT_TRUE(sess_->TcpNASMsgRxHandler(accept));
  EXPECT_EQ(Reached("HandleNasRegisterAccept"), 1u);
  // Registered, and the PDU session request that follows has gone out.
  EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHING);
  EXPECT_EQ(logs.With("NewState[REGISTERED]").size(), 1u);
  EXPECT_EQ(logs.With("NewState[PDU-ESTABLISHING]").size(), 1u);
  EXPECT_EQ(logs.With("UE_LOG: PDU ESTABLISHMENT REQUEST sent").size(), 1u);
  EXPECT_GE(conn->Written().size(), 2u);  // the Registration Complete, then the request
  EXPECT_EQ(logs.With("TCP Msg: " + base::Hex(accept)).size(), 1u);
  // A Registration Accept with ten more octets in one read is not cut to 42
  // octets: the read is one PDU and is decoded whole.
  Bytes longer = accept;
  longer.insert(longer.end(), 40, 0x00);
  longer.insert(longer.end(), 10, 0xAB);
  EXPECT_TRUE(sess_->TcpNASMsgRxHandler(longer));
  EXPECT_EQ(Reached("HandleNasRegisterAccept"), 2u);
  EXPECT_EQ(logs.With("TCP Msg: " + base::Hex(longer)).size(), 1u);
}

TEST_F(NasDispatch, SendNasPduErrorsReachTheCaller) {
  auto& logs = *logs_;
  // Nothing heard from the plug-in yet: no address to answer.
  auto s = sess_->SendNasPdu(Bytes{0x7E, 0x00, 0x57, 0x2D, 0x10});
  ASSERT_FALSE(s);
  EXPECT_EQ(logs.With("SendNasPdu: Failed to parseAndSendEapNASReq..ERROR: ").size(), 1u);
  EXPECT_EQ(UESessTesting::identifier(*sess_), 1);
  // A context that cannot protect: the key text is not hexadecimal.
  UESessTesting::SecCtxt(*sess_)->SecCtxtCreated = true;
  UESessTesting::SecCtxt(*sess_)->SecAlgos = {2, 2};
  UESessTesting::SecCtxt(*sess_)->KnasInt = "zz";
  auto e = sess_->SendNasPdu(Bytes{0x7E, 0x00, 0x43});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "Failed to Encrypt NAS PDU ERROR: Ciphering Failed");
  EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->ULNasCount.Value(), 0u);
  EXPECT_EQ(UESessTesting::identifier(*sess_), 1);
}

}  // namespace
}  // namespace app
