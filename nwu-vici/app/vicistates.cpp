/*
 * Drives a VICI session as a state machine whose state objects hold no data: the session passed to
 * each handler carries all that changes. CONNECTED takes the requests from SESS; it enters a wait
 * state, runs an IKE command and starts the timer. A child wait ends with an NWu message, an IKE
 * event or the timer, and its answer goes through AnswerChildWait, which returns the session to
 * CONNECTED. The wait for an IKE SA's deletion is settled by an IKE event or the timer instead.
 * Handlers dereference ev.statusMsg or ev.rxMsg directly, so an event must reach the handler that
 * matches what it carries.
 */
#include "nwu-vici/app/vicistates.h"

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/qosinfo.h"
#include "tale-common/app-proto/taledge/taledgeproto.h"
#include "talmw/metrics/metrics.h"
#include "talmw/talerrors/talerrors.h"

namespace vici {

namespace {

// Connection statuses are compared with these words exactly, including case; other text counts as
// neither up nor down.
constexpr const char* kUp = "UP";
constexpr const char* kDown = "DOWN";

// Doubled braces print as single ones, so a status of connection "a", "UP", id 7 and remote "b" is
// logged as &{a UP 7 b}.
std::string Fmt(const IKENetStatus& s) {
  return fmt::format("&{{{} {} {} {}}}", s.ConnName, s.ConnStatus, s.ConnID, s.RemoteID);
}
std::string Fmt(const IKEChildStatus& s) {
  return fmt::format("&{{{} {} {} {} {} {}}}", s.IkeConnName, s.ConnName, s.ConnStatus, s.ConnState, s.ConnID, s.IkeID);
}
std::string Fmt(const NWuChildResult& r) {
  return fmt::format("{{{} {} {}}}", static_cast<int>(r.Status), r.IKEChildID, r.UPIPAddress);
}

// The payload (second item) of an NWu message that needs one; null when the
// message holds fewer than two items.
const std::vector<uint8_t>* Payload(const VICIUDPMsg& m) { return m.aTLV.size() >= 2 ? &m.aTLV[1].aVal : nullptr; }

base::Status UnexpectedUDP(uint8_t id) { return base::Failf("Unexpected UDP Msg Type: {}", id); }

// The child result of a 104 or 105 as the NWu side reported it: status 0 is
// a success, any other octet a failure. A result shorter than its 9 octets
// is refused.
base::Result<NWuChildResult> ReadChildResult(const std::vector<uint8_t>& payload) {
  auto r = UnMarshalChildResult(payload);
  if (!r) return r;
  // Folding every other octet into NWuFailure here means that SendRspToSess can copy Status into a
  // response without checking it again.
  r->Status = r->Status == NWuSuccess ? NWuSuccess : NWuFailure;
  logger::Tracef("Result: {}", Fmt(*r));
  return r;
}

// Shared by the three wait states: a request that arrives while a procedure runs is refused, not
// queued, and the running wait and its timer are left alone.
base::Status UnexpectedRequest(const VICIBaseState& st) {
  logger::Errorf("ProcessGrpcMessageFromSess:Unexpected message recieved in state:{}", st.GetStateName());
  return base::Failf("Unexpected message");
}

// Logs the state as a number, for example 3 for WAIT_FOR_DELETE_IKESA, where UnexpectedRequest
// logs the name.
void TimerLine(const MsgEvent& ev, VICIState st) {
  logger::Errorf("ProcessTimerExpiry. timer expiry id: {} recieved in state:{}", ev.TimerID, static_cast<int>(st));
}

base::Status StatusMessageError() { return base::Failf("Status Message error"); }

base::Status NoChildMessage() {
  logger::Error("Nas Message Request received without Child message. Ignoring ");
  return base::Fail(talerrors::ErrMandParamMissing);
}

// Decodes the request's message; `what` names it in the line of a message
// that does not decode ("Create" or "Delete").
base::Status DecodeRequest(const std::string& appInfo, google::protobuf::MessageLite& req, const char* what) {
  // Empty input is a valid protobuf encoding of a message with no field set, so without this check
  // a request that carries nothing could decode and run with id 0.
  if (appInfo.empty()) return NoChildMessage();
  if (!req.ParseFromString(appInfo)) {
    logger::Errorf("Failed to parse Parametrs in {} Child Nessage Request: {}", what,
                   "proto: cannot parse invalid wire-format data");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  return base::Ok();
}

// The wait a started procedure runs under.
base::Status StartedWithTimer(VICISession& s, base::Status started) {
  // The procedure has already run as the argument of this call, so the session is in its wait
  // state when the timer starts. If it failed, for instance because no connection name could be
  // had, the session is still CONNECTED and needs no timer.
  if (started) s.StartTimer();
  return started;
}

// The result a stored child event gives: a success when its status is
// `success` ("UP" for a creation, "DOWN" for a deletion).
NWuChildResult ResultOf(const IKEChildStatus& c, const char* success) {
  NWuChildResult r;
  // The same status means opposite things to the two callers: "UP" is a success for a creation and
  // a failure for a deletion, and text that is neither word fails both.
  r.Status = c.ConnStatus == success ? NWuSuccess : NWuFailure;
  // Only the low 32 bits of the id are kept: 0x100000007 becomes 7.
  r.IKEChildID = static_cast<uint32_t>(c.ConnID & 0xffffffffu);
  return r;
}

// The expiry of a child SA's creation or deletion: a log event and the
// gauge, then the answer from the procedure's own child event; without one
// the failure is answered all the same and the session is CONNECTED again.
template <typename Answer>
base::Status ChildWaitExpired(VICISession& s, const MsgEvent& ev, VICIState st, const char* reason, int gauge,
                              const char* success, const char* missingLine, Answer answer) {
  TimerLine(ev, st);
  s.LogEvent("CHILD-SA-STATUS", "Failed", reason);
  metrics::TalMetrics::IncrementGauge(s.Owner().Metrics.get(), gauge);
  // Starting the procedure emptied this status and the wait's ProcessIKEEvent stores one before it
  // answers. A status can thus be found here when that answer failed to send, and the expiry sends
  // it again.
  if (auto child = s.ChildStatus()) return answer(ResultOf(*child, success));
  logger::Error(missingLine);
  NWuChildResult failed;
  failed.Status = NWuFailure;
  // A delivered answer has already moved the session to CONNECTED through AnswerChildWait. Only a
  // failed one needs the change here, or the session would stay in its wait state and refuse
  // further requests.
  if (!answer(failed)) s.ChangeState(VICIStateConnected);
  // The caller gets an error even when the failure answer reached SESS, because what is reported
  // is the missing child event.
  return base::Failf("CHILD_SA Status not set");
}

// Answers the end of a child SA's creation or deletion; once handed over the
// session is CONNECTED and its wait ends.
base::Status AnswerChildWait(VICISession& s, const google::protobuf::MessageLite& rsp, TaleSvcViciSessMsgType code) {
  // Sending comes first on purpose: if it fails, neither state nor timer is touched, so the wait
  // goes on and the timer's expiry can still lead to an answer.
  auto sent = SendMsgToN3iwfSess(s.Owner(), s.CtxtID(), s.SessCtxtID(), rsp, msgrouter::UniStreamReq, code, false);
  if (!sent) return base::Fail(sent.error());
  s.ChangeState(VICIStateConnected);
  s.StopTimer();
  return base::Ok();
}

uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v & 0xffffffffu); }

// One object per state serves all sessions, which is why the handlers are const and take the
// session as a parameter. A data member added to a state class would be shared between sessions.
const VICIInactiveState kInactive;
const VICIWaitForCreateChildStatusState kWaitCreate;
const VICIWaitForDeleteChildStatusState kWaitDeleteChild;
const VICIWaitForDeleteIkeSaState kWaitDeleteIke;
const VICIConnectedState kConnected;

}  // namespace

// The pointer refers to a static object, so the caller must not delete it, and it is null for a
// number that is no state. Leaving out a default case lets the compiler warn when a new enumerator
// has no object.
const VICIBaseState* StateObject(VICIState st) {
  switch (st) {
    case VICIStateInactive: return &kInactive;
    case VICIStateWaitForCreateChildStatus: return &kWaitCreate;
    case VICIStateWaitForDeleteChildStatus: return &kWaitDeleteChild;
    case VICIStateWaitForDeleteIkeSa: return &kWaitDeleteIke;
    case VICIStateConnected: return &kConnected;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// INACTIVE

std::string VICIInactiveState::GetStateName() const { return S(VICIStateInactive); }

// No procedure can start before the session is CONNECTED, so any request fails here and changes
// nothing.
base::Status VICIInactiveState::ProcessGrpcMessageFromSess(VICISession&, const MsgEvent&) const {
  OpTrace trace("VICIInactiveState", "ProcessGrpcMessageFromSess");
  return base::Failf("Unexpected Message");
}

// An IKE status takes precedence: if the message also holds a child status, that one is not looked
// at. "UP" leads to CONNECTED, while any other word, not just "DOWN", clears the session.
base::Status VICIInactiveState::ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIInactiveState", "ProcessIKEEvent");
  const IKEStatusMsg& m = *ev.statusMsg;
  if (m.IkeStatus) {
    s.SetIkeStatus(*m.IkeStatus);
    logger::Infof("ProcessIKEEvent: IKE: result: {}", Fmt(*m.IkeStatus));
    if (m.IkeStatus->ConnStatus == kUp) {
      s.ChangeState(VICIStateConnected);
    } else {
      s.ClearVICISession();
    }
    return base::Ok();
  }
  if (m.ChildStatus) {
    s.SetChildStatus(*m.ChildStatus);
    logger::Infof("ProcessIKEEvent: CHILD: result: {}", Fmt(*m.ChildStatus));
    logger::Error("*********Why are not we in CONNECTED state ???");
    // A child SA exists only under an IKE SA, so a child event is taken as a sign that the IKE SA
    // is there. The child's own status does not matter: "DOWN" leads to CONNECTED too.
    s.ChangeState(VICIStateConnected);
    return base::Ok();
  }
  return StatusMessageError();
}

base::Status VICIInactiveState::ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIInactiveState", "ProcessMessageFromNwu");
  const VICIUDPMsg& m = *ev.rxMsg;
  // The payload test must stay next to the id test, since ProcessCreateChildStatus dereferences
  // the payload without asking again. A message with the right id but fewer than two items is
  // reported as unexpected.
  if (m.msgID == NWuCreateChildStatus && Payload(m)) return ProcessCreateChildStatus(s, m);
  return UnexpectedUDP(m.msgID);
}

base::Status VICIInactiveState::ProcessCreateChildStatus(VICISession& s, const VICIUDPMsg& msg) const {
  OpTrace trace("VICIInactiveState", "ProcessCreateChildStatus");
  // The result is decoded only to make sure that it is readable. A reported failure moves the
  // session to CONNECTED just as a success does, and a result that is too short leaves it
  // INACTIVE.
  auto r = ReadChildResult(*Payload(msg));
  if (!r) return base::Fail(r.error());
  s.ChangeState(VICIStateConnected);
  return base::Ok();
}

base::Status VICIInactiveState::ProcessTimerExpiry(VICISession&, const MsgEvent& ev) const {
  OpTrace trace("VICIInactiveState", "ProcessTimerExpiry");
  TimerLine(ev, VICIStateInactive);
  return base::Ok();
}

// ---------------------------------------------------------------------------
// CONNECTED

std::string VICIConnectedState::GetStateName() const { return S(VICIStateConnected); }

// Each known request is decoded in full before anything changes, so a malformed one leaves the
// session CONNECTED with no timer started. An unknown type is logged and counts as handled.
base::Status VICIConnectedState::ProcessGrpcMessageFromSess(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIConnectedState", "ProcessGrpcMessageFromSess");
  switch (ev.MsgType) {
    case TaleSvcViciSessMsgTypeCreateChildSAReq: {
      logger::Info("Received TaleSvcViciSessMsgTypeCreateChildSAReq from SESS, SvcVICI in INACTIVE state");
      taledgeproto::CreateChildSAReq req;
      if (auto st = DecodeRequest(ev.AppInfo, req, "Create"); !st) return st;
      // An unset submessage would read as its defaults and give a flow with QFI 0, so its presence
      // is checked explicitly.
      if (!req.has_qosflowitem()) return NoChildMessage();
      QosInfo5G q;
      // The id is cut to one octet, so 5 stays 5 and 261 (0x105) also becomes 5.
      q.PDUSessID = static_cast<uint8_t>(req.pdusessid() & 0xff);
      // The count must match the length of QFIList, which holds the one flow that the request
      // carries.
      q.QFINum = 1;
      q.QFIList = {static_cast<uint8_t>(req.qosflowitem().qfi() & 0xff)};
      q.DSCPIParams = 0;
      q.NumOfAddQoSParams = 0;
      NWuWriter w;
      // Encoding happens before the session is touched; if it fails, the QoS info stored earlier
      // and the CONNECTED state both stay as they were.
      if (auto st = MarshalQosInfo(w, q); !st) return st;
      logger::Infof("QosInfo: {}", base::Hex(w.Bytes()));
      // The QoS info has to be stored before the command runs, because NWu can ask for it as soon
      // as the creation is under way. The bytes are logged first since Take hands the buffer over.
      s.SetQosInfo(q, w.Take());
      return StartedWithTimer(s, SendCreateChildReqToNWu(s));
    }
    case TaleSvcViciSessMsgTypeDeleteChildSAReq: {
      logger::Info("Received TaleSvcViciSessMsgTypeDeleteChildSAReq from SESS, SvcVICI in CONNECTED state");
      taledgeproto::DeleteChildSAReq req;
      if (auto st = DecodeRequest(ev.AppInfo, req, "Delete"); !st) return st;
      // The request's ikesaid field serves as the child SA's id here, reduced to its low 32 bits:
      // 0x100000005 gives 5.
      return StartedWithTimer(s, SendDeleteChildReqToNWu(s, Low32(req.ikesaid())));
    }
    case TaleSvcViciSessMsgTypeDeleteIKESAReq: {
      logger::Info("Received TaleSvcViciSessMsgTypeDeleteIKESAReq from SESS, SvcVICI in CONNECTED state");
      taledgeproto::DeleteIKESAReq req;
      if (auto st = DecodeRequest(ev.AppInfo, req, "Delete"); !st) return st;
      return StartedWithTimer(s, SendDeleteIKEReqToNWu(s, req.ikesaid()));
    }
    default:
      logger::Errorf("Unknown message type [{}] received in CONNECTED state for SvcVICI", ev.MsgType);
      return base::Ok();
  }
}

base::Status VICIConnectedState::SendCreateChildReqToNWu(VICISession& s) const {
  OpTrace trace("VICIConnectedState", "SendCreateChildReqToNWu");
  std::string name;
  if (auto st = s.ConnName(name); !st) return st;
  // A new procedure: an older child's event must not answer it.
  s.SetChildStatus(std::nullopt);
  // The state changes before the command runs, so that an event the command causes meets the
  // handlers of the wait state and not those of CONNECTED. The name is captured by value, which
  // frees the command from this call's local variables.
  s.ChangeState(VICIStateWaitForCreateChildStatus);
  // A command that fails leaves the state waiting; its timer ends the wait.
  s.RunCmd([name](VICISessCmds& c) {
    if (auto st = c.SetupChildSA(name, "initiate", 0); !st) logger::Errorf("SetupChildSA[{}]: {}", name, st.error());
  });
  return base::Ok();
}

base::Status VICIConnectedState::SendDeleteChildReqToNWu(VICISession& s, uint32_t childID) const {
  OpTrace trace("VICIConnectedState", "SendDeleteChildReqToNWu");
  std::string name;
  if (auto st = s.ConnName(name); !st) return st;
  // Without this, an expired wait could find a "DOWN" left by an earlier child and answer success
  // for a deletion that was never confirmed.
  s.SetChildStatus(std::nullopt);
  s.ChangeState(VICIStateWaitForDeleteChildStatus);
  s.RunCmd([name, childID](VICISessCmds& c) {
    if (auto st = c.SetupIKEConn(name, "terminate", childID, 0); !st) {
      logger::Errorf("SetupIKEConn[{}]: {}", name, st.error());
    }
  });
  return base::Ok();
}

// The id from the request is not used: the session's own context id selects the IKE SA. The stored
// IKE status is kept, whereas the child procedures empty the child status before they start.
base::Status VICIConnectedState::SendDeleteIKEReqToNWu(VICISession& s, uint64_t) const {
  OpTrace trace("VICIConnectedState", "SendDeleteIKEReqToNWu");
  std::string name;
  if (auto st = s.ConnName(name); !st) return st;
  s.ChangeState(VICIStateWaitForDeleteIkeSa);
  // Only this context's IKE SA: others of the same connection name stay.
  uint64_t ikeID = s.CtxtID();
  s.RunCmd([name, ikeID](VICISessCmds& c) {
    // Compared with the deletion of a child, the two ids swap roles: the child id is 0 and the IKE
    // id is filled in, so the same "terminate" is aimed at the whole IKE SA.
    if (auto st = c.SetupIKEConn(name, "terminate", 0, ikeID); !st) {
      logger::Errorf("SetupIKEConn[{}]: {}", name, st.error());
    }
  });
  return base::Ok();
}

// A repeated "UP" only refreshes the stored status, and any other IKE status clears the session. A
// child event is stored without telling SESS, since no procedure is waiting for it.
base::Status VICIConnectedState::ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIConnectedState", "ProcessIKEEvent");
  const IKEStatusMsg& m = *ev.statusMsg;
  if (m.IkeStatus) {
    s.SetIkeStatus(*m.IkeStatus);
    logger::Tracef("ProcessIKEEvent: IKE: result: {}", Fmt(*m.IkeStatus));
    if (m.IkeStatus->ConnStatus == kUp) return base::Ok();
    s.ClearVICISession();
    return base::Ok();
  }
  if (m.ChildStatus) {
    s.SetChildStatus(*m.ChildStatus);
    logger::Tracef("ProcessIKEEvent: CHILD: result: {}", Fmt(*m.ChildStatus));
    return base::Ok();
  }
  return StatusMessageError();
}

base::Status VICIConnectedState::ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIConnectedState", "ProcessMessageFromNwu");
  const VICIUDPMsg& m = *ev.rxMsg;
  if (m.msgID == NWuCreateChildStatus && Payload(m)) return ProcessIkeStatus(s, m);
  return UnexpectedUDP(m.msgID);
}

// A child result that arrives with no creation pending is checked for its length and logged;
// nothing goes to SESS, whether it reports success or failure.
base::Status VICIConnectedState::ProcessIkeStatus(VICISession& s, const VICIUDPMsg& msg) const {
  OpTrace trace("VICIConnectedState", "ProcessIkeStatus");
  auto r = ReadChildResult(*Payload(msg));
  if (!r) return base::Fail(r.error());
  s.ChangeState(VICIStateConnected);
  return base::Ok();
}

// An expiry that still arrives when no procedure is waiting is logged and otherwise ignored.
base::Status VICIConnectedState::ProcessTimerExpiry(VICISession&, const MsgEvent& ev) const {
  OpTrace trace("VICIConnectedState", "ProcessTimerExpiry");
  TimerLine(ev, VICIStateConnected);
  return base::Ok();
}

// ---------------------------------------------------------------------------
// WAIT_FOR_CREATE_CHILD_STATUS

std::string VICIWaitForCreateChildStatusState::GetStateName() const { return S(VICIStateWaitForCreateChildStatus); }

base::Status VICIWaitForCreateChildStatusState::ProcessGrpcMessageFromSess(VICISession&, const MsgEvent&) const {
  OpTrace trace("VICIWaitForCreateChildStatusState", "ProcessGrpcMessageFromSess");
  return UnexpectedRequest(*this);
}

// Two messages belong to a creation: a request for the QoS parameters, which is answered and
// leaves the wait open, and the child status, which ends it. Other messages fail without ending
// the wait.
base::Status VICIWaitForCreateChildStatusState::ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIWaitForCreateChildStatusState", "ProcessMessageFromNwu");
  const VICIUDPMsg& m = *ev.rxMsg;
  if (m.msgID == NWuGetQosParams && Payload(m)) return ProcessQoSParamReq(s);
  if (m.msgID == NWuCreateChildStatus && Payload(m)) return ProcessCreateChildStatus(s, m);
  return UnexpectedUDP(m.msgID);
}

base::Status VICIWaitForCreateChildStatusState::ProcessQoSParamReq(VICISession& s) const {
  OpTrace trace("VICIWaitForCreateChildStatusState", "ProcessQoSParamReq");
  logger::Trace("Rx <<<<<<<<<<<<<<<<<<<< GET-QOS-PARAMS");
  return s.SendQosInfoRspToNWu();
}

base::Status VICIWaitForCreateChildStatusState::ProcessCreateChildStatus(VICISession& s, const VICIUDPMsg& msg) const {
  OpTrace trace("VICIWaitForCreateChildStatusState", "ProcessCreateChildStatus");
  // An unreadable result sends no answer, so the wait continues until another report or the timer
  // ends it.
  auto r = ReadChildResult(*Payload(msg));
  if (!r) return base::Fail(r.error());
  return SendRspToSess(s, *r);
}

// This is the second way for a creation to finish besides NWu's own status message. Whichever is
// answered first moves the session to CONNECTED, where the other is no longer passed on to SESS.
// An event "UP" with ConnID 12 gives NWuSuccess and child id 12.
base::Status VICIWaitForCreateChildStatusState::ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIWaitForCreateChildStatusState", "ProcessIKEEvent");
  const IKEStatusMsg& m = *ev.statusMsg;
  if (!m.ChildStatus) return base::Failf("Unexpected CHILD_SA event");
  // Storing the event before answering lets ProcessTimerExpiry repeat the answer if this one
  // cannot be sent.
  s.SetChildStatus(*m.ChildStatus);
  NWuChildResult r = ResultOf(*m.ChildStatus, kUp);
  logger::Tracef("Result: {}", Fmt(r));
  return SendRspToSess(s, r);
}

base::Status VICIWaitForCreateChildStatusState::ProcessTimerExpiry(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIWaitForCreateChildStatusState", "ProcessTimerExpiry");
  // The lambda may capture by reference because ChildWaitExpired calls it before returning and
  // does not keep it.
  return ChildWaitExpired(s, ev, VICIStateWaitForCreateChildStatus, "CHILD-SA-CREATE-TIMEOUT",
                          GaugeSessChildCreateTimeout, kUp, "ProcesChildSATimerExpiry: Could not find CHILD_SA Status",
                          [&](const NWuChildResult& r) { return SendRspToSess(s, r); });
}

base::Status VICIWaitForCreateChildStatusState::SendRspToSess(VICISession& s, const NWuChildResult& r) const {
  OpTrace trace("VICIWaitForCreateChildStatusState", "SendRspToSess");
  taledgeproto::CreateChildSARsp rsp;
  rsp.set_status(r.Status);
  rsp.set_childid(r.IKEChildID);
  return AnswerChildWait(s, rsp, TaleSvcViciSessMsgTypeCreateChildSARsp);
}

// ---------------------------------------------------------------------------
// WAIT_FOR_DELETE_CHILD_STATUS

std::string VICIWaitForDeleteChildStatusState::GetStateName() const { return S(VICIStateWaitForDeleteChildStatus); }

base::Status VICIWaitForDeleteChildStatusState::ProcessGrpcMessageFromSess(VICISession&, const MsgEvent&) const {
  OpTrace trace("VICIWaitForDeleteChildStatusState", "ProcessGrpcMessageFromSess");
  return UnexpectedRequest(*this);
}

// Only a deletion status counts here; a creation status or a request for QoS parameters is an
// error that leaves the wait as it is.
base::Status VICIWaitForDeleteChildStatusState::ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIWaitForDeleteChildStatusState", "ProcessMessageFromNwu");
  const VICIUDPMsg& m = *ev.rxMsg;
  if (m.msgID == NWuDeleteChildStatus && Payload(m)) return ProcessDeleteChildStatus(s, m);
  logger::Errorf("Error: Invalid UDP Msg Type[{}]", m.msgID);
  return base::Failf("Unexpected UDP Msg Type Received");
}

base::Status VICIWaitForDeleteChildStatusState::ProcessDeleteChildStatus(VICISession& s, const VICIUDPMsg& msg) const {
  OpTrace trace("VICIWaitForDeleteChildStatusState", "ProcessDeleteChildStatus");
  auto r = ReadChildResult(*Payload(msg));
  if (!r) return base::Fail(r.error());
  return SendRspToSess(s, *r);
}

// For a deletion "DOWN" is the success, so an event with "UP" is answered as a failure. Either one
// ends the wait once the answer is sent, while an event without a child status is refused and the
// wait goes on.
base::Status VICIWaitForDeleteChildStatusState::ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIWaitForDeleteChildStatusState", "ProcessIKEEvent");
  const IKEStatusMsg& m = *ev.statusMsg;
  if (!m.ChildStatus) return base::Failf("Unexpected IKE event");
  s.SetChildStatus(*m.ChildStatus);
  NWuChildResult r = ResultOf(*m.ChildStatus, kDown);
  logger::Tracef("Result: {}", Fmt(r));
  return SendRspToSess(s, r);
}

base::Status VICIWaitForDeleteChildStatusState::ProcessTimerExpiry(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIWaitForDeleteChildStatusState", "ProcessTimerExpiry");
  return ChildWaitExpired(s, ev, VICIStateWaitForDeleteChildStatus, "CHILD-SA-DELETE-TIMEOUT",
                          GaugeSessChildDeleteTimeout, kDown, "ProcessIKEEvent: Could not find CHILD_SA Status",
                          [&](const NWuChildResult& r) { return SendRspToSess(s, r); });
}

// The response has room for a return code only, so the child id in the result is not passed on,
// unlike in the answer to a creation.
base::Status VICIWaitForDeleteChildStatusState::SendRspToSess(VICISession& s, const NWuChildResult& r) const {
  OpTrace trace("VICIWaitForDeleteChildStatusState", "SendRspToSess");
  taledgeproto::DeleteChildSARsp rsp;
  rsp.set_returncode(r.Status == NWuSuccess ? taledgeproto::Success : taledgeproto::Failure);
  return AnswerChildWait(s, rsp, TaleSvcViciSessMsgTypeDeleteChildSARsp);
}

// ---------------------------------------------------------------------------
// WAIT_FOR_DELETE_IKESA

std::string VICIWaitForDeleteIkeSaState::GetStateName() const { return S(VICIStateWaitForDeleteIkeSa); }

base::Status VICIWaitForDeleteIkeSaState::ProcessGrpcMessageFromSess(VICISession&, const MsgEvent&) const {
  OpTrace trace("VICIWaitForDeleteIkeSaState", "ProcessGrpcMessageFromSess");
  return UnexpectedRequest(*this);
}

base::Status VICIWaitForDeleteIkeSaState::ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIWaitForDeleteIkeSaState", "ProcessMessageFromNwu");
  const VICIUDPMsg& m = *ev.rxMsg;
  if (m.msgID == NWuDeleteIKESAStatus && Payload(m)) return ProcessDeleteIkeSaStatus(s, m);
  return base::Failf("Unexpected UDP Msg Type {}", m.msgID);
}

// NWu's report is accepted but does not answer SESS; the wait stays open for the IKE event or the
// timer.
base::Status VICIWaitForDeleteIkeSaState::ProcessDeleteIkeSaStatus(VICISession&, const VICIUDPMsg&) const {
  OpTrace trace("VICIWaitForDeleteIkeSaState", "ProcessDeleteIkeSaStatus");
  return base::Ok();
}

base::Status VICIWaitForDeleteIkeSaState::ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIWaitForDeleteIkeSaState", "ProcessIKEEvent");
  const IKEStatusMsg& m = *ev.statusMsg;
  if (!m.IkeStatus) return base::Failf("Unexpected IKE event");
  s.SetIkeStatus(*m.IkeStatus);
  NWuChildResult r;
  if (m.IkeStatus->ConnStatus == kDown) {
    r.Status = NWuSuccess;
    // The answer must go out before the session is cleared, because sending reads the session's
    // context ids. The IKE SA is down either way, so the session is cleared even when SESS could
    // not be told.
    if (!SendRspToSess(s, r)) {
      s.ClearVICISession();
      return base::Failf("Failed to send IKE message to SESS");
    }
    logger::Tracef("ProcessIKEEvent: IKE: result: {}", Fmt(*m.IkeStatus));
    s.ClearVICISession();
    return base::Ok();
  }
  // Any status but "DOWN" means that the deletion did not happen, so the session goes back to
  // CONNECTED. State and timer are settled before sending, so a failed send does not leave the
  // session waiting.
  s.ChangeState(VICIStateConnected);
  s.StopTimer();
  logger::Tracef("ProcessIKEEvent: IKE: result: {}", Fmt(*m.IkeStatus));
  r.Status = NWuFailure;
  return SendRspToSess(s, r);
}

base::Status VICIWaitForDeleteIkeSaState::ProcessTimerExpiry(VICISession& s, const MsgEvent& ev) const {
  OpTrace trace("VICIWaitForDeleteIkeSaState", "ProcessTimerExpiry");
  TimerLine(ev, VICIStateWaitForDeleteIkeSa);
  s.LogEvent("IKE-SA-STATUS", "Failed", "IKE-SA-DELETE-TIMEOUT");
  metrics::TalMetrics::IncrementGauge(s.Owner().Metrics.get(), GaugeSessIkeDeleteTimeout);
  NWuChildResult failed;
  failed.Status = NWuFailure;
  // The stored status does not affect the answer, which is a failure on both paths. Its presence
  // only decides whether the send's own result is returned or the session also drops to INACTIVE.
  if (s.IkeStatus()) return SendRspToSess(s, failed);
  logger::Error("ProcessIKEEvent: Could not find IKE Status");
  // A send error is only logged here, because the state change below must still happen and the
  // caller is told of the missing status instead.
  if (auto st = SendRspToSess(s, failed); !st) logger::Errorf("ProcessTimerExpiry: {}", st.error());
  s.ChangeState(VICIStateInactive);
  return base::Failf("IKE Status not set");
}

// This only sends. The child waits change state and stop the timer through AnswerChildWait, but
// here both are left to the caller, since a confirmed deletion clears the session and a refused
// one returns it to CONNECTED.
base::Status VICIWaitForDeleteIkeSaState::SendRspToSess(VICISession& s, const NWuChildResult& r) const {
  OpTrace trace("VICIWaitForDeleteIkeSaState", "SendRspToSess");
  taledgeproto::DeleteIKESARsp rsp;
  rsp.set_returncode(r.Status == NWuSuccess ? taledgeproto::Success : taledgeproto::Failure);
  auto sent = SendMsgToN3iwfSess(s.Owner(), s.CtxtID(), s.SessCtxtID(), rsp, msgrouter::UniStreamReq,
                                 TaleSvcViciSessMsgTypeDeleteIKESARsp, false);
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

}  // namespace vici
