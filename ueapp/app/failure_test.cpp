// Failure handling of the UE session against a scripted IKE daemon, a
// temporary certificate folder and the UE event queue read as the service
// core reads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tools/testpeers/testdir.h"
#include "ueapp/app/certs.h"
#include "ueapp/app/events.h"
#include "ueapp/app/mmcause.h"
#include "ueapp/app/testing/nas_test_peer.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/secrets.h"
#include "ueapp/common/state.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::LogCapture;

// Checks the mapping in both directions and by identity: cause 3 gives an error with the listed
// text that maps back to 3, while a new error with that very text maps to 0. Several texts end in
// a space, and that space is part of the expected value.
TEST(MMCause, TableTextsAndIdentity) {
  // The table as the network's causes read it, written out independently of
  // the code's table.
  const std::pair<int, const char*> table[] = {
      {3, "NAS Registration Reject: Illegal UE"},
      {5, "NAS Registration Reject: PIE Unaccepted"},
      {6, "NAS Registration Reject: Illegal ME"},
      {7, "NAS Registration Reject: 5G Svc Not Allowed "},
      {9, "NAS MMCause: UE Id Unknown"},
      {10, "NW Initiated DeRegister: Impl Deregisted"},
      {11, "NAS Registration Reject: Plmn Not Allowed"},
      {12, "NAS Registration Reject: TA Not Allowed "},
      {13, "NAS Registration Reject: Roaming Not Allowed "},
      {15, "NAS Registration Reject: No Cells In TA"},
      {20, "NAS Registration Reject: MAC Failure"},
      {21, "NAS Registration Reject: Sync Failure"},
      {22, "NAS Registration Reject: Congestion"},
      {23, "NAS Registration Reject: UESec Cap Mismatch"},
      {24, "NAS Registration Reject: Sec Mode Rejected"},
      {26, "NAS Registration Reject: Non 5G Auth Unaccepted "},
      {27, "NAS Registration Reject: N1 Mode Not Allowed"},
      {65, "NAS Registration Reject: Max Num PDUReached"},
      {67, "NAS Registration Reject: Insuff Res For Slice And DNN "},
      {69, "NAS Registration Reject: Insuff Res For Slice "},
      {71, "NAS Registration Reject: NgKSIInUse"},
      {72, "NAS Registration Reject: Non 3GPP Access Not Allowed"},
      {73, "NAS Registration Reject: Serving NW Unauthorized"},
      {74, "NAS Registration Reject: Temp Unauthorized SNPN"},
      {75, "NAS Registration Reject: Perm Unauthorized SNPN"},
      {90, "NAS Registration Reject: Payload Not Forwarded"},
      {91, "NAS Registration Reject: DNN Not Supported"},
      {95, "NAS Registration Reject: InCorrectMsg"},
      {96, "NAS Registration Reject: Invalid Mand Info"},
      {97, "NAS Registration Reject: UnknownMsg"},
      {98, "NAS Registration Reject: UnexpectedMsgType"},
      {99, "NAS Registration Reject: UnknwonIE"},
      {100, "NAS Registration Reject: CondIEError"},
      {101, "NAS Registration Reject: UnexpectedMsg"},
      {111, "NAS Registration Reject: ProtocolError"},
  };
  // Remembers which causes the table names, so that the loop further down can show that the rest
  // of the byte range maps to nothing.
  std::set<int> listed;
  for (const auto& [cause, text] : table) {
    SCOPED_TRACE(cause);
    listed.insert(cause);
    std::optional<base::Error> found = MMCauseToErr(static_cast<uint8_t>(cause));
    // The lines below dereference the result, so a missing entry ends the test here instead of
    // moving on to the next cause.
    ASSERT_TRUE(found);
    const base::Error e = *found;
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), text);
    EXPECT_EQ(ErrToMMCause(e), cause);
    // The same value every time.
    EXPECT_EQ(MMCauseToErr(static_cast<uint8_t>(cause)), e);
    // The same text made elsewhere is not the cause.
    EXPECT_EQ(ErrToMMCause(base::Error::New(text)), 0);
    // Nor is an error that wraps it.
    EXPECT_EQ(ErrToMMCause(base::Error::Wrap("outer", e)), 0);
  }
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    if (listed.count(c)) continue;
    EXPECT_FALSE(MMCauseToErr(static_cast<uint8_t>(c))) << c;
  }
  // 0 means "no cause". It is unambiguous because 0 itself is not in the table, which the loop
  // above has just checked.
  EXPECT_EQ(ErrToMMCause(base::Error()), 0);
  EXPECT_EQ(MMCauseToErr(65), ErrMMCauseMaxNumPDUReached);
  EXPECT_EQ(MMCauseToErr(3), ErrMMCauseIllegalUE);
  // The same text serves the "reject cause 28" row in RegistrationTable, where it must count as a
  // reject without a known cause.
  EXPECT_EQ(ErrToMMCause(base::Error::New("NAS REGISTRATION REJECT")), 0);
}

// A session on a manual clock, a scripted IKE daemon listing one SA, and a
// certificate folder holding one user's certificates.
class Failure : public testing::SessionFixture {
 protected:
  // The certificate path is a setting in common that outlasts the fixture object, so TearDown has
  // to set it back. It is pointed at the new folder before a test creates its session.
  void SetUp() override {
    SessionFixture::SetUp();
    dir_ = testpeers::TestDir("ueapp-failure-");
    // Clears what an interrupted run may have left, since a leftover user folder would falsify
    // UserCertsPresent. A folder that does not exist is not an error for remove_all.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "certs");
    common::NasPrivCertsPath.Set((dir_ / "certs").string());
    daemon_->SetSas({"taledge"});
  }
  // The base fixture is torn down while the folder and the path setting are still in place; only
  // then are they reset and removed.
  void TearDown() override {
    SessionFixture::TearDown();
    common::NasPrivCertsPath.Set("");
    fs::remove_all(dir_);
  }
  // Can be called again for each row, because creating an existing folder does nothing. The stream
  // is a temporary, so the file is written and closed by the end of the statement.
  void PutUserCerts() {
    fs::create_directories(dir_ / "certs" / "user");
    std::ofstream(dir_ / "certs" / "user" / "client.pem") << "cert";
  }
  // Looks at the user's folder and not at client.pem: the certificates count as removed only when
  // the whole folder is gone.
  bool UserCertsPresent() { return fs::exists(dir_ / "certs" / "user"); }
  // A new current session in `st`.
  void Fresh(UEState st) {
    // The previous session is cleaned up before it is replaced, so rows of a table do not leave
    // sessions running side by side. Pending is cleared as the last step, so that whatever the
    // steps before it queued there is gone when the case starts.
    if (sess_) sess_->Cleanup();
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
    sess_->changeUeState(st);
    Pending().Clear();
  }
  // The same with its NAS connection to the test's peer.
  void FreshConnected(UEState st) {
    // The connection is made in TCP_CONNECTING and the state under test is set only afterwards. An
    // ASSERT in here ends this helper, not the test that called it.
    Fresh(TCP_CONNECTING);
    ASSERT_TRUE(sess_->establishNASConnection(peer_->Endpoint()));
    ASSERT_TRUE(peer_->Accept());
    sess_->changeUeState(st);
  }
  // The types of the 5GMM messages the peer received ("45").
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    // Collects until 30 ms pass without a message, so an empty result also costs that wait. Byte 2
    // is the message type of a plain 5GMM message; a PDU too short to have one shows as "?", so it
    // still makes a comparison with the expected list fail.
    while (auto pdu = peer_->Recv(std::chrono::milliseconds(30))) {
      out.push_back(pdu->size() > 2 ? fmt::format("{:02x}", (*pdu)[2]) : "?");
    }
    return out;
  }
  // Runs doFailure on a task of its own and reads every event it sends, as
  // the service core does; the events in order.
  std::vector<std::shared_ptr<UeEvent>> RunFailure(base::Error err, uint32_t type) {
    // Set by the task and polled by the test's thread, hence atomic. Reading goes on while
    // doFailure runs, so a send that waits for its reader cannot stall the test.
    std::atomic<bool> done{false};
    std::thread t([&] {
      sess_->doFailure(err, type);
      done = true;
    });
    std::vector<std::shared_ptr<UeEvent>> evs;
    // The 20 ms wait is short so that the loop soon notices the end of the task when no event
    // comes, as in rows that expect none.
    while (!done.load()) {
      if (auto ev = NextEvent(std::chrono::milliseconds(20))) evs.push_back(ev);
    }
    // After the join doFailure has returned, so the drain below picks up an event sent between the
    // last poll and the setting of done.
    t.join();
    while (auto ev = NextEvent(std::chrono::milliseconds(1))) evs.push_back(ev);
    return evs;
  }
  // Counts the requests since the daemon was set up, not those of one row; the tables therefore
  // take the count before the failure and compare the difference.
  std::size_t Terminations() { return daemon_->Requests("terminate").size(); }
  // Puts the whole event on one line, so that a row can state its expectation as a single string
  // and a mismatch in any of these fields shows up in the test's output.
  static std::string Show(const UeEvent& e) {
    return fmt::format("{} {} [{}] [{}] {}", e.EventName, e.Code, e.UserMsg, e.DevMsg, e.Data);
  }

  fs::path dir_;
  std::unique_ptr<testing::NasPeer> peer_ = std::make_unique<testing::NasPeer>();
};

// Failures before registration has finished. Each row expects one SessionConnectFailed event, one
// terminate request and a cleaned-up session in IDLE; what varies is the code, the texts and the
// fate of the certificates. Code 414 alone does not decide the removal: "no SUPI" gives 414 and
// keeps them. Rows with a text "made elsewhere" show that errors are recognised by identity, as
// the same text then gives 401 or 402.
TEST_F(Failure, RegistrationTable) {
  struct Row {
    const char* name;
    UEState state;
    // Second argument of doFailure. The rows pass 0x44 and 0x58 for received rejects and 255 for
    // an expired timer.
    uint32_t type;
    base::Error err;
    // Whether the EAP-5G start was seen before the failure. It decides between two codes: the same
    // 0x58 reject in REGISTERING gives 402 with it and 416 without.
    bool eap5g;
    // Whether the user's folder must be gone afterwards, with the removal logged exactly once.
    bool removed;
    std::string event;  // "" when none
  } rows[] = {
      {"init failed", REGISTERING, 10, base::Error::New("Failed to log user access report. ERROR: x "), false, false,
       "SessionConnectFailed 401 [User Registration Init Failed] [User Registration Init Failed] {}"},
      {"no SUPI", REGISTERING, 11,
       base::Error::Wrap("Failed to log user access report. ERROR: SUPI is not set ", common::ErrSupiNotSet), false,
       false, "SessionConnectFailed 414 [User Registration Init Failed] [User Registration Rejected] {}"},
      {"ike down", REGISTERING, 12, base::Error::New("x"), true, false,
       "SessionConnectFailed 417 [Assign VIP Failed] [Assign VIP Failed] {}"},
      {"reject illegal UE", TCP_CONNECTED, 0x44, ErrMMCauseIllegalUE, true, true,
       "SessionConnectFailed 414 [Permission Denied] [User Registration Rejected] {}"},
      {"reject same text made elsewhere", TCP_CONNECTED, 0x44, base::Error::New(ErrMMCauseIllegalUE.Text()), true,
       false, "SessionConnectFailed 401 [Permission Denied] [User Registration Rejected] {}"},
      {"reject 5G service not allowed", REGISTERING, 0x44, ErrMMCause5GSvcNotAllowed, true, false,
       "SessionConnectFailed 401 [Permission Denied] [User Registration Rejected] {}"},
      {"reject cause 28", REGISTERING, 0x44, base::Error::New("NAS REGISTRATION REJECT"), true, false,
       "SessionConnectFailed 401 [Permission Denied] [User Registration Rejected] {}"},
      {"plain authentication reject after the start", REGISTERING, 0x58,
       base::Error::New("Authentication Reject Received"), true, false,
       "SessionConnectFailed 402 [User Registration Failed] [User Registration Failed] {}"},
      {"plain authentication reject before the start", REGISTERING, 0x58,
       base::Error::New("Authentication Reject Received"), false, false,
       "SessionConnectFailed 416 [User Registration Failed] [User Registration Failed] {}"},
      {"certificates missing", REGISTERING, 0,
       base::Error::Wrap("Failed to ProcessEapTlsRequest .. ERROR: Certifiates required by EAP TLS not found ",
                         ErrEapTlsCertsMissing),
       true, true, "SessionConnectFailed 414 [Re-Login required] [User Certs not present] {}"},
      {"certificates-missing text made elsewhere", REGISTERING, 0,
       base::Error::New("Failed to ProcessEapTlsRequest .. ERROR: Certifiates required by EAP TLS not found "), true,
       false, "SessionConnectFailed 402 [User Registration Failed] [User Registration Failed] {}"},
      {"sealed key unreadable", REGISTERING, 0,
       base::Error::Wrap("Failed to ProcessEapTlsRequest .. ERROR: cipher: message authentication failed ",
                         common::ErrMessageAuthFailed),
       true, true, "SessionConnectFailed 414 [Re-Login required] [Invalid Certs Found] {}"},
      {"authentication-failed text made elsewhere", REGISTERING, 0,
       base::Error::New("Failed to ProcessEapTlsRequest .. ERROR: cipher: message authentication failed "), true, false,
       "SessionConnectFailed 402 [User Registration Failed] [User Registration Failed] {}"},
      {"tcp connecting", TCP_CONNECTING, 255, base::Error::New("Timer Expired..TimerType[RegistrationTimer]"), true,
       false,
       "SessionConnectFailed 415 [User Registration Failed due to TCP connection failure] [User Registration Failed "
       "due to TCP connection failure] {}"},
      {"after the start", TCP_CONNECTED, 255, base::Error::New("Timer Expired..TimerType[RegistrationTimer]"), true,
       false, "SessionConnectFailed 402 [User Registration Failed] [User Registration Failed] {}"},
      {"before the start", REGISTERING, 255, base::Error::New("Timer Expired..TimerType[RegistrationTimer]"), false,
       false, "SessionConnectFailed 416 [User Registration Failed] [User Registration Failed] {}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // One capture per row, so that the exact line counts below hold for this row alone.
    LogCapture logs;
    Fresh(r.state);
    // Has to follow Fresh, which replaces the session; set earlier, the flag would land on the
    // previous row's session.
    UESessTesting::Eap5gReceived(*sess_) = r.eap5g;
    PutUserCerts();
    // Taken after Fresh, so that a request caused by cleaning up the previous session would not
    // count for this row.
    std::size_t termsBefore = Terminations();
    auto evs = RunFailure(r.err, r.type);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(Show(*evs[0]), r.event);
    EXPECT_EQ(UserCertsPresent(), !r.removed);
    EXPECT_EQ(logs.With("Removing User Certs.. ERROR: <nil>").size(), r.removed ? 1u : 0u);
    EXPECT_EQ(Terminations(), termsBefore + 1);
    EXPECT_EQ(sess_->GetState(), IDLE);
    EXPECT_FALSE(sess_->TakesItems());  // cleaned up
    EXPECT_EQ(logs.With(fmt::format("UE_LOG: doFailure: UEState[{}]..ERROR: {}", r.state, r.err)).size(), 1u);
  }
}

// The marker 12 is planted by hand, and the failure passed in is an illegal-UE reject, which by
// itself means logout and removed certificates. While registering, the marker takes precedence and
// the event is the one for a failed address assignment.
TEST_F(Failure, IkeDownWhileRegisteringWinsAndIsCleared) {
  LogCapture logs;
  Fresh(REGISTERING);
  UESessTesting::Eap5gReceived(*sess_) = true;
  UESessTesting::MsgType(*sess_) = 12;
  auto evs = RunFailure(ErrMMCauseIllegalUE, 0x44);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Code, UeEventCodeAssignVIPFailed);
  // Left at 12, the marker would turn the next failure while registering into this same event.
  EXPECT_EQ(UESessTesting::MsgType(*sess_), 0u);
  EXPECT_EQ(logs.With("Do failure  during registering and MsgType is 12").size(), 1u);

  // Only while registering: in TCP-CONNECTED the marker is not read.
  Fresh(TCP_CONNECTED);
  UESessTesting::Eap5gReceived(*sess_) = true;
  UESessTesting::MsgType(*sess_) = 12;
  evs = RunFailure(base::Error::New("x"), 255);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Code, UeEventCodeAuthenticationFailed);
}

// Reaches the 417 event through the session's queue and timer instead of a direct doFailure call:
// DOWN is posted first, and the event is read after the registration timer has run out.
TEST_F(Failure, IkeDownEventThenRegistrationTimer) {
  LogCapture logs;
  UESessTesting::Eap5gReceived(*sess_) = true;
  sess_->StartTimer(RegistrationTimer, 40);
  sess_->changeUeState(REGISTERING);
  ASSERT_TRUE(Post(IkeItem(vici::EventIkeUpDown, "DOWN")));
  // Makes sure DOWN has been handled before the clock moves. Otherwise the timer could fire first
  // and the failure would be handled without the marker.
  ASSERT_TRUE(logs.WaitFor("ConnStatus == nwu.ConnDown"));
  clock_->Advance(base::Second * 40);
  auto ev = NextEvent();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(Show(*ev), "SessionConnectFailed 417 [Assign VIP Failed] [Assign VIP Failed] {}");
  // The event can be read before the session's own task has finished with the failure, so the
  // state, the marker and the terminate request are waited for.
  EXPECT_TRUE(Eventually([&] { return sess_->GetState() == IDLE && UESessTesting::MsgType(*sess_) == 0; }));
  EXPECT_TRUE(Eventually([&] { return Terminations() == 1; }));
}

// The same error in each state. REGISTERED, PDU_ESTABLISHING and PDU_RELEASING answer with a
// deregistration request and stay in DE_REGISTERING; if the request cannot be sent, they end with
// 405, a terminate request and IDLE. The states past that point go to 405 directly. In
// PDU_ESTABLISHED the type matters: 255 ends the session with 300, while 0x68 changes nothing.
TEST_F(Failure, ByState) {
  const base::Error err = base::Error::New("Timer Expired..TimerType[PDUEstablishmentTimer]");
  const std::string k403 = "SessionConnectFailed 403 [data connection setup failed] [PDU Setup Failed] {}";
  const std::string k405 = "SessionDisconnectFailed 405 [connection release failed] [Deregistration Failed] {}";
  const std::string k404 = "DataSessionReleasedFailed 404 [data connection release failed] [PDU release failed] {}";
  const std::string k300 = "DataSessionReleased 300 [trying to reconnect] [Data Session Released Abruptly] {}";
  struct Row {
    const char* name;
    UEState state;
    uint32_t type;
    // Closes the NAS connection beforehand, so that the deregistration request fails and nothing
    // reaches the peer.
    bool deregFails;
    // The order counts: an unsent request gives 403 and then 405 while establishing, but 405 and
    // then 404 while releasing.
    std::vector<std::string> events;
    std::vector<std::string> sent;  // the messages the network received
    UEState after;
    // True in exactly the rows that end in IDLE; checked through TakesItems, which is false after
    // a clean-up.
    bool cleaned;
    // 1 in exactly the rows that expect 405. The 300 row and the idle row also end cleaned up in
    // IDLE, yet without a terminate request.
    std::size_t terminations;
  } rows[] = {
      {"idle", IDLE, 255, false, {}, {}, IDLE, true, 0},
      {"registered", REGISTERED, 255, false, {k403}, {"45"}, DE_REGISTERING, false, 0},
      {"pdu establishing", PDU_ESTABLISHING, 0x68, false, {k403}, {"45"}, DE_REGISTERING, false, 0},
      {"pdu establishing, request not sent", PDU_ESTABLISHING, 255, true, {k403, k405}, {}, IDLE, true, 1},
      {"established, timer", PDU_ESTABLISHED, 255, false, {k300}, {}, IDLE, true, 0},
      {"established, received message", PDU_ESTABLISHED, 0x68, false, {}, {}, PDU_ESTABLISHED, false, 0},
      {"releasing", PDU_RELEASING, 255, false, {k404}, {"45"}, DE_REGISTERING, false, 0},
      {"releasing, request not sent", PDU_RELEASING, 255, true, {k405, k404}, {}, IDLE, true, 1},
      {"network pdu release", NW_INITIATED_PDU_RELEASE, 255, false, {k405}, {}, IDLE, true, 1},
      {"pdu released", PDU_RELEASED, 255, false, {k405}, {}, IDLE, true, 1},
      {"deregistering", DE_REGISTERING, 255, false, {k405}, {}, IDLE, true, 1},
      {"deregistering after release", DE_REGISTER_POST_NW_PDU_RELEASE, 255, false, {k405}, {}, IDLE, true, 1},
      // In NW-INITIATED-DE-REGISTER failure handling ends the network's
      // deregistration: its own tests run it on the clock.
      {"kvdm", PDU_ESTABLISHED_KVDM, 255, false, {}, {}, PDU_ESTABLISHED_KVDM, false, 0},
      {"deregistered", DE_REGISTERED, 255, false, {}, {}, DE_REGISTERED, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LogCapture logs;
    FreshConnected(r.state);
    PutUserCerts();
    if (r.deregFails) {
      // The connection is closed under the request.
      sess_->Run([&] { UESessTesting::tcpConn(*sess_)->Close(); });
    }
    std::size_t termsBefore = Terminations();
    auto evs = RunFailure(err, r.type);
    std::vector<std::string> shown;
    for (const auto& e : evs) shown.push_back(Show(*e));
    EXPECT_EQ(shown, r.events);
    EXPECT_EQ(Sent(), r.sent);
    EXPECT_EQ(sess_->GetState(), r.after);
    EXPECT_EQ(!sess_->TakesItems(), r.cleaned);
    EXPECT_EQ(Terminations() - termsBefore, r.terminations);
    // No row here may remove the certificates; that is left to particular registration failures,
    // as RegistrationTable shows.
    EXPECT_TRUE(UserCertsPresent());
    // A terminate request goes with one pass through doDeregisterFailur. A second pair of these
    // lines would mean that the failure was handled twice.
    if (r.terminations) {
      EXPECT_EQ(logs.With("Enter:doDeregisterFailur").size(), 1u);
      EXPECT_EQ(logs.With("Exit:doDeregisterFailur").size(), 1u);
    }
  }
  // No error: nothing at all.
  Fresh(REGISTERED);
  // Called on the test's own thread, without a reader, because no event is expected.
  sess_->doFailure(base::Error(), 255);
  EXPECT_EQ(sess_->GetState(), REGISTERED);
  EXPECT_TRUE(Pending().Calls().empty());
}

TEST_F(Failure, ReaderCleansUpOnLogoutWhileTheHandlerRuns) {
  Fresh(REGISTERING);
  UESessTesting::Eap5gReceived(*sess_) = true;
  PutUserCerts();
  // Declared out here because the reader starts it and the test joins it; joining the reader first
  // puts the two accesses in order.
  std::thread cleaner;
  std::atomic<bool> cleaned{false};
  // The service core's reader: on 414 it cleans up from a task of its own.
  std::thread reader([&] {
    auto ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Code, UeEventCodeLogout);
    // The cleaner works on its own copy, captured by value, instead of reading the fixture's
    // member from yet another task.
    auto s = sess_;
    cleaner = std::thread([s, &cleaned] {
      s->Cleanup();
      cleaned = true;
    });
  });
  // The handler runs as session work throughout, as the NAS task's does:
  // the reader's clean-up waits for its end instead of for the reader.
  sess_->Run([&] { sess_->doFailure(ErrMMCauseIllegalUE, 0x44); });
  // The reader comes first, since only after its end is it certain that the cleaner has been
  // started.
  reader.join();
  ASSERT_TRUE(Eventually([&] { return cleaned.load(); }));
  cleaner.join();
  EXPECT_EQ(sess_->GetState(), IDLE);
  EXPECT_FALSE(UserCertsPresent());
}

}  // namespace
}  // namespace app
