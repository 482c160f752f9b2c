// The UE session: one registration with the 5G core through the edge
// gateway. It owns the registration's state machine and everything that
// belongs to one connection; work reaches it as items on its queue (local
// EAP-5G messages and IKE events), NAS PDUs, timer expiries and calls of the
// controller and the service core, each as work of the session's strand:
// one at a time, so that session work needs no lock. Link items and IKE
// events run in arrival order.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/base/strand.h"
#include "nwu-vici/app/commander.h"
#include "nwu-vici/app/events.h"
#include "parsers/nas/ie_defs.h"
#include "ueapp/app/config.h"
#include "ueapp/app/link.h"
#include "ueapp/app/names.h"
#include "ueapp/app/secctxt.h"
#include "ueapp/common/state.h"

namespace eaptls {
class EapTLS;
}
namespace nas {
struct Message;
class AuthenticationRequest;
class AuthenticationResponse;
}  // namespace nas

namespace app {

class UEUDPServer;
class NasConn;
class TalVPN;

enum UEState : uint8_t {
  IDLE = 0,
  REGISTERING = 1,
  REGISTERED = 2,
  TCP_CONNECTING = 3,
  TCP_CONNECTED = 4,
  PDU_ESTABLISHING = 5,
  PDU_ESTABLISHED = 6,
  PDU_ESTABLISHED_KVDM = 7,
  PDU_RELEASING = 8,
  NW_INITIATED_PDU_RELEASE = 9,
  PDU_RELEASED = 10,
  DE_REGISTERING = 11,
  NW_INITIATED_DE_REGISTER = 12,
  DE_REGISTER_POST_NW_PDU_RELEASE = 13,
  DE_REGISTERED = 14,
};
// "IDLE" ... "DE-REGISTERED"; "" outside the table.
std::string String(UEState s);

enum TimerType : uint8_t {
  NoTimer = 0,
  RegistrationTimer = 1,
  PDUEstablishmentTimer = 2,
  PDUReleaseTimer = 3,
  DeRegistrationTimer = 4,
};
std::string String(TimerType t);

// The session's code for a NAS message it builds (createNasPdu).
enum NasMsgType : uint8_t {
  NasRegReq = 1,      // Registration Request
  NasSecModeRsp = 7,  // Security Mode Complete
  NasRegComp = 12,    // Registration Complete
  NasDeregReq = 14,   // Deregistration Request (UE originating)
  NasDeregAcc = 15,   // Deregistration Accept (UE terminated)
  NasPduEstReq = 16,  // UL NAS Transport with a PDU Session Establishment Request
  NasPduRelCmp = 20,  // UL NAS Transport with a PDU Session Release Complete
  NasPduRelReq = 21,  // UL NAS Transport with a PDU Session Release Request
};

// A NAS PDU to carry in an EAP-Response/5G-NAS packet.
struct N3iwfEap5gEap5gNasRequest {
  uint16_t nasPduLen = 0;
  std::vector<uint8_t> nasPdu;
};

// A NAS PDU as uplink debug lines show it: an Authentication Response (it
// carries RES*) only by its length, any other PDU as "% x".
std::string NasPduForLog(std::span<const uint8_t> pdu);

// An IKE event as the controller's event sink passes it on.
struct ViciEventMsg {
  vici::ViciEventType eventType = vici::EventIkeUpDown;
  vici::IKENetStatus ikeStatus;
  vici::IKEChildStatus childStatus;
  vici::IkeRekeyStatus ikeRekeyStatus;
  vici::ChildRekeyStatus childRekeyStatus;
  base::Error err;
};

// One item of a session's queue.
struct UEMsg {
  std::shared_ptr<N3iwfEap5gUDPMsg> eapMsg;
  std::shared_ptr<ViciEventMsg> viciMsg;
  bool close = false;
};
// "{eapMsg viciMsg close}" for the logs.
std::string ToString(const UEMsg& m);

// The addresses on the way to the tunnel, process-wide; each field is read
// and written whole.
struct VPNParams {
  common::Shared<std::string> SMFUEIPAddress;
  common::Shared<std::string> UPIPAddress;
  common::Shared<std::string> UEIPAddress;
  common::Shared<uint32_t> UPChildID;
};
extern VPNParams VPNParameters;

// The predefined access-network key a test build's hook installs (empty:
// none); sent instead of KN3IWF only while the configuration's PreDefKeySet
// is true. Never read from the environment.
extern common::Shared<std::vector<uint8_t>> PreDefinedAnKey;

// The user-plane address the child SA handling takes as the edge's own.
inline constexpr const char* kUserPlaneAddress = "192.168.125.100";

// Milliseconds since the Unix epoch on the process clock.
int64_t TimeStampinMS();

class UESess : public std::enable_shared_from_this<UESess> {
 public:
  ~UESess();

  // The session's life between two clean-ups: the next clean-up voids it
  // and begins another. Session work only.
  struct Lease {
    bool voided = false;
  };
  // What a pause compares afterwards: the state, the NAS connection and the
  // lease the pause began in.
  struct PauseMark {
    UEState state = IDLE;
    std::shared_ptr<NasConn> conn;
    std::shared_ptr<const Lease> lease;
  };
  PauseMark markPause();
  // True when the session is still in the state and on the NAS connection of
  // `m` and was not cleaned up since.
  bool unchangedSince(const PauseMark& m);

  // State tests.
  UEState GetState() const { return state.load(); }
  bool IsStateIdle() const { return GetState() == IDLE; }
  bool IsIDLState() const { return GetState() == IDLE; }
  bool IsStatePduEstablished() const { return GetState() == PDU_ESTABLISHED; }
  bool IsVpnConnected() const { return GetState() == PDU_ESTABLISHED; }
  bool IsStatePduEstablishedKvdm() const { return GetState() == PDU_ESTABLISHED_KVDM; }
  int64_t GetPduEstTime();

  // What the controller, the service core and the tunnel read or set of the
  // session's own fields (the atomics from any task, the rest as session
  // work, as for the fields themselves).
  UEUDPServer* GetServer() const { return Server; }
  // The registration's start: also the start of the connect.
  void NoteRegistrationStart(int64_t ms) {
    RegStartTime = ms;
    SessConnectStartTime = ms;
  }
  // Closes and drops the procedure timer's close signal.
  void CloseTimerSignal() {
    if (ueTimerClose) {
      ueTimerClose->Close();
      ueTimerClose.reset();
    }
  }
  std::shared_ptr<TalVPN> GetVpn() const { return vpn.load(); }
  void SetReTrySession(bool retry) { ReTrySession = retry; }
  bool GetEap5gReceived() const { return Eap5gReceived.load(); }

  // The one place a state changes.
  void changeUeState(UEState newState);

  // Releases everything the connection holds and returns to IDLE.
  void Cleanup();

  // Queues a link item or an IKE event on the session's strand, where it is
  // handled after the items before it. False, with nothing
  // queued, once clean-up closed the session's input.
  bool PostItem(std::shared_ptr<UEMsg> item);
  // Queues session work on the strand; false when the
  // strand is closed. A pause of it holds the later items as a pause of an
  // item's procedure does.
  bool PostWork(std::function<void()> work);
  // Runs `fn` as session work and returns its answer: on the strand, with
  // the caller waiting for it (without a time limit, as a caller always
  // waited for the session), or at once when the caller is session work
  // already (on the strand). What `fn` throws reaches the caller.
  template <typename F>
  auto Run(F&& fn) -> std::invoke_result_t<F&>;
  // Runs `fn` as session work as Run does and also waits until every
  // procedure rest that holds a copy of `done` has run (or was dropped): a
  // caller that waited through a procedure's pause before still does.
  void RunToEnd(const std::function<void(std::shared_ptr<void> done)>& fn);
  // Whether the calling task is session work (runs on the strand).
  bool InSessionWork() const;
  // Whether the session still takes items (clean-up ends it for good).
  bool TakesItems() const { return takesItems_.load(); }
  // The datagram receivers' context check, which never waits for session
  // work (a datagram waiting behind it would be overtaken by IKE events
  // posted meanwhile): the first datagram's context becomes the session's;
  // returns the session's.
  std::string AdoptContext(const std::string& identifier);
  // Ends the taking of items; items queued and not yet handled are dropped.
  void CloseItems();
  // Waits (real time, at most `limit`) until the strand has run everything
  // posted to it, also what that posted meanwhile. Never from session work.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Waits (real time, at most `limit`) until no procedure's rest is waiting
  // for the end of its pause and the strand is idle: what a procedure uses
  // may then go. The pauses must end meanwhile (a test moves its clock).
  bool WaitSettled(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // The handling of one item (session work).
  void messageHandler(const UEMsg& msg);

  // Procedure timer.
  void StartTimer(TimerType timerType, int64_t timerVal);
  void StopTimer();
  void processTimerExpiry(TimerType timerType);

  // Sends one encoded message to the plug-in through the endpoint named.
  base::Status sendToNwu(const std::vector<uint8_t>& buf, std::size_t length, const std::string& portName);

  // The link's byte layouts, as the session uses them.
  static base::Status unMarshalEap5gHeader(ByteReader& rbuf, N3iwfEap5gEapHeader& hdr) {
    return app::unMarshalEap5gHeader(rbuf, hdr);
  }
  static base::Status marshalEap5gHeader(ByteWriter& rbuf, const N3iwfEap5gEapHeader& hdr) {
    return app::marshalEap5gHeader(rbuf, hdr);
  }
  static std::string Unit32IPAddrToString(uint32_t ipInt) { return app::Unit32IPAddrToString(ipInt); }
  static std::string Unit32IPAddrToString_reverse(uint32_t ipInt) { return app::Unit32IPAddrToString_reverse(ipInt); }

  // Procedures of the EAP-5G exchanges, failure handling and the tunnel.
  base::Status ProcessEAP5GMessage(UEUDPServer* udp, const N3iwfEap5gUDPMsg& rxMsg);
  void doFailure(base::Error err, uint32_t msgType);
  // The outcomes doFailure chooses by state.
  void doRegisterFailure(base::Error err, uint32_t msgType);
  void doPduSetupFailure();
  void doPduFailure(uint32_t msgType);
  void doPduReleaseFailure();
  void doDeregisterFailure();
  void doNwInitiatedDeRegister(base::Error err);
  // Sends the Deregistration Request (DE-REGISTERING, deregistration timer).
  base::Status SendDeregReq();
  // The session's EAP-TLS peer finished its TLS handshake but not the
  // EAP-TLS exchange.
  bool IsEapTlsHandshakeFailed();
  base::Status StopSvcVPNConn();
  void SendPDURelReq();
  base::Status RemoveWinRoutesSet2();

  // NAS message building: one plain (unprotected) message of the code given.
  // Building a Registration Request also sets the security context's
  // algorithm pair to the last algorithms offered and keeps the offered
  // capability in OfferedSecCap. An unknown code or an encoding failure is
  // an error and nothing is built: the caller sends nothing.
  base::Result<std::vector<uint8_t>> createNasPdu(NasMsgType code);

  // ---- NAS security (the context's operations, as session work) ----
  // 5G-AKA: RES* as hexadecimal text, and KAMF with the NAS keys of the
  // current pair stored; empty text ("Mac failure occured.") when AUTN does
  // not verify or the profile has no usable K/OPc, the context untouched.
  std::string calculateAuthRes(const nas::AuthenticationRequest& authReq);
  // Protects a plain uplink PDU (unchanged while no context or with 5G-IA0).
  base::Result<std::vector<uint8_t>> initiateCipIntEncryption(std::span<const uint8_t> nasPdu);
  // Checks and deciphers a downlink PDU; a plain PDU passes unchanged.
  base::Result<std::vector<uint8_t>> initiateCipIntDecryption(std::span<const uint8_t> nasPdu);
  // A Security Mode Command protected with a new context (header type 3):
  // its MAC is checked under the pair the command selects, with that pair's
  // keys from KAMF; pair, keys and downlink COUNT are kept only when it
  // verifies. Returns the plain command.
  base::Result<std::vector<uint8_t>> checkSecModeCommand(std::span<const uint8_t> pdu);

  // ---- NAS front end ----
  // Every downlink NAS PDU: unprotect, decode, dispatch to its handler, then
  // doFailure(error, message type).
  base::Status ProcessUENASMessage(std::span<const uint8_t> pdu);
  // One PDU read from the NAS TCP connection (always no error: failures are
  // handled inside).
  base::Status TcpNASMsgRxHandler(std::span<const uint8_t> pdu);
  // Unprotects and decodes; once the context exists a plain PDU is refused
  // as an integrity failure.
  base::Result<nas::Message> decryptDecodeNasMsg(std::span<const uint8_t> pdu);
  // EAP-5G phase uplink: protect and send in an EAP-Response/5G-NAS.
  base::Status SendNasPdu(std::span<const uint8_t> pdu);

  // The procedure handlers the dispatcher calls (a message where the
  // procedure reads one; the Security Mode Command's without a message is
  // the EAP-TLS key preparation before its check).
  base::Status HandleNasRegisterAccept();
  base::Status HandleNasRegisterReject(const nas::Message& msg);
  base::Status HandleNasDeregisterAccept();
  base::Status HandleNasDeregisterRequest(const nas::Message& msg);
  base::Status HandleNasAuthRequest(const nas::Message& msg);
  base::Status HandleNasAuthReject();
  base::Status HandleNasIdentityRequest(const nas::Message& msg);
  base::Status HandleNasSecModeCommand(const nas::Message* msg);
  base::Status HandleNasDLNasTransport(const nas::Message& msg);

  // ---- Registration and authentication ----
  // An EAP message of an Authentication Request: EAP-TLS goes to the
  // session's peer, any other type is refused.
  base::Status HandleAuthEapMsg(const std::vector<uint8_t>& eap);
  // The session's EAP-TLS peer (made by the first request) answers `eap`.
  base::Status ProcessEapTlsRequest(const std::vector<uint8_t>& eap);
  // An Authentication Response with the EAP bytes, or with RES* for a 5G-AKA
  // request.
  base::Status SendNasAuthResponse(const std::vector<uint8_t>& eap);
  base::Status SendNasAuthResponse(const nas::AuthenticationRequest& req);

  // ---- EAP-5G exchanges ----
  // EAP-Response/5G-NAS with the fixed AN parameters (the Registration
  // Request), and without them (every later NAS message).
  base::Status parseAndSendEapNASReqWithAN(const N3iwfEap5gEap5gNasRequest& msg);
  base::Status parseAndSendEapNASReq(const N3iwfEap5gEap5gNasRequest& msg);
  // One EAP packet from the network (5G-Start by state, 5G-NAS into
  // ProcessUENASMessage, 5G-Stop and unknown ids logged); always no error.
  base::Status parseEapPayload(uint16_t pLen, const std::vector<uint8_t>& pld);
  // The key message (a key TLV of the bytes given; never logged).
  base::Status eapReqSendSetKey(const std::vector<uint8_t>& kn3iwfKey);
  // The EAP completion: parameters, acknowledgement, then eapCompleteHandler;
  // `reachedTcp` tells whether the failure handling of the TCP step ran.
  base::Status eapCustIkeCompleteReqHandler(uint16_t pLen, const std::vector<uint8_t>& pld, bool& reachedTcp);
  // From the EAP completion to the NAS TCP connection (1 s on the clock).
  base::Status eapCompleteHandler();
  // Its rest after the pause: the NAS connection, unless the session moved on.
  base::Status connectNasAfterPause(const PauseMark& mark);
  // Logs the UE address and the machine's interfaces.
  base::Status setUEIPAddr(uint32_t ipAddr);
  // The child SA status: created (also into VPNParameters) and deleted.
  base::Status viciCreateChildStatusHandler(uint16_t pLen, const std::vector<uint8_t>& pld);
  base::Status viciDeleteChildStatusHandler(uint16_t pLen, const std::vector<uint8_t>& pld);

  // Hands an event to the UE event queue; returns once the reader took it.
  void sendUeEvent(std::shared_ptr<UeEvent> ev);

  // NAS over TCP (nas_tcp.cpp): connect and start the reader, the reader of
  // one connection, the re-connect in an established PDU session, the writer.
  base::Status establishNASConnection(const std::string& nasService);
  void tcpRead(std::string tcpAddr, std::shared_ptr<NasConn> conn);
  // One re-dial (off the strand; the dial is no session work);
  // abandoned once `cancel` closes.
  base::Status reEstablishTCP(const std::string& tcpAddr, std::shared_ptr<base::Chan<bool>> cancel = nullptr);
  // Re-dials a lost link with waits between, until one connects (true) or
  // the session leaves the PDU session, the link is no longer the session's,
  // or `attempts` reaches its bound: then the session ends as on a lost link
  // (false).
  bool redialNas(const std::string& tcpAddr, const std::shared_ptr<NasConn>& lost, int& attempts);
  base::Status sendTCPMsg(const std::vector<uint8_t>& pdu);

  // The PDU session (pdu_session.cpp): the establishment request, at once
  // or after PDUEST_WAIT_TIMER seconds; the network's answers inside DL NAS
  // Transport.
  base::Status SendPDUEstReq();
  base::Status SendPDUEstReqAfterDelay();
  base::Status HandleNasPduEstAccept(const nas::Message& msg);
  base::Status HandleNasPduEstReject();
  base::Status HandleNasPduReleaseCommand();
  // The Deregistration Request after DEREG_WAIT_TIMER seconds
  // (deregistration.cpp).
  base::Status SendDeregReqAfterDelay();

  // A fixed pause of `d` on the clock, then `rest` as session work;
  // `rest` checks (unchangedSince) whether the session moved on meanwhile.
  // In work of the session's strand the pause is a delayed post: the strand
  // goes on with other work meanwhile, except the later inputs of the lane
  // the procedure came from (link items and IKE events; the NAS reader's
  // PDUs), which wait until `rest` has run (as they waited for the
  // procedure before); the answer is then Ok, and `rest`'s failure inside a
  // downlink NAS message's handling goes to doFailure as the message's own
  // would. Anywhere else the calling task waits on the clock, then runs
  // `rest` on the strand (Run) and gets its answer.
  base::Status afterPause(base::Duration d, std::function<base::Status()> rest);
  // What is left of a pause of `d` that began at `from` (none once over).
  static base::Duration pauseLeft(base::Duration d, base::TimePoint from);

  // The tunnel hand-off (tunnel.cpp).
  base::Status StartSvcVPNConn();
  // The tunnel's report that the data session is gone (its status checker's
  // task, off the strand: it reads only the state, and never waits for the
  // strand, whose clean-up stops the tunnel and waits for that task).
  void SendDataSessionReleaseEvent(const std::string& message);

 private:
  friend struct UESessTesting;
  // Fields, in the record's order. Those written by session work are read
  // and written by it only (on the strand); `state` is one byte that anyone
  // reads.
  std::shared_ptr<app::UEProfile> UEProfile;
  N3iwfEap5gContextID contextID;
  UEUDPServer* Server = nullptr;
  std::shared_ptr<NasConn> tcpConn;
  uint8_t identifier = 0;
  std::shared_ptr<base::Timer> ueTimer;
  TimerType ueTimerType = NoTimer;
  std::shared_ptr<base::Chan<bool>> ueTimerClose;
  IkeSaParams IKEParams;
  std::shared_ptr<app::SecCtxt> SecCtxt;
  int NasParser = 0;  // the codec keeps no state of the session's own
  NWuChildResult Status;
  std::string SMFUEIPAddr;
  int64_t RegStartTime = 0;
  int64_t PduStartTime = 0;
  int64_t PduEstTime = 0;  // nanoseconds since the epoch
  int64_t PduReleaseTime = 0;
  int64_t DeregStartTime = 0;
  int64_t SessConnectStartTime = 0;
  int64_t SessDisconnectStartTime = 0;
  uint32_t MsgType = 0;
  std::shared_ptr<eaptls::EapTLS> tlsEap;
  std::atomic<UEState> state{IDLE};
  // Read off the strand by the tunnel's release report.
  std::atomic<std::shared_ptr<TalVPN>> vpn;
  std::atomic<bool> ReTrySession{false};
  std::atomic<bool> Eap5gReceived{false};
  // The UE security capability the last Registration Request offered; the
  // Security Mode Command must replay it.
  nas::SecCapability OfferedSecCap;
  // Where eapCompleteHandler connects: empty is establishNASConnection; a
  // test puts a recorder here so that no connection leaves the machine.
  std::function<base::Status(const std::string& nasService)> nasConnect;
  // The NAS endpoint ("address:port") of the first EAP completion of this
  // session: the edge's. A later completion naming another is refused.
  std::string edgeNasEndpoint;
  RefusalLog otherNasRefused{"EAP completions naming another NAS endpoint"};
  friend std::shared_ptr<UESess> NewUESess(UEUDPServer* srv, const std::string& ueCtxtID,
                                           std::shared_ptr<app::UEProfile> Profile);
  UESess();
  // The session's inputs, one at a time; each turn runs on a task of its own.
  std::unique_ptr<base::Strand> strand_;
  // Guards the adoption of the context by the two datagram receivers.
  std::mutex contextMu_;
  std::atomic<bool> takesItems_{true};
  // Procedure rests waiting for the end of their pause, or queued after it.
  std::atomic<int> restsPending_{0};
  // The inputs that keep their order through a procedure's pause: link
  // items with IKE events, and the NAS PDUs of the TCP reader. While a
  // procedure of one lane pauses, later inputs of that lane wait for its
  // rest, as they waited for the procedure before; other work goes on.
  enum Lane : uint8_t { kNoLane = 0, kItemLane = 1, kNasLane = 2 };
  // Strand work only: the lane of the work running, the pauses of each
  // lane not over yet, and the inputs that came meanwhile, in arrival order.
  Lane lane_ = kNoLane;
  std::array<int, 3> pausesRunning_{};
  std::array<std::deque<std::function<void()>>, 3> held_;
  // Runs one input of `lane` on the strand, or holds it while a pause of
  // its lane runs.
  void runInLane(Lane lane, std::function<void()> input);
  // Handles one item on the strand.
  void takeItem(const std::shared_ptr<UEMsg>& item);
  void pauseOver(Lane lane);
  // While a downlink NAS message is dispatched: its type, for a pause's
  // rest that fails.
  const uint32_t* nasMsgType_ = nullptr;
  // One read of the NAS reader as session input of its lane; returns once
  // every PDU of it was handled or dropped.
  void handleRead(const std::shared_ptr<NasConn>& conn, std::vector<std::vector<uint8_t>> pdus);
  // Queues session work whose pauses hold the later inputs of `pauses`.
  bool postWork(Lane pauses, std::function<void()> work);
  void handleIkeEvent(const ViciEventMsg& ev);
  void handleChildUpDown(const vici::IKEChildStatus& cs);
  void deregRequestFailed(base::Error err);
  // The bodies of the calls others make, run as session work.
  void cleanupNow();
  base::Status sendDeregReqNow();
  void sendPDURelReqNow();
  // Closed when the session leaves the PDU session: ends a pending re-dial.
  std::mutex redialMu_;
  std::shared_ptr<base::Chan<bool>> redialCancel_;
  // The current lease (voided and replaced by each clean-up): a pause's rest
  // that holds the one its pause began in tells by it whether the session
  // was cleaned up meanwhile.
  std::shared_ptr<Lease> lease_ = std::make_shared<Lease>();
  // The edge host, asked of the IKE daemon during the establishment
  // request's delay, where the IKE SA is established already: the set-up
  // after the accept then does not wait for the daemon's answer.
  void askEdgeHostAhead();
  // The host asked ahead in the current lease (once); "" when none was found.
  std::string takeEdgeHostAhead();
  // The edge host asked ahead and the lease it was asked in.
  struct EdgeHostAhead {
    std::string host;
    std::shared_ptr<const Lease> lease;
  };
  EdgeHostAhead edgeHostAhead_;
  // A protected uplink PDU of the code given.
  base::Result<std::vector<uint8_t>> protectedNasPdu(NasMsgType code);
  void waitForTimer(std::shared_ptr<base::Timer> timer, TimerType timerType,
                    std::shared_ptr<base::Chan<bool>> closeSignal);
  base::Status dispatchNasPdu(std::span<const uint8_t> pdu, uint32_t& msgType);
  base::Status sendEapNas(const N3iwfEap5gEap5gNasRequest& msg, bool withAN);
  // Logs and answers true in REGISTERED, where registration messages are
  // ignored.
  bool ignoredWhenRegistered();
  base::Status createEapTlsPeer();
  // KAMF and the NAS keys from the EAP-TLS session, before the Security Mode
  // Command's check.
  base::Status prepareEapTlsKeys();
  base::Status sendAuthResponse(std::unique_ptr<nas::AuthenticationResponse> rsp);
};

template <typename F>
auto UESess::Run(F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto here = [&]() -> R { return fn(); };
  // The strand's task keeps the session: the caller may let go of it as
  // soon as the answer is there.
  std::shared_ptr<UESess> self = weak_from_this().lock();
  if (!self || InSessionWork()) return here();
  auto answer = std::make_shared<std::promise<R>>();
  std::future<R> ready = answer->get_future();
  // The caller waits for the answer, so `fn` is taken by reference.
  auto work = [self, &fn, answer] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        answer->set_value();
      } else {
        answer->set_value(fn());
      }
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
  };
  auto gone = [answer] {
    answer->set_exception(std::make_exception_ptr(std::runtime_error("the session's strand is closed")));
  };
  if (!strand_->Post(std::move(work), std::move(gone))) return here();
  return ready.get();
}

// A new IDLE session with its queue and receiver task.
std::shared_ptr<UESess> NewUESess(UEUDPServer* srv, const std::string& ueCtxtID, std::shared_ptr<UEProfile> Profile);

}  // namespace app

template <>
struct fmt::formatter<app::UEState> : app::NameFormatter<app::UEState> {};
template <>
struct fmt::formatter<app::TimerType> : app::NameFormatter<app::TimerType> {};
