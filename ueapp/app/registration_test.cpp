// The registration handlers of the UE session, driven through its NAS front
// end with the network side played by the edge simulator's security context
// (in process): what the session answers reaches a stand-in of the plug-in
// as EAP-Response/5G-NAS datagrams, which the test decodes and checks with
// the network's keys. Failures are read as the service core reads them.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include <poll.h>

#include "common/base/gofmt.h"
#include "parsers/nas/authentication.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/registration.h"
#include "platform/registry.h"
#include "talc-common/eaptls/eaptls.h"
#include "talc-common/eaptls/testing/authenticator.h"
#include "tools/edgesim/link.h"
#include "tools/edgesim/pki.h"
#include "tools/edgesim/scenario.h"
#include "tools/edgesim/security.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/app/mmcause.h"
#include "ueapp/app/registration.h"
#include "ueapp/app/testing/edgesim_fixture.h"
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
using Bytes = std::vector<uint8_t>;
using testing::RecordingConn;

// Wraps the body in a plain NAS header and encodes it without a security context (the nullptr).
// Protection is a separate step, done by the network's context. An encoding failure is recorded
// without stopping the test and gives an empty PDU.
template <typename T>
Bytes Encode(nas::MsgType t, T body) {
  nas::Parser p;
  auto r = p.Encode(nullptr, nas::Message{nas::Header{0x7E, 0, 0, t}, std::make_unique<T>(std::move(body))});
  EXPECT_TRUE(r) << static_cast<int>(t);
  return r ? *r : Bytes{};
}

// Decodes a PDU that is plain already, either sent so or unwrapped by the network's Check. On
// failure it records the error and returns an empty message, so a caller's dynamic_cast on the
// null body gives nullptr instead of a crash.
nas::Message DecodePlain(const Bytes& pdu) {
  nas::Parser p;
  auto m = p.Decode(nullptr, pdu);
  EXPECT_TRUE(m) << base::Hex(pdu);
  return m ? std::move(*m) : nas::Message{};
}

// TS 35.208 test set 1.
constexpr const char* kSet1K = "465b5ce8b199b49faa5f0a2ee238a6bc";
constexpr const char* kSet1OPc = "cd63cb71954a9f4e48a5994e37a02baf";
constexpr const char* kSet1Rand = "23553cbe9637a89d218ae64dae47bf35";
constexpr const char* kSet1Sqn = "ff9bb4d0b607";
constexpr const char* kSet1Amf = "b9b9";

// Runs one session between two test-side ends: Deliver hands downlink PDUs straight to the
// session, and Uplink reads its answers from a loopback UDP socket that stands where the plug-in
// would be. The network's keys live in nw_, and NewSession replaces it together with sess_ so that
// both sides begin without a shared security context.
class Registration : public testing::SessionFixture {
 protected:
  void SetUp() override {
    testing::SessionFixture::SetUp();
    // The directory is emptied before use, so certificates or keys left by an aborted run cannot
    // change what a test finds.
    dir_ = testpeers::TestDir("ueapp-registration-");
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "certs");
    common::NasPrivCertsPath.Set((dir_ / "certs").string());
    common::SetMachineKeyPath((dir_ / "conf" / "machine.key").string());
    // The machine identity the sealed key's pass is bound to.
    ::setenv("CORVANTA_REGISTRY", (dir_ / "hive.json").c_str(), 1);
    ASSERT_TRUE(platform::registry::SetString("HKLM\\SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                              "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
    daemon_->SetSas({"taledge"});

    // The session made by the base fixture goes before srv_ is replaced: a session is created with
    // a raw pointer to its server and must not outlive it.
    sess_->Cleanup();
    sess_.reset();
    // Port 0 lets the system choose a free port, which is read back below to build the plug-in
    // address. Tests running side by side therefore do not collide.
    standIn_ = std::make_unique<asio::ip::udp::socket>(
        io_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::string plugin = "127.0.0.1:" + std::to_string(standIn_->local_endpoint().port());
    config_->Supi = sub_.Supi();
    srv_ = NewUDPServer(config_, "0", "0", plugin);
    // The listener runs on its own thread until TearDown stops the server. Its start error is
    // dropped here because WaitListening below turns a failed start into a test failure.
    eap_ = std::thread([this] {
      base::IgnoreError(srv_->StartUDPServer(false, "eap5G"), "a listener that did not start fails WaitListening");
    });
    ASSERT_TRUE(srv_->WaitListening("eap5G", std::chrono::milliseconds(3000)));
    srv_->GetPort("eap5G")->SetSrcAddress(*ParseUdpAddr(plugin));
    NewSession();
  }
  void TearDown() override {
    // The server is stopped first, since the listener thread runs inside it and the join would
    // otherwise wait forever. The directory goes last, when nothing uses the files in it any more.
    srv_->StopUDPServers();
    // TearDown also runs after a fatal failure in SetUp, when the thread may not have been
    // started. Joining a thread that is not joinable would throw.
    if (eap_.joinable()) eap_.join();
    testing::SessionFixture::TearDown();
    // These settings are process-wide, so they are cleared here to keep one test's paths out of
    // the next.
    EapTlsOperatorCACert.Set("");
    common::NasPrivCertsPath.Set("");
    common::SetMachineKeyPath("");
    ::unsetenv("CORVANTA_REGISTRY");
    fs::remove_all(dir_);
  }

  // A fresh session in REGISTERING after its 5G-Start, its Registration
  // Request built (the offered capability and pair kept).
  void NewSession(bool withKey = true) {
    if (sess_) sess_->Cleanup();
    auto profile = std::make_shared<UEProfile>();
    profile->Supi = sub_.Supi();
    profile->Suci = sub_.Suci();
    profile->Imei = "356938035643809";
    profile->GuTi = "5g-guti-00101-cafe-01-0001";
    // Without the key the profile has no K, OPc or AMF, which leaves the session unable to answer
    // an AKA challenge.
    if (withKey) {
      profile->PermanentKey = kSet1K;
      profile->OPc = kSet1OPc;
      profile->AuthenticationManagementField = kSet1Amf;
    }
    sess_ = NewUESess(srv_.get(), "ctx-1", profile);
    srv_->SetDefUeSess(sess_);
    sess_->StartTimer(RegistrationTimer, 40);
    sess_->changeUeState(REGISTERING);
    // The test puts the session by hand where a 5G-Start would have brought it. Building the
    // Registration Request then fixes the capabilities it offered, which a Security Mode Command
    // must replay.
    UESessTesting::Eap5gReceived(*sess_) = true;
    ASSERT_TRUE(sess_->createNasPdu(NasRegReq));
    // A new network context goes with each new session, because keys and NAS counts have to start
    // over on both sides together. Whatever Authenticated or SelectAlgorithms set before is lost.
    nw_ = std::make_unique<edgesim::SecurityContext>(kServingNetworkName, sub_.Supi());
    // Events left over from the set-up or from an earlier session are dropped, so that Deliver
    // returns only what its own PDU caused.
    Pending().Clear();
  }

  // Hands one downlink PDU to the session as the link or the TCP reader
  // does, reading every UE event it sends meanwhile.
  std::vector<std::shared_ptr<UeEvent>> Deliver(const Bytes& pdu) {
    std::atomic<bool> done{false};
    // The handling runs on a thread of its own while the caller's thread keeps reading events. The
    // result of ProcessUENASMessage is ignored: tests judge by the events, the uplink, the log and
    // the state.
    std::thread t([&] {
      sess_->Run([&] { (void)sess_->ProcessUENASMessage(pdu); });
      // A pause of the handling is part of it: the delivery ends once the
      // rest after it has run (the test moves the clock meanwhile).
      EXPECT_TRUE(sess_->WaitSettled(std::chrono::seconds(30)));
      done = true;
    });
    std::vector<std::shared_ptr<UeEvent>> evs;
    while (!done.load()) {
      if (auto ev = NextEvent(std::chrono::milliseconds(20))) evs.push_back(ev);
    }
    t.join();
    return evs;
  }

  // The next NAS PDU the session sent to the plug-in (real-time limit).
  // With no limit only what is there already: a datagram the session sent
  // on the loopback is in the socket's queue by the time its send returned.
  std::optional<Bytes> Uplink(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    // The deadline is fixed once, so repeated waits share one limit. With a limit of 0 the socket
    // is read once: if nothing is queued, the time left is not positive and the result is nullopt
    // at once.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Non-blocking mode makes an empty socket report would_block instead of hanging, which leaves
    // the waiting to poll and its time limit.
    standIn_->non_blocking(true);
    Bytes buf(4096);
    for (;;) {
      asio::error_code ec;
      asio::ip::udp::endpoint from;
      std::size_t n = standIn_->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // The result of poll does not matter. Data, a timeout and an interruption all lead back to
        // receive_from, and the deadline is checked again if the socket is still empty.
        pollfd p{standIn_->native_handle(), POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(left.count()));
        continue;
      }
      if (ec) return std::nullopt;
      auto m = edgesim::link::Decode(std::span<const uint8_t>(buf.data(), n));
      // The EAP response with the NAS PDU is the value of the second TLV, so a message with fewer
      // than two has nothing to return.
      if (!m || m->tlvs.size() < 2) return std::nullopt;
      auto rsp = edgesim::link::DecodeResponse(m->tlvs[1].value);
      if (!rsp) return std::nullopt;
      return rsp->nasPdu;
    }
  }

  // The session and the network hold the same KAMF (the end of an
  // authentication).
  void Authenticated() {
    // Skips the exchange: the network gets a fixed 32-byte KAUSF and the KAMF it derives is copied
    // to the session, which keeps it as hex. Call it after NewSession, which replaces both ends.
    nw_->SetKausf(Bytes(32, 0x42));
    UESessTesting::SecCtxt(*sess_)->Kamf = base::Hex(nw_->Kamf());
  }
  // A Security Mode Command for (nea, nia) replaying `caps`, protected by the
  // network with a new context.
  Bytes SecModeCommand(uint8_t nea, uint8_t nia, const nas::SecCapability& caps, bool badMac = false) {
    nas::SecurityModeCommand c;
    c.SecAlgos = {nas::Nas5GIntAlgo(nia), nas::Nas5GEncAlgo(nea)};
    c.SecCapability = caps;
    c.Abba = "0000";
    // The pair is selected before protecting, because the MAC has to be made with the integrity
    // key of the very algorithms the command announces.
    nw_->SelectAlgorithms(nea, nia);
    Bytes plain = Encode(nas::NAS_SECMODE_COMMAND, c);
    // Security header type 3 means integrity protected with a new security context but not
    // ciphered: the UE must read the chosen algorithms before it can decipher anything.
    auto p = badMac ? nw_->ProtectWithBadMac(plain, 3) : nw_->Protect(plain, 3);
    EXPECT_TRUE(p);
    return p ? *p : Bytes{};
  }
  // Puts the whole event into one string, so a single comparison covers name, code, both messages
  // and data. An event whose data is an empty JSON object ends in "{}".
  static std::string Show(const UeEvent& e) {
    return fmt::format("{} {} [{}] [{}] {}", e.EventName, e.Code, e.UserMsg, e.DevMsg, e.Data);
  }

  fs::path dir_;
  edgesim::Subscriber sub_;
  // Declared before standIn_ so that it is destroyed after it: the socket refers to this
  // io_context until it is closed.
  asio::io_context io_;
  std::unique_ptr<asio::ip::udp::socket> standIn_;
  std::thread eap_;
  std::unique_ptr<edgesim::SecurityContext> nw_;
};

TEST_F(Registration, IdentityRequestByType) {
  // Type 1 asks for the SUCI and gets it. Types 2, 3 and 5 are all answered as type 5 with the
  // profile's IMEI, so a request for the 5G-GUTI gets the device identity although the profile
  // holds a GUTI.
  struct Case {
    uint8_t requested;
    uint8_t answeredType;
    std::string answeredId;
  } cases[] = {
      {1, 1, sub_.Suci()},
      {2, 5, "356938035643809"},
      {3, 5, "356938035643809"},
      {5, 5, "356938035643809"},
  };
  // All cases use the session made in SetUp. An identity answer must leave it in REGISTERING and
  // ready for the next request, which the state check at the end of each round confirms.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.requested));
    LogCapture logs;
    nas::IdentityRequest req;
    req.IDType = c.requested;
    auto evs = Deliver(Encode(nas::NAS_IDENTITY_REQUEST, req));
    EXPECT_TRUE(evs.empty());
    auto up = Uplink();
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)[1], 0) << "plain before the security context";
    auto m = DecodePlain(*up);
    ASSERT_EQ(m.Header.MsgType, nas::NAS_IDENTITY_RESPONSE);
    auto* rsp = dynamic_cast<nas::IdentityResponse*>(m.Message.get());
    ASSERT_NE(rsp, nullptr);
    EXPECT_EQ(rsp->MobileID.IDType, c.answeredType);
    EXPECT_EQ(rsp->MobileID.ID, c.answeredId);
    // The log line names the IMEISV even when the SUCI was the identity sent, so the same text is
    // expected in every case.
    EXPECT_EQ(logs.With("UE_LOG: NAS IDENTITY RESPONSE Sent with IMEISV: 356938035643809").size(), 1u);
    EXPECT_EQ(sess_->GetState(), REGISTERING);
  }
}

TEST_F(Registration, AkaWithTestSetOne) {
  // The simulator computes the challenge and the expected answers from the same K, OPc and AMF as
  // the profile holds, together with the serving network name. A session deriving with another
  // name would give a different RES*.
  auto vec = edgesim::MakeAkaVector({*base::Unhex(kSet1K), *base::Unhex(kSet1OPc), *base::Unhex(kSet1Amf)},
                                    *base::Unhex(kSet1Sqn), *base::Unhex(kSet1Rand), kServingNetworkName);
  ASSERT_TRUE(vec);
  LogCapture logs;
  nas::AuthenticationRequest req;
  req.Abba = "0000";
  req.Rand = base::Hex(vec->rand);
  req.Autn = base::Hex(vec->autn);
  auto evs = Deliver(Encode(nas::NAS_AUTH_REQUEST, req));
  EXPECT_TRUE(evs.empty());
  auto up = Uplink();
  ASSERT_TRUE(up);
  auto m = DecodePlain(*up);
  ASSERT_EQ(m.Header.MsgType, nas::NAS_AUTH_RESPONSE);
  auto* rsp = dynamic_cast<nas::AuthenticationResponse*>(m.Message.get());
  ASSERT_NE(rsp, nullptr);
  // The network accepts RES*: it equals XRES* and hashes to HXRES*.
  auto res = base::Unhex(rsp->AuthRes);
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, vec->xresStar);
  EXPECT_EQ(edgesim::keys::HxresStar(vec->rand, *res), vec->hxresStar);
  // Both sides hold the same KAMF; then the Security Mode Command passes and
  // KN3IWF matches.
  nw_->SetKausf(vec->kausf);
  EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->Kamf, base::Hex(nw_->Kamf()));
  evs = Deliver(SecModeCommand(2, 2, UESessTesting::OfferedSecCap(*sess_)));
  EXPECT_TRUE(evs.empty());
  auto smc = Uplink();
  ASSERT_TRUE(smc);
  auto checked = nw_->Check(*smc);
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_EQ(checked->secHdrType, 4);
  // KN3IWF depends on the uplink NAS count as well as on KAMF. The network therefore derives it
  // with the count of the Security Mode Complete it has just checked.
  EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->Kn3iwf, base::Hex(nw_->Kn3iwf(checked->count)));
  EXPECT_EQ(logs.With("UE_LOG: NAS AUTHENTICATION RESPONSE sent").size(), 1u);
  // No key, RES* or KN3IWF in the log, at any level.
  for (const auto& l : logs.Lines()) {
    for (const std::string& secret :
         {base::Hex(vec->xresStar), base::Hex(nw_->Kamf()), UESessTesting::SecCtxt(*sess_)->Kn3iwf,
          base::Hex(vec->kausf), std::string(kSet1K), std::string(kSet1OPc)}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
}

// A session without K and OPc cannot verify the challenge. It sends no NAS answer at all, raises
// one 402 event and falls back to IDLE.
TEST_F(Registration, AkaWithoutKeyAnswersNothingAndFails) {
  NewSession(/*withKey=*/false);
  auto vec = edgesim::MakeAkaVector({*base::Unhex(kSet1K), *base::Unhex(kSet1OPc), *base::Unhex(kSet1Amf)},
                                    *base::Unhex(kSet1Sqn), *base::Unhex(kSet1Rand), kServingNetworkName);
  ASSERT_TRUE(vec);
  LogCapture logs;
  nas::AuthenticationRequest req;
  req.Abba = "0000";
  req.Rand = base::Hex(vec->rand);
  req.Autn = base::Hex(vec->autn);
  auto evs = Deliver(Encode(nas::NAS_AUTH_REQUEST, req));
  EXPECT_EQ(logs.With("Mac failure occured.").size(), 1u);
  // No waiting is needed to show that nothing was sent: Deliver returns after the session has
  // settled, and anything it sent would be in the socket's queue by then.
  EXPECT_FALSE(Uplink(std::chrono::milliseconds(0)));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(Show(*evs[0]), "SessionConnectFailed 402 [User Registration Failed] [User Registration Failed] {}");
  EXPECT_EQ(sess_->GetState(), IDLE);
}

// Each row breaks at most one condition for accepting the command: the algorithms must have been
// offered, the replayed capabilities must match the offer and the MAC must verify. A refusal ends
// the registration with no Security Mode Complete.
TEST_F(Registration, SecurityModeCommandChecks) {
  struct Case {
    const char* name;
    bool nullCipherOffered;
    uint8_t nea, nia;
    bool alterCaps;
    bool badMac;
    bool passes;
  } cases[] = {
      {"default pair", false, 2, 2, false, false, true},
      {"null cipher offered", true, 0, 2, false, false, true},
      {"null cipher not offered", false, 0, 2, false, false, false},
      {"pair not offered", false, 1, 1, false, false, false},
      {"altered capabilities", false, 2, 2, true, false, false},
      {"bad MAC", false, 2, 2, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before NewSession, because the capabilities are fixed when the Registration Request is
    // built there. A later change would not alter what was offered.
    config_->NullCipherDisabled = !c.nullCipherOffered;
    NewSession();
    Authenticated();
    nas::SecCapability caps = UESessTesting::OfferedSecCap(*sess_);
    // Only the copy that the network replays is changed, while the session keeps its real offer.
    // The command is correctly protected, so the mismatch alone has to cause the refusal.
    if (c.alterCaps) caps.FiveGEA.SetOctet(caps.FiveGEA.Octet() | 0x40);  // 5G-EA1 added
    LogCapture logs;
    auto evs = Deliver(SecModeCommand(c.nea, c.nia, caps, c.badMac));
    // A passing case may wait up to two seconds for the answer. A failing one looks only at what
    // is queued, so the absence of an answer costs no time.
    auto up = Uplink(std::chrono::milliseconds(c.passes ? 2000 : 0));
    if (c.passes) {
      EXPECT_TRUE(evs.empty());
      ASSERT_TRUE(up);
      auto checked = nw_->Check(*up);
      ASSERT_TRUE(checked) << checked.error().Text();
      // Integrity protected with the new context, ciphered unless 5G-EA0.
      if (c.nea) {
        // With a real cipher the answer must be type 4, integrity protected and ciphered with the
        // new context. For 5G-EA0 the check below accepts 3 as well as 4.
        EXPECT_EQ(checked->secHdrType, 4);
      }
      EXPECT_TRUE(checked->secHdrType == 3 || checked->secHdrType == 4);
      auto m = DecodePlain(checked->plain);
      EXPECT_EQ(m.Header.MsgType, nas::NAS_SECMODE_COMPLETE);
      EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->SecAlgos.IntAlgo, c.nia);
      EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->SecAlgos.EncAlgo, c.nea);
      EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->Kn3iwf, base::Hex(nw_->Kn3iwf(checked->count)));
      EXPECT_EQ(logs.With(fmt::format("UE_LOG: NAS SECURITY: Integrity Protection Algorithm: EIA{}, Encryption "
                                      "Algorithm: EEA{}",
                                      c.nia, c.nea))
                    .size(),
                1u);
      EXPECT_EQ(sess_->GetState(), REGISTERING);
    } else {
      EXPECT_FALSE(up) << "no Security Mode Complete";
      ASSERT_EQ(evs.size(), 1u);
      EXPECT_EQ(Show(*evs[0]), "SessionConnectFailed 402 [User Registration Failed] [User Registration Failed] {}");
      EXPECT_EQ(sess_->GetState(), IDLE);
      // KN3IWF must stay empty after a refusal, so no key for the next step exists from a command
      // that did not pass.
      EXPECT_TRUE(UESessTesting::SecCtxt(*sess_)->Kn3iwf.empty());
    }
  }
  config_->NullCipherDisabled = true;
}

// Each reject must have four effects: one event to the UE, one terminate request to the daemon,
// one diagnostic post to the cloud and a return to IDLE. Only cause 3, illegal UE, also removes
// the user's certificates.
TEST_F(Registration, RejectsReportAndEnd) {
  auto pki = fakecloud::TestPki::Make((dir_ / "cloud").string());
  fakecloud::FakeCloud cloud(pki);
  cloud.Handle("POST", "/diag/event", [](const fakecloud::Request& r) {
    return fakecloud::Reply{200, r.body, "application/json"};
  });
  cloud.Start();
  common::TalClServer.Set(cloud.HostUrl(""));
  common::TalClClientCACertPath.Set(pki.ca_file);
  common::UserInfo info;
  info.Supi = sub_.Supi();
  common::Info.Set(info);

  struct Case {
    const char* name;
    Bytes pdu;
    std::string event;
    // Tells whether the directory "user" under the certificates must be gone afterwards. The first
    // row expects that, the others expect it to survive.
    bool removed;
    std::string details;
  };
  // Cause 28 in the table below has no text of its own and falls back to the general "NAS
  // REGISTRATION REJECT", while still giving the 401 event.
  auto reject = [](uint8_t cause) {
    nas::RegistrationReject r;
    r.MMCause = cause;
    return Encode(nas::NAS_REGISTER_REJECT, r);
  };
  std::vector<Case> cases = {
      {"illegal UE", reject(3), "SessionConnectFailed 414 [Permission Denied] [User Registration Rejected] {}", true,
       "Registration Reject Cause[3] ==> [NAS Registration Reject: Illegal UE]"},
      {"5G service not allowed", reject(7),
       "SessionConnectFailed 401 [Permission Denied] [User Registration Rejected] {}", false,
       "Registration Reject Cause[7] ==> [NAS Registration Reject: 5G Svc Not Allowed ]"},
      {"cause outside the table", reject(28),
       "SessionConnectFailed 401 [Permission Denied] [User Registration Rejected] {}", false,
       "Registration Reject Cause[28] ==> [NAS REGISTRATION REJECT]"},
      {"authentication reject", Encode(nas::NAS_AUTH_REJECT, nas::AuthenticationReject{}),
       "SessionConnectFailed 402 [User Registration Failed] [User Registration Failed] {}", false,
       "Authentication Reject Received"},
  };
  // The fake cloud keeps the requests of all cases, so the number to wait for grows by one each
  // round: 1 after the first reject, 4 after the last.
  std::size_t posted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewSession();
    // The directory is created again for every case, because an earlier one may have removed it.
    fs::create_directories(dir_ / "certs" / "user");
    // Requests from earlier sessions are still recorded, so the count is taken just before the
    // delivery and must grow by exactly one.
    std::size_t terms = daemon_->Requests("terminate").size();
    auto evs = Deliver(c.pdu);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(Show(*evs[0]), c.event);
    EXPECT_EQ(fs::exists(dir_ / "certs" / "user"), !c.removed);
    EXPECT_EQ(daemon_->Requests("terminate").size(), terms + 1);
    EXPECT_EQ(sess_->GetState(), IDLE);
    EXPECT_FALSE(Uplink(std::chrono::milliseconds(0)));
    ASSERT_TRUE(cloud.WaitForRequests("/diag/event", ++posted));
    auto body = nlohmann::json::parse(cloud.Requests("/diag/event").back().body);
    EXPECT_EQ(body.dump().find(c.details) != std::string::npos, true) << body.dump();
  }
  // The cloud address, CA path and user info are process-wide and would otherwise still point to a
  // server that ends with this test.
  common::TalClServer.Set(common::kDefaultTalClServer);
  common::TalClClientCACertPath.Set("");
  common::Info.Set({});
}

// The session needs its certificate and key before it can answer an EAP-TLS Start. Where they are
// missing or cannot be opened it asks for a new login (414) and removes the stored certificates.
// An unsupported EAP method fails with 402 and leaves them alone.
TEST_F(Registration, EapTlsStartWithoutUsableCertificates) {
  // An EAP-TLS Start: code 1, identifier 5, length 6, type 13, flags S.
  nas::AuthenticationRequest req;
  req.Abba = "0000";
  req.EapMessage = {0x01, 0x05, 0x00, 0x06, 0x0D, 0x20};
  const Bytes start = Encode(nas::NAS_AUTH_REQUEST, req);
  nas::AuthenticationRequest aka;
  aka.Abba = "0000";
  aka.EapMessage = {0x01, 0x05, 0x00, 0x06, 0x32, 0x01};  // EAP-AKA'
  struct Case {
    const char* name;
    bool userCerts;
    int files;  // 0 none, 1 certificate only, 2 both (key sealed under another pass with user certs)
    Bytes pdu;
    std::string event;
    bool removed;
    std::string logged;
  } cases[] = {
      {"user certificates missing", true, 0, start,
       "SessionConnectFailed 414 [Re-Login required] [User Certs not present] {}", true, "not present"},
      {"key missing", true, 1, start, "SessionConnectFailed 414 [Re-Login required] [User Certs not present] {}", true,
       "not present"},
      {"key sealed under another pass", true, 2, start,
       "SessionConnectFailed 414 [Re-Login required] [Invalid Certs Found] {}", true,
       "cipher: message authentication failed"},
      {"machine certificates missing", false, 0, start,
       "SessionConnectFailed 414 [Re-Login required] [User Certs not present] {}", true, "not present"},
      {"another EAP method", false, 0, Encode(nas::NAS_AUTH_REQUEST, aka),
       "SessionConnectFailed 402 [User Registration Failed] [User Registration Failed] {}", false,
       "unsupported the EAP-Type: EAP-AKA'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_->EnableUserCerts = c.userCerts;
    NewSession();
    // A directory unrelated to the credentials serves as a marker: if it is gone, the clean-up
    // covered more than the two files the session looked for.
    fs::create_directories(dir_ / "certs" / "other");
    // An empty user selects the path of the machine certificate, the SUPI that of the user's
    // certificate.
    std::string user = c.userCerts ? sub_.Supi() : "";
    fs::create_directories(fs::path(common::GetNasCertPemPath(user)).parent_path());
    if (c.files >= 1) std::ofstream(common::GetNasCertPemPath(user)) << "certificate";
    if (c.files >= 2) {
      // The key file exists but is sealed with a pass the session does not use, so opening it
      // fails on authentication. The three content bytes are therefore never parsed as a key.
      ASSERT_TRUE(common::PersistSecret("another-pass", common::GetNasCertKeyPath(user), {1, 2, 3}));
    }
    LogCapture logs;
    auto evs = Deliver(c.pdu);
    ASSERT_EQ(evs.size(), 1u);
    auto failures = logs.With("UE_LOG: doFailure");
    EXPECT_EQ(Show(*evs[0]), c.event) << (failures.empty() ? "" : failures[0]);
    EXPECT_EQ(fs::exists(dir_ / "certs" / "other"), !c.removed);
    EXPECT_FALSE(logs.With(c.logged).empty());
    EXPECT_FALSE(Uplink(std::chrono::milliseconds(0)));
    // No TLS peer may remain after a failed start, or a later request could be fed to a half-made
    // one.
    EXPECT_EQ(UESessTesting::tlsEap(*sess_), nullptr);
  }
  config_->EnableUserCerts = false;
}

// EAP-TLS against the test authenticator with the simulator's run-time PKI:
// the user's certificate and key where the session looks for them (plain,
// or the key sealed under the SUPI's pass with user certificates on).
class EapTls : public Registration {
 protected:
  // What Authenticate saw of one exchange. An exchange that stops early leaves complete false and
  // success empty, with events telling whether the session itself gave up.
  struct Outcome {
    std::vector<std::shared_ptr<UeEvent>> events;
    std::size_t requests = 0;
    bool complete = false;  // the authenticator sent its Success
    Bytes success;          // the EAP-Success
    // Kept only to compare addresses with later rounds. The session owns the peer, so this pointer
    // must not be followed after the exchange.
    const eaptls::EapTLS* peer = nullptr;
    bool samePeer = true;  // every request answered by the first peer
  };
  void PutCredentials(const edgesim::Pki& pki, bool userCerts) {
    testing::PutEapTlsCredentials(pki, userCerts, sub_.Supi(), dir_);
  }
  // Runs the exchange until the authenticator's Success or Failure, or until
  // `rejectAfterTls` sends an Authentication Reject once its TLS handshake
  // completed.
  Outcome Authenticate(const testpki::KeyCert& server, const edgesim::Pki& pki, bool rejectAfterTls = false) {
    // Plays the network's half of EAP-TLS: each round sends one EAP request inside an
    // Authentication Request, takes the session's EAP response from the uplink and feeds it to the
    // authenticator. It can end at any step, so callers check complete and events first.
    eaptls::testauth::Options o;
    o.server = server;
    o.clientCA = pki.ca;
    eaptls::testauth::Authenticator auth(o);
    Outcome out;
    Bytes req = auth.Start(1);
    // The limit ends an exchange that never reaches a Success or Failure. The outcome then has
    // complete false.
    for (int round = 0; round < 64; ++round) {
      nas::AuthenticationRequest ar;
      ar.Abba = "0000";
      ar.EapMessage = req;
      ++out.requests;
      auto evs = Deliver(Encode(nas::NAS_AUTH_REQUEST, ar));
      out.events.insert(out.events.end(), evs.begin(), evs.end());
      if (!out.peer) out.peer = UESessTesting::tlsEap(*sess_).get();
      if (UESessTesting::tlsEap(*sess_) && UESessTesting::tlsEap(*sess_).get() != out.peer) out.samePeer = false;
      // An event here means the session has given up, so there is no answer to wait for.
      if (!evs.empty()) return out;
      auto up = Uplink();
      if (!up) return out;
      auto m = DecodePlain(*up);
      auto* rsp = dynamic_cast<nas::AuthenticationResponse*>(m.Message.get());
      if (!rsp) return out;
      // Checked before the response goes to the authenticator: the TLS handshake is over but no
      // EAP-Success has been made. That is where a network refuses a certificate that was
      // cryptographically fine.
      if (rejectAfterTls && auth.Complete()) {
        auto more = Deliver(Encode(nas::NAS_AUTH_REJECT, nas::AuthenticationReject{}));
        out.events.insert(out.events.end(), more.begin(), more.end());
        return out;
      }
      Bytes next = auth.Next(rsp->EapMessage);
      // The first octet of an EAP packet is its code: 1 request, 3 success, 4 failure. Only a
      // request continues the loop.
      if (!next.empty() && next[0] == 4) {
        // The network's EAP-Failure travels in an Authentication Reject.
        nas::AuthenticationReject rej;
        rej.EapMessage = next;
        auto more = Deliver(Encode(nas::NAS_AUTH_REJECT, rej));
        out.events.insert(out.events.end(), more.begin(), more.end());
        return out;
      }
      if (next.empty() || next[0] != 1) {
        if (!next.empty() && next[0] == 3) {
          out.complete = true;
          // The Success is kept and not delivered here, because the network sends it inside the
          // Security Mode Command that follows.
          out.success = next;
          // The 128 exported bytes are the MSK followed by the EMSK, 64 bytes each. KAUSF is the
          // first half of the EMSK, hence bytes 64 to 95.
          Bytes km = auth.Export(eaptls::kKeyLabel, 128);
          nw_->SetKausf(Bytes(km.begin() + 64, km.begin() + 96));
        }
        return out;
      }
      req = std::move(next);
    }
    return out;
  }
};

TEST_F(EapTls, RegistersWithPlainAndSealedCredentials) {
  auto pki = edgesim::MakePki(sub_.Supi());
  for (bool userCerts : {false, true}) {
    SCOPED_TRACE(userCerts ? "user certificates, sealed key" : "machine certificate, plain key");
    config_->EnableUserCerts = userCerts;
    NewSession();
    PutCredentials(pki, userCerts);
    LogCapture logs;
    auto out = Authenticate(pki.server, pki);
    ASSERT_TRUE(out.complete);
    EXPECT_TRUE(out.events.empty());
    // The Start alone cannot finish a TLS handshake. More than two requests show that the exchange
    // really went through several rounds with one peer.
    EXPECT_GT(out.requests, 2u);
    EXPECT_TRUE(out.samePeer) << "later requests reuse the session's peer";
    EXPECT_EQ(logs.With("UE_LOG: EapTLS message received").size(), out.requests);
    // The Security Mode Command carries the EAP-Success; the session's KAMF
    // from the EMSK is the network's, so the command's MAC verifies.
    nas::SecurityModeCommand c;
    c.SecAlgos = {nas::Nas5GIntAlgo(2), nas::Nas5GEncAlgo(2)};
    c.SecCapability = UESessTesting::OfferedSecCap(*sess_);
    c.Abba = "0000";
    c.EapMessage = out.success;
    nw_->SelectAlgorithms(2, 2);
    // Built here and not with SecModeCommand, which has no place for the EAP message. The
    // algorithm pair must still be selected before Protect.
    auto cmd = nw_->Protect(Encode(nas::NAS_SECMODE_COMMAND, c), 3);
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(Deliver(*cmd).empty());
    EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->Kamf, base::Hex(nw_->Kamf()));
    auto up = Uplink();
    ASSERT_TRUE(up);
    auto checked = nw_->Check(*up);
    ASSERT_TRUE(checked) << checked.error().Text();
    EXPECT_EQ(checked->secHdrType, 4);
    EXPECT_EQ(DecodePlain(checked->plain).Header.MsgType, nas::NAS_SECMODE_COMPLETE);
    EXPECT_EQ(UESessTesting::SecCtxt(*sess_)->Kn3iwf, base::Hex(nw_->Kn3iwf(checked->count)));
    EXPECT_EQ(logs.With("EAP-TLS Handshake is complete").size(), 1u);
    EXPECT_TRUE(logs.With("operator CA[").empty());
    EXPECT_FALSE(sess_->IsEapTlsHandshakeFailed());
    // No key material in the log, at any level.
    for (const auto& l : logs.Lines()) {
      // Searching for an empty string succeeds at position 0, so this loop also fails if one of
      // these keys was never set.
      for (const std::string& secret : {UESessTesting::SecCtxt(*sess_)->Kamf, UESessTesting::SecCtxt(*sess_)->Kn3iwf,
                                        UESessTesting::SecCtxt(*sess_)->KnasInt, base::Hex(nw_->Kausf())}) {
        EXPECT_EQ(l.find(secret), std::string::npos) << l;
      }
    }
  }
  config_->EnableUserCerts = false;
}

// The result depends on when the exchange breaks. A reject after the finished handshake is read as
// a revoked or expired certificate, giving 414 and removal of the stored files. A failure during
// or before the handshake gives 402.
TEST_F(EapTls, FailuresOfTheExchange) {
  auto pki = edgesim::MakePki(sub_.Supi());
  {
    SCOPED_TRACE("rejected after the TLS handshake: the certificate was refused");
    NewSession();
    PutCredentials(pki, false);
    fs::create_directories(dir_ / "certs" / "other");
    auto out = Authenticate(pki.server, pki, /*rejectAfterTls=*/true);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(Show(*out.events[0]), "SessionConnectFailed 414 [Permission Denied] [User Cert Revoked/Expired] {}");
    EXPECT_FALSE(fs::exists(dir_ / "certs" / "other"));
    EXPECT_EQ(sess_->GetState(), IDLE);
  }
  {
    SCOPED_TRACE("a server the operator CA did not issue");
    NewSession();
    PutCredentials(pki, false);
    LogCapture logs;
    auto out = Authenticate(pki.untrustedServer, pki);
    EXPECT_FALSE(out.complete);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(Show(*out.events[0]),
              "SessionConnectFailed 402 [User Registration Failed] [User Registration Failed] {}");
    EXPECT_EQ(sess_->GetState(), IDLE);
  }
  {
    SCOPED_TRACE("no operator CA file: the system store, with a warning");
    NewSession();
    PutCredentials(pki, false);
    EapTlsOperatorCACert.Set((dir_ / "missing-ca.pem").string());
    LogCapture logs;
    auto out = Authenticate(pki.server, pki);
    EXPECT_FALSE(out.complete);  // the test CA is in no system store
    EXPECT_EQ(logs.With("operator CA[" + (dir_ / "missing-ca.pem").string() + "] not present").size(), 1u);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0]->Code, UeEventCodeAuthenticationFailed);
  }
  {
    SCOPED_TRACE("certificate and key that are not a pair");
    NewSession();
    PutCredentials(pki, false);
    // Only the key file is overwritten and the certificate stays, so each is readable but they do
    // not belong together. This must be noticed before a peer is kept.
    std::ofstream(common::GetNasCertKeyPath("")) << pki.otherCa.keyPem();
    auto out = Authenticate(pki.server, pki);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0]->Code, UeEventCodeAuthenticationFailed);
    EXPECT_EQ(UESessTesting::tlsEap(*sess_), nullptr);
  }
}

TEST_F(Registration, RegistrationAccept) {
  // Over EAP-5G while registering: ignored.
  LogCapture logs;
  nas::RegistrationAccept acc;
  acc.RegRes = {.RegisterResult = 2};
  Authenticated();
  ASSERT_TRUE(Deliver(SecModeCommand(2, 2, UESessTesting::OfferedSecCap(*sess_))).empty());
  ASSERT_TRUE(Uplink());
  auto conn = std::make_shared<RecordingConn>();
  // Puts a recording connection where the session writes NAS over TCP, so the test can show that
  // the ignored accept caused no write there.
  UESessTesting::tcpConn(*sess_) = conn;
  auto accept = nw_->Protect(Encode(nas::NAS_REGISTER_ACCEPT, acc), 2);
  ASSERT_TRUE(accept);
  EXPECT_TRUE(Deliver(*accept).empty());
  EXPECT_EQ(
      logs.With("UE_LOG: UEState[REGISTERING], UE was already Registered..Ignoring NAS REGISTRATION ACCEPT").size(),
      1u);
  EXPECT_TRUE(conn->Written().empty());
  EXPECT_EQ(sess_->GetState(), REGISTERING);

  // Over TCP once connected: Registration Complete, REGISTERED, then the PDU
  // session request.
  sess_->changeUeState(TCP_CONNECTED);
  sess_->StartTimer(RegistrationTimer, 40);
  // The accept is protected again instead of being sent twice, since NAS replay protection calls
  // for a fresh count on every downlink message.
  auto accept2 = nw_->Protect(Encode(nas::NAS_REGISTER_ACCEPT, acc), 2);
  ASSERT_TRUE(accept2);
  // The handler waits the PDU wait time on the clock before the PDU session
  // request: the clock moves once that wait has begun.
  std::thread mover([&] {
    EXPECT_TRUE(logs.WaitFor("UE_LOG: Sending PDU ESTABLISHMENT REQUEST: After Delay : 1"));
    EXPECT_EQ(sess_->GetState(), REGISTERED);
    EXPECT_EQ(conn->Written().size(), 1u);  // only the Complete before the wait
    // The clock moves only once a wait is pending on it. Advancing earlier would let the handler
    // start its one-second wait after the move, and nothing would end it.
    clock_->WaitForPending(1);
    clock_->Advance(base::Second);
  });
  EXPECT_TRUE(Deliver(*accept2).empty());
  mover.join();
  auto sent = conn->Written();
  ASSERT_EQ(sent.size(), 2u);
  // The messages are checked in the order they were written, so the network sees their counts in
  // sequence.
  auto checked = nw_->Check(sent[0]);
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_TRUE(checked->wasProtected);
  EXPECT_EQ(DecodePlain(checked->plain).Header.MsgType, nas::NAS_REGISTER_COMPLETE);
  auto est = nw_->Check(sent[1]);
  ASSERT_TRUE(est) << est.error().Text();
  EXPECT_TRUE(est->wasProtected);
  EXPECT_EQ(DecodePlain(est->plain).Header.MsgType, nas::NAS_ULNAS_TRANSPORT);
  EXPECT_EQ(sess_->GetState(), PDU_ESTABLISHING);
  EXPECT_EQ(UESessTesting::ueTimerType(*sess_), PDUEstablishmentTimer);
  EXPECT_EQ(logs.With("UE_LOG: NAS REGISTRATION COMPLETE Sent").size(), 1u);
  EXPECT_EQ(logs.With(fmt::format("UE_LOG: ***** UE REGISTERED with SUCI: {} *****", sub_.Suci())).size(), 1u);

  // A Complete that cannot be written ends the registration (402).
  NewSession();
  Authenticated();
  ASSERT_TRUE(Deliver(SecModeCommand(2, 2, UESessTesting::OfferedSecCap(*sess_))).empty());
  ASSERT_TRUE(Uplink());
  sess_->changeUeState(TCP_CONNECTED);
  auto broken = std::make_shared<RecordingConn>();
  broken->Fail();
  UESessTesting::tcpConn(*sess_) = broken;
  auto accept3 = nw_->Protect(Encode(nas::NAS_REGISTER_ACCEPT, acc), 2);
  ASSERT_TRUE(accept3);
  auto evs = Deliver(*accept3);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]->Code, UeEventCodeAuthenticationFailed);
  EXPECT_EQ(logs.With("UE_LOG: doFailure: UEState[TCP-CONNECTED]..ERROR: Failed to send TCP Message for NAS "
                      "Message[NAS_REGISTER_ACCEPT]..ERROR: write to TCP connection failed")
                .size(),
            1u);
  // Only the earlier accept waited for its PDU session request.
  EXPECT_EQ(logs.With("UE_LOG: Sending PDU ESTABLISHMENT REQUEST: After Delay").size(), 1u);
}

// In REGISTERED these messages must have no effect, even when they are properly protected. Only a
// log line is expected: no event, no answer over UDP or TCP and no change of state.
TEST_F(Registration, RegisteredIgnoresRegistrationMessages) {
  Authenticated();
  ASSERT_TRUE(Deliver(SecModeCommand(2, 2, UESessTesting::OfferedSecCap(*sess_))).empty());
  ASSERT_TRUE(Uplink());
  sess_->changeUeState(REGISTERED);
  auto conn = std::make_shared<RecordingConn>();
  UESessTesting::tcpConn(*sess_) = conn;
  nas::IdentityRequest id;
  id.IDType = 1;
  nas::AuthenticationRequest auth;
  auth.Abba = "0000";
  auth.Rand = kSet1Rand;
  // 32 hex digits give the 16 octets an AUTN needs to be encoded. It need not verify, because the
  // session drops the message before any AKA work.
  auth.Autn = std::string(32, '0');
  nas::RegistrationReject rej;
  // While registering, this same cause ends the session with 414 and removes the certificates, so
  // ignoring it here matters.
  rej.MMCause = 3;
  nas::RegistrationAccept acc;
  acc.RegRes = {.RegisterResult = 2};
  struct Case {
    const char* name;
    Bytes plain;
    const char* logged;
  } cases[] = {
      {"identity", Encode(nas::NAS_IDENTITY_REQUEST, id), "UE_LOG: UE was already Registered"},
      {"authentication", Encode(nas::NAS_AUTH_REQUEST, auth), "UE_LOG: UE was already Registered"},
      {"authentication reject", Encode(nas::NAS_AUTH_REJECT, nas::AuthenticationReject{}),
       "UE_LOG: UE was already Registered"},
      {"registration reject", Encode(nas::NAS_REGISTER_REJECT, rej), "UE_LOG: UE was already Registered"},
      {"registration accept", Encode(nas::NAS_REGISTER_ACCEPT, acc),
       "UE_LOG: UEState[REGISTERED], UE was already Registered..Ignoring NAS REGISTRATION ACCEPT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // One security context serves all rows, so each PDU is protected as the next message of the
    // same connection and the session sees a continuous sequence.
    auto pdu = nw_->Protect(c.plain, 2);
    ASSERT_TRUE(pdu);
    EXPECT_TRUE(Deliver(*pdu).empty());
    EXPECT_EQ(logs.With(c.logged).size(), 1u);
    EXPECT_FALSE(Uplink(std::chrono::milliseconds(0)));
    EXPECT_TRUE(conn->Written().empty());
    EXPECT_EQ(sess_->GetState(), REGISTERED);
  }
}

}  // namespace
}  // namespace app
