/*
 * Runs one context as a state machine fed by manager requests, NWu datagrams, IKE events and timer
 * expiries. The Post methods queue each input on the session's strand, where a step wraps it in a
 * MsgEvent and gives it to the object of the current state. That object works back through the
 * session to send messages, run the timer, change state or start daemon commands. Fields under mu_
 * may be read from other threads meanwhile, and each state change is checkpointed as JSON.
 * Clearing ends the session: it leaves the owner's map before the strand closes, so requests still
 * queued can be routed afresh.
 */
#include "nwu-vici/app/vicisession.h"

#include <charconv>
#include <future>
#include <utility>

#include "common/base/gofmt.h"
#include "common/prototext/prototext.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/ike_cmd.h"
#include "nwu-vici/app/vicistates.h"
#include "tale-common/app-proto/taledge/taledgeproto.h"
#include "talmw/logevt/logevt.h"
#include "talmw/metrics/metrics.h"
#include "talmw/sessdb/sessdb.h"
#include "talmw/talerrors/talerrors.h"
#include "talmw/timer/taltimer.h"
#include "talmw/utils/env.h"

namespace vici {

namespace {

// The text's decimal number; 0 when the text is no decimal number (empty,
// signs, blanks, other characters, too large).
uint64_t DecimalOrZero(const std::string& s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Parsing stops at the first character that is no digit, so "70x" yields 70 but leaves p short
  // of the end and gives 0. 18446744073709551616 does not fit and gives 0 as well. For the
  // manager's context, 0 means that none is known.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

base::Json IkeStatusJson(const std::optional<IKENetStatus>& s) {
  // An absent status becomes a JSON null, so the key stays in the checkpoint whether or not an IKE
  // event has been seen.
  if (!s) return nullptr;
  base::Json j = base::Json::object();
  j["ConnName"] = s->ConnName;
  j["ConnStatus"] = s->ConnStatus;
  j["ConnID"] = s->ConnID;
  j["RemoteID"] = s->RemoteID;
  return j;
}

base::Json ChildStatusJson(const std::optional<IKEChildStatus>& s) {
  if (!s) return nullptr;
  base::Json j = base::Json::object();
  j["IkeConnName"] = s->IkeConnName;
  j["ConnName"] = s->ConnName;
  j["ConnStatus"] = s->ConnStatus;
  j["ConnState"] = s->ConnState;
  j["ConnID"] = s->ConnID;
  j["IkeID"] = s->IkeID;
  return j;
}

// Forwards the session's command interface to the daemon client. It shares ownership of the
// client, so a command task that holds the adapter keeps the client alive too.
class IKECmdAdapter : public VICISessCmds {
 public:
  explicit IKECmdAdapter(std::shared_ptr<VICIIKECmd> c) : c_(std::move(c)) {}
  base::Status GetIKESAName(uint64_t ikeID, std::string& name) override { return c_->GetIKESAName(ikeID, name); }
  base::Status SetupChildSA(const std::string& connName, const std::string& operation, uint32_t ikeChildSAID) override {
    return c_->SetupChildSA(connName, operation, ikeChildSAID);
  }
  base::Status SetupIKEConn(const std::string& connName, const std::string& operation, uint32_t ikeChildSAID,
                            uint64_t ikeID) override {
    return c_->SetupIKEConn(connName, operation, ikeChildSAID, ikeID);
  }

 private:
  std::shared_ptr<VICIIKECmd> c_;
};

}  // namespace

// The ID follows the common prefix in decimal, which lets the keys of all sessions be listed by
// prefix.
std::string VICISessKey(uint64_t ctxtID) { return kVICISessKeyPrefix + std::to_string(ctxtID); }

// Entry is logged here and exit in the destructor, so a method with early returns still logs both.
// The level is tested first to save the call when tracing is off.
OpTrace::OpTrace(const char* record, const char* op) : record_(record), op_(op) {
  if (logger::IsEnabled(logger::TraceLevel)) logger::Tracef("Entering {}:{}", record_, op_);
}
OpTrace::~OpTrace() {
  if (logger::IsEnabled(logger::TraceLevel)) logger::Tracef("Exiting {}:{}", record_, op_);
}

base::Json VICISessDataJson(const VICISessData& d) {
  base::Json j = base::Json::object();
  // The state is stored as its enum number, for example 4 for connected, so renumbering VICIState
  // would change the meaning of checkpoints already written.
  j["CurState"] = static_cast<int>(d.CurState);
  j["SessCtxtID"] = d.SessCtxtID;
  j["NwuCtxtID"] = d.NwuCtxtID;
  j["CtxtID"] = d.CtxtID;
  j["UeIPAddr"] = d.UeIPAddr;
  j["QosInfo"] = QosInfoJson(d.QosInfo);
  // Both keys are written as empty objects, with no session field behind them. The packed msgBuf
  // is not part of the JSON either, only the QosInfo it belongs to.
  j["UpIpAddr"] = base::Json::object();
  j["Backoff"] = base::Json::object();
  j["Active"] = d.Active;
  j["IkeStatus"] = IkeStatusJson(d.IkeStatus);
  j["ChildStatus"] = ChildStatusJson(d.ChildStatus);
  j["UserID"] = d.UserID;
  return j;
}

std::shared_ptr<VICISessCmds> SessCmdsOf(std::shared_ptr<VICIIKECmd> cmd) {
  return std::make_shared<IKECmdAdapter>(std::move(cmd));
}

std::string ProcTypeString(ProcType p) {
  switch (p) {
    case ProcTypeNone: return "None";
    case ProcTypeIke: return "ProcTypeIke";
  }
  return std::to_string(static_cast<int>(p));
}

void LogEventSess(const VICISessOwner& owner, const std::string& tag, const LogEventInfo& info) {
  logevt::CommonEvent ev;
  ev.Supi = "nai-" + info.UserID;
  ev.Proctype = ProcTypeString(info.ProcType);
  ev.Result = info.ProcResult;
  ev.Reason = info.Reason;
  ev.TaledgeName = info.Name;
  ev.TalcoreName = owner.TalCoreName ? owner.TalCoreName() : std::string();
  ev.AddlInfo["state"] = S(info.State);
  // The context is written in hexadecimal here, so context 70 appears as 0x46, while the other log
  // lines and the database key use decimal.
  ev.AddlInfo["seid"] = fmt::format("0x{:x}", info.CtxtID);
  logger::Tracef("IKE SA: event {}:", ev.ToJson().dump());
  logevt::TalLogEvt::PostEvent(owner.LogEvt.get(), tag, ev);
}

std::string N3iwfSessServiceName() {
  // The environment is read on each call, and an empty value counts as unset and gives the default
  // name.
  std::string v = mwutils::GetEnvString(kN3iwfSessAddressEnv, "");
  return v.empty() ? std::string(kN3iwfSessServiceName) : v;
}

// Builds and sends one request to the session manager. Both contexts are arguments, so it does not
// need a live session, and errorLevel only chooses how loudly a failed send is logged.
base::Result<msgrouter::StreamRsp> SendMsgToN3iwfSess(const VICISessOwner& owner, uint64_t srcCtxt, uint64_t dstCtxt,
                                                      const google::protobuf::MessageLite& msg,
                                                      msgrouter::StreamType streamType, TaleSvcViciSessMsgType code,
                                                      bool errorLevel) {
  OpTrace trace("VICISession", "SendToN3iwfSess");
  const std::string dstSvc = N3iwfSessServiceName();
  msgrouter::StreamReq req;
  req.set_type(streamType);
  req.mutable_src()->set_svcname(kTaleVICISessServiceName);
  req.mutable_src()->set_svcctxtid(std::to_string(srcCtxt));
  req.mutable_dst()->set_svcname(dstSvc);
  req.mutable_dst()->set_svcctxtid(std::to_string(dstCtxt));
  req.set_appmsgtype(code);
  std::string info = msg.SerializeAsString();
  // The length has to be taken before the string is moved into the request on the next line.
  req.set_appinfolen(static_cast<uint32_t>(info.size()));
  req.set_appinfo(std::move(info));
  logger::Infof("TaleVICISessServiceName <{}>", kTaleVICISessServiceName);
  logger::Tracef("Destination Serivce Name {}", dstSvc);
  // An owner without a send function is treated like a failed send, so callers have one error
  // path.
  base::Result<msgrouter::StreamRsp> rsp =
      owner.SendMessage ? owner.SendMessage(req)
                        : base::Result<msgrouter::StreamRsp>(base::Fail(talerrors::ErrMsgSendFailed));
  if (!rsp) {
    const std::string line = fmt::format("Error in Sending Message {}{}", dstSvc, ":5053");
    if (errorLevel) {
      logger::Error(line);
    } else {
      logger::Info(line);
    }
    return rsp;
  }
  logger::Infof("Received Sts:{}, Len:{}", msgrouter::Status_Name(rsp->status()), rsp->len());
  // Only delivery is counted. A reply with a status such as Failed also gets here and is returned
  // as a success, so a caller that cares must look at the status itself.
  metrics::TalMetrics::IncrementGauge(owner.Metrics.get(), GaugeSessMsgHandedOver);
  return rsp;
}

// ---------------------------------------------------------------------------
// Creation and posting.

VICISession::VICISession(std::shared_ptr<const VICISessOwner> owner, uint64_t ctxtID, std::string userID)
    : owner_(std::move(owner)), ctxtID_(ctxtID), strand_(owner_->Pool, utils::HandleCrash(true)) {
  // The strand is built from owner_, so owner_ must stay declared ahead of strand_ in the class,
  // and the owner passed in must not be null.
  data_.CtxtID = ctxtID;
  data_.UserID = std::move(userID);
}

VICISession::~VICISession() = default;

std::shared_ptr<VICISession> VICISession::NewVICISession(std::shared_ptr<const VICISessOwner> owner, uint64_t ctxtID,
                                                         std::string userID) {
  OpTrace trace("VICISession", "NewVICISession");
  // A shared_ptr owns the session from the start, because the Post methods and StartTimer obtain
  // pointers from it. The state table is filled before anyone else gets the session.
  std::shared_ptr<VICISession> s(new VICISession(std::move(owner), ctxtID, std::move(userID)));
  s->constructFsm();
  s->PrintVICISession("Exiting PrintVICISession");
  return s;
}

void VICISession::constructFsm() {
  // Each state object sits at the index of its own enum value, which is what lets GetCurState
  // index the table directly. A new state needs the table to grow with it.
  for (uint8_t st = 0; st < Fsm.size(); ++st) Fsm[st] = StateObject(static_cast<VICIState>(st));
}

void VICISession::Step(const std::function<base::Status()>& step) {
  PrintVICISession("messageReciever: Listening On Channel");
  // A failed step is logged and goes no further; the session stays up and takes the next input.
  if (auto st = step(); !st) logger::Errorf("Error: {}", st.error());
}

bool VICISession::PostRequest(msgrouter::Message msg, std::function<void(msgrouter::Message)> requeue) {
  auto self = shared_from_this();
  // The task and the drop handler both need the message, and a std::function must be copyable, so
  // they share it through a pointer.
  auto m = std::make_shared<msgrouter::Message>(std::move(msg));
  base::Strand::Task dropped;
  // If the strand drops the request, the handler passes it back for routing. Without a requeue
  // function the handler stays empty and a dropped request is lost.
  if (requeue) dropped = [m, requeue = std::move(requeue)] { requeue(std::move(*m)); };
  return strand_.Post(
      [self, m] {
        self->Step([&] {
          logger::Debug("messageReciever: msg Received On GRPC Channel");
          return self->processGrpcMessage(*m);
        });
      },
      std::move(dropped));
}

bool VICISession::PostNwuMsg(VICIUDPMsg msg, const UDPAddr& sender) {
  auto self = shared_from_this();
  // The task holds self, so the session lives until the task is done even if the map has let it
  // go. No drop handler is given: a datagram left in a closing queue is not routed again.
  return strand_.Post([self, msg = std::move(msg), sender] {
    {
      std::lock_guard l(self->mu_);
      // The sender is stored when the datagram's turn comes, not when it is posted, so a reply
      // made in this step goes to the address this message came from.
      self->SrcUdpAddress_ = sender;
    }
    self->Step([&] {
      logger::Debug("messageReciever: msg Received On UDP Channel");
      metrics::TalMetrics::IncrementGauge(self->owner_->Metrics.get(), GaugeSessNwuMsgTaken);
      return self->processUDPMessage(msg);
    });
  });
}

bool VICISession::PostIKEEvent(IKEStatusMsg status) {
  auto self = shared_from_this();
  return strand_.Post([self, status = std::move(status)] {
    self->Step([&] {
      logger::Debug("messageReciever: msg Received On IKE Event Channel");
      return self->processIKEEventMesage(status);
    });
  });
}

bool VICISession::PostTimerExpiry(uint32_t timerID) {
  auto self = shared_from_this();
  // The timer's callback only queues the expiry. Another step may stop or replace the timer before
  // this runs, and processTimerExpiry sorts that out by ID.
  return strand_.Post([self, timerID] {
    self->Step([&] {
      logger::Debug("messageReciever: Timer Received On Channel");
      return self->processTimerExpiry(timerID);
    });
  });
}

bool VICISession::PostClear() {
  auto self = shared_from_this();
  return strand_.Post([self] {
    // Activity is tested when the task runs, not when it is posted, so a second clear in the queue
    // does nothing.
    if (self->FsmActive()) self->ClearVICISession();
  });
}

bool VICISession::Clear() {
  // On the strand's own thread, waiting for a queued task would block the very thread that has to
  // run it, so the clearing is done in place.
  if (strand_.RunningInThisThread()) {
    if (!FsmActive()) return false;
    ClearVICISession();
    return true;
  }
  auto self = shared_from_this();
  auto done = std::make_shared<std::promise<bool>>();
  auto fut = done->get_future();
  if (!strand_.Post(
          [self, done] {
            bool was = self->FsmActive();
            if (was) self->ClearVICISession();
            done->set_value(was);
          },
          [done] { done->set_value(false); })) {
    return false;
  }
  return fut.get();
}

// ---------------------------------------------------------------------------
// Reads and writes under the lock.

VICIState VICISession::CurState() const {
  std::lock_guard l(mu_);
  return data_.CurState;
}
std::string VICISession::UserID() const {
  std::lock_guard l(mu_);
  return data_.UserID;
}
bool VICISession::Active() const {
  std::lock_guard l(mu_);
  return data_.Active;
}
uint64_t VICISession::SessCtxtID() const {
  std::lock_guard l(mu_);
  return data_.SessCtxtID;
}
std::optional<IKENetStatus> VICISession::IkeStatus() const {
  std::lock_guard l(mu_);
  return data_.IkeStatus;
}
std::optional<IKEChildStatus> VICISession::ChildStatus() const {
  std::lock_guard l(mu_);
  return data_.ChildStatus;
}
uint32_t VICISession::TimerID() const {
  std::lock_guard l(mu_);
  return TimerID_;
}
bool VICISession::FsmActive() const {
  std::lock_guard l(mu_);
  return FsmActive_;
}
std::optional<UDPAddr> VICISession::SrcUdpAddress() const {
  std::lock_guard l(mu_);
  return SrcUdpAddress_;
}
VICISessData VICISession::Data() const {
  // Copies all fields under one lock, so they belong together. Separate getter calls could
  // straddle a change.
  std::lock_guard l(mu_);
  return data_;
}
std::vector<uint8_t> VICISession::MsgBuf() const {
  std::lock_guard l(mu_);
  return data_.msgBuf;
}
void VICISession::SetUserID(std::string id) {
  std::lock_guard l(mu_);
  data_.UserID = std::move(id);
}
void VICISession::SetIkeStatus(const IKENetStatus& s) {
  std::lock_guard l(mu_);
  data_.IkeStatus = s;
}
void VICISession::SetChildStatus(std::optional<IKEChildStatus> s) {
  std::lock_guard l(mu_);
  data_.ChildStatus = std::move(s);
}
void VICISession::SetQosInfo(const QosInfo5G& q, std::vector<uint8_t> msgBuf) {
  std::lock_guard l(mu_);
  // The flag, the QoS data and the packed octets change under one lock. SendQosInfoRspToNWu tests
  // the flag and copies the octets the same way, so it cannot see the flag set with an older
  // buffer.
  data_.Active = true;
  data_.QosInfo = q;
  data_.msgBuf = std::move(msgBuf);
}

// ---------------------------------------------------------------------------
// Steps.

const VICIBaseState* VICISession::GetCurState() const {
  logger::Info("Entering VICISession:GetCurState");
  // The state is read once per step: the chosen object finishes the event even if it changes the
  // state on the way. The new state's object gets the next input.
  return Fsm[CurState()];
}

base::Status VICISession::processGrpcMessage(const msgrouter::Message& msg) {
  OpTrace trace("VICISession", "processGrpcMessage");
  const auto& req = msg.Msg;
  // Only the authenticated session manager may drive the session.
  if (msg.PeerSvcName != kN3iwfSessServiceName || req.src().svcname() != kN3iwfSessServiceName) {
    logger::Errorf("Message from Unexpected Source Node:{}", prototext::String(req));
    return base::Fail(talerrors::ErrUnexpectedSrc);
  }
  MsgEvent ev;
  ev.MsgType = req.appmsgtype();
  ev.AppInfo = req.appinfo();
  ev.Data = req.data();
  {
    std::lock_guard l(mu_);
    // Answers go to the context stored here. After requests from 70 and then 71, later messages go
    // to 71. An unreadable ID stores 0.
    data_.SessCtxtID = DecimalOrZero(req.src().svcctxtid());
  }
  logger::Infof("Saving SESS context id <{} : {}>", req.src().svcname(), SessCtxtID());
  logger::Infof("VICI context id <{} : {}>", req.dst().svcname(), ctxtID_);
  return GetCurState()->ProcessGrpcMessageFromSess(*this, ev);
}

base::Status VICISession::processUDPMessage(const VICIUDPMsg& msg) {
  OpTrace trace("VICISession", "processUDPMessage");
  MsgEvent ev;
  // The event only borrows the message, which lives as long as this step. A state that needs it
  // later has to copy it.
  ev.rxMsg = &msg;
  return GetCurState()->ProcessMessageFromNwu(*this, ev);
}

base::Status VICISession::processIKEEventMesage(const IKEStatusMsg& status) {
  OpTrace trace("VICISession", "processIKEEventMesage");
  MsgEvent ev;
  ev.statusMsg = &status;
  return GetCurState()->ProcessIKEEvent(*this, ev);
}

base::Status VICISession::processTimerExpiry(uint32_t timerid) {
  OpTrace trace("VICISession", "processTimerExpiry");
  logger::Errorf("processTimerExpiry: Raising Event on FSM. Timerid:{}", timerid);
  uint32_t running = TimerID();
  // An expiry may already be queued when its timer is stopped. If timer 3 expires while a step
  // replaces it with 4, the late 3 does not match and is rejected; with no timer running, the ID
  // to match is 0.
  if (timerid != running) {
    logger::Errorf("Unexpected timer expiry. Running timer:{}, Recv timer:{}", running, timerid);
    return base::Failf("Unexpected timer expiry");
  }
  {
    std::lock_guard l(mu_);
    // Reset before the state sees the expiry, because StartTimer refuses to start while an ID is
    // set and the handler may want a new timer.
    TimerID_ = 0;
  }
  MsgEvent ev;
  ev.TimerID = timerid;
  return GetCurState()->ProcessTimerExpiry(*this, ev);
}

// ---------------------------------------------------------------------------
// Timer, state, checkpoint, clearing.

void VICISession::StartTimer() {
  OpTrace trace("VICISession", "StartTimer");
  uint32_t running = TimerID();
  if (running != 0) {
    logger::Errorf("Already timer running: {}", running);
    // There is one timer per session: a second start leaves the first running with its original
    // deadline.
    return;
  }
  if (!owner_->Timer) return;
  // The callback holds a weak pointer, so a running timer does not keep the session alive, and an
  // expiry after its end is ignored.
  std::weak_ptr<VICISession> weak = weak_from_this();
  uint32_t id = owner_->Timer->StartTimer(kVICISessTimerMs, [weak](uint32_t id) {
    if (auto s = weak.lock()) s->PostTimerExpiry(id);
  });
  {
    std::lock_guard l(mu_);
    // When this runs in a step, an expiry that fires before the ID is stored waits on the strand
    // and still finds its ID here.
    TimerID_ = id;
  }
  PrintVICISession("Starting Timer");
}

void VICISession::StopTimer() {
  OpTrace trace("VICISession", "StopTimer");
  uint32_t running = TimerID();
  if (running == 0) return;
  PrintVICISession("Stopping Timer");
  if (owner_->Timer) owner_->Timer->StopTimer(running);
  std::lock_guard l(mu_);
  TimerID_ = 0;
}

void VICISession::ChangeState(VICIState newState) {
  logger::Info("Entering VICISession:changeState");
  VICIState old = CurState();
  logger::Infof("Changing state from {} to {} for ctxt:{}", S(old), S(newState), ctxtID_);
  {
    std::lock_guard l(mu_);
    data_.CurState = newState;
  }
  base::IgnoreError(checkpointData(), "checkpointData logs its failure; the state in memory has moved on");
}

base::Status VICISession::checkpointData() {
  OpTrace trace("VICISession", "checkpointData");
  PrintVICISession("checkpointData");
  // The copy is taken under the lock, but the JSON and the database write happen outside it, so
  // readers of the session are not held up by the database.
  const std::string value = VICISessDataJson(Data()).dump();
  logger::Infof("checkpointData UeSessData: {}", value);
  if (owner_->Sessdb) {
    if (auto st = owner_->Sessdb->SetKeyValue(VICISessKey(ctxtID_), value, 0); !st) {
      logger::Errorf("Error checkpointData: {}", st.error());
      return st;
    }
  }
  return base::Ok();
}

void VICISession::ClearVICISession() {
  OpTrace trace("VICISession", "ClearVICISession");
  // This also writes a checkpoint, so it must come before the owner removes the session. Done
  // afterwards, it would put back the key that the removal deletes.
  ChangeState(VICIStateInactive);
  StopTimer();
  {
    std::lock_guard l(mu_);
    FsmActive_ = false;
    data_.Active = false;
    data_.QosInfo.QFINum = 0;
  }
  // Out of the map first, then the queue closes: a request dropped from the
  // queue is routed again and no longer finds this session.
  if (owner_->RemoveVICISession) owner_->RemoveVICISession(ctxtID_);
  strand_.Close();
}

void VICISession::PrintVICISession(const std::string& text) const {
  // Leaves early so that no lock is taken for the timer ID when debug output is off.
  if (!logger::IsEnabled(logger::DebugLevel)) return;
  logger::WithField("module", kVICISessModuleName)
      .WithField("ctxtTd", ctxtID_)
      .WithField("timerid", TimerID())
      .Debug(text);
}

// ---------------------------------------------------------------------------
// Messages.

base::Result<msgrouter::StreamRsp> VICISession::SendToN3iwfSess(const google::protobuf::MessageLite& msg,
                                                                msgrouter::StreamType streamType,
                                                                TaleSvcViciSessMsgType code) {
  return SendMsgToN3iwfSess(*owner_, ctxtID_, SessCtxtID(), msg, streamType, code, true);
}

base::Status VICISession::sendCleanupCtxtToSess() {
  OpTrace trace("VICISession", "sendCleanupCtxtToSess");
  uint64_t sessCtxt = SessCtxtID();
  // Without a known manager context there is nothing to clean up, which counts as success.
  if (sessCtxt == 0) return base::Ok();
  logger::Errorf("Sending CleanupContext[{}] UserID[{}] Request to Sess", sessCtxt, UserID());
  taledgeproto::CleanupRegContextReq req;
  req.set_sesscntxt(sessCtxt);
  // The notice goes out on a uni stream, and the status in the reply is not looked at: only a
  // failed send is an error. The context is given both as the destination and in the payload.
  auto r = SendMsgToN3iwfSess(*owner_, ctxtID_, sessCtxt, req, msgrouter::UniStreamReq,
                              TaleSvcViciSessMsgTypeCleanupRegContextReq, true);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status VICISession::SendToNwu(std::span<const uint8_t> octets) {
  OpTrace trace("VICISession", "SendToNwu");
  logger::Tracef("Tx to NWu Buffer: {}", base::GoList(octets));
  auto to = SrcUdpAddress();
  logger::Infof("session[{}] source UPD address[{}]", ctxtID_, to ? to->String() : std::string("<nil>"));
  base::Status st;
  // The address is known only after a first datagram. A session that has seen nothing but IKE
  // events or requests cannot write to the NWu side yet.
  if (!to) {
    st = base::Failf("write udp: no NWu address for context {}", ctxtID_);
  } else if (!owner_->SendToNwu) {
    st = base::Failf("write udp: no NWu endpoint");
  } else {
    st = owner_->SendToNwu(octets, *to);
  }
  if (!st) logger::Trace("Exiting udpSendToNwu: Could not send UDP Message to NWu");
  return st;
}

base::Status VICISession::SendQosInfoRspToNWu() {
  OpTrace trace("VICISession", "SendQosInfoRspToNWu");
  std::vector<uint8_t> buf;
  {
    std::lock_guard l(mu_);
    if (!data_.Active) return base::Failf("SendQosInfoRspToNWu: Qos Info is not set");
    // The octets are copied so that packing and sending run without the lock; SendToNwu takes it
    // again for the address.
    buf = data_.msgBuf;
  }
  VICIUDPMsg m = NewVICIUDPMsg(NWuQosParamsRsp, ctxtID_, std::move(buf));
  logger::Trace("Tx >>>>>>>>>>>>>>>>>>>> GET-QOS-PARAMS");
  NWuWriter w;
  if (auto st = MarshalTxRxMsg(w, m); !st) return st;
  logger::Tracef("Tx: GET-QOS-PARAMS Msg: {}", base::Hex(w.Bytes()));
  return SendToNwu(w.Bytes());
}

base::Status VICISession::ConnName(std::string& name) {
  OpTrace trace("VICISession", "ConnName");
  // An IKE event has usually delivered the name already. A session made by a datagram has no
  // status, so the daemon is asked with the context ID as the IKE SA ID. That call holds the
  // strand, and queued inputs wait until it returns.
  if (auto ike = IkeStatus()) {
    name = ike->ConnName;
    return base::Ok();
  }
  if (!owner_->Cmds) return base::Failf("no IKE daemon commands");
  auto st = owner_->Cmds->GetIKESAName(ctxtID_, name);
  if (!st) logger::Errorf("Cannot find IKE SA from IKE-SA-ID: {}", ctxtID_);
  return st;
}

void VICISession::RunCmd(std::function<void(VICISessCmds&)> cmd) {
  auto cmds = owner_->Cmds;
  if (!cmds) return;
  // The task owns the command object and the function, so it may outlast the session. No result
  // comes back to the caller, and with no command object the request is silently skipped.
  auto task = [cmds, cmd = std::move(cmd)] { cmd(*cmds); };
  if (owner_->CmdRunner) {
    owner_->CmdRunner(std::move(task));
  } else {
    utils::GoGuarded(std::move(task));
  }
}

void VICISession::LogEvent(const std::string& tag, const std::string& result, const std::string& reason) {
  LogEventInfo info;
  info.ProcType = ProcTypeIke;
  info.ProcResult = result;
  info.Reason = reason;
  // The state is read at the time of the call, so logging before or after ChangeState decides
  // which state the event reports.
  info.State = CurState();
  info.CtxtID = ctxtID_;
  info.UserID = UserID();
  info.Name = owner_->TalEdgeName ? owner_->TalEdgeName() : std::string();
  LogEventSess(*owner_, tag, info);
}

}  // namespace vici
