/*
 * Feeds one UE session: link messages, IKE events, timer expiries and calls from other tasks
 * become work on the session's strand, where they move its state, send events or tear it down. A
 * procedure that has to wait hands its continuation to afterPause, which frees the strand but
 * holds later inputs of the same lane until the continuation has run. Clean-up voids the current
 * lease and makes a new one, and a continuation holding the old lease can see from it that the
 * session it began in has ended. Losing the child SA leads to a clean-up and a delayed event,
 * while a timer expiry goes to doFailure. CloseItems stops the intake, after which items still
 * queued are dropped when their turn comes.
 */
#include "ueapp/app/session.h"
#include "ueapp/app/statewatch.h"

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "talc-common/eaptls/eaptls.h"
#include "ueapp/app/nas_conn.h"
#include "ueapp/app/pending.h"
#include "ueapp/app/server.h"
#include "ueapp/common/cloud.h"

namespace app {

VPNParams VPNParameters;

// The table is indexed by the enumerator's value, so its order must follow UEState: PDU_RELEASING
// is 8 and picks the ninth entry, "PDU-RELEASING". A state added in the middle of the enum needs
// its name at the same position here, or all later states are logged under the wrong name.
std::string String(UEState s) {
  static constexpr std::array<const char*, 15> kNames = {
      "IDLE",
      "REGISTERING",
      "REGISTERED",
      "TCP-CONNECTING",
      "TCP-CONNECTED",
      "PDU-ESTABLISHING",
      "PDU-ESTABLISHED",
      "PDU-ESTABLISHED-KVDM",
      "PDU-RELEASING",
      "NW-INITIATED-PDU-RELEASE",
      "PDU-RELEASED",
      "DE-REGISTERING",
      "NW-INITIATED-DE-REGISTER",
      "DE-REGISTER-POST-NW-PDU-RELEASE",
      "DE-REGISTERED",
  };
  return NameIn(kNames, s);
}

std::string String(TimerType t) {
  static constexpr std::array<const char*, 5> kNames = {
      "NoTimer", "RegistrationTimer", "PDUEstablishmentTimer", "PDUReleaseTimer", "DeRegistrationTimer",
  };
  return NameIn(kNames, t);
}

// Doubled braces are fmt's escape for literal ones, and a null part prints as <nil>. An item with
// only an IKE event of type 3 therefore reads {eapMsg:<nil> viciMsg:{eventType:3} close:...}.
std::string ToString(const UEMsg& m) {
  return fmt::format("{{eapMsg:{} viciMsg:{} close:{}}}",
                     m.eapMsg ? fmt::format("{{msgID:{} numTlvs:{}}}", m.eapMsg->msgID, m.eapMsg->numTlvs) : "<nil>",
                     m.viciMsg ? fmt::format("{{eventType:{}}}", m.viciMsg->eventType) : "<nil>",
                     base::GoBool(m.close));
}

// The cast truncates towards zero instead of rounding: 1.9996 s after the epoch gives 1999.
int64_t TimeStampinMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count();
}

std::shared_ptr<UESess> NewUESess(UEUDPServer* srv, const std::string& ueCtxtID,
                                  std::shared_ptr<app::UEProfile> Profile) {
  // The constructor is private and open only to this friend, so std::make_shared could not call
  // it. The shared_ptr has to own the object before any method uses shared_from_this.
  std::shared_ptr<UESess> s(new UESess());
  s->Server = srv;
  s->UEProfile = std::move(Profile);
  s->contextID.identifier = ueCtxtID;
  s->SecCtxt = NewSecCtxt();
  s->IKEParams = {};
  s->changeUeState(IDLE);
  // One close signal serves all timers of the session. Once CloseTimerSignal has dropped it, a
  // timer started later has only its own channel to end its waiter.
  s->ueTimerClose = std::make_shared<base::Chan<bool>>();
  s->ueTimerType = NoTimer;
  logger::Error("Entering UESess:messageReciever");
  s->ReTrySession = false;
  logger::Error("Returning NewUESess");
  return s;
}

UESess::UESess() : strand_(std::make_unique<base::Strand>([](base::Strand::Task t) { base::Go(std::move(t)); })) {}

UESess::~UESess() = default;

// The field belongs to strand work, so a caller on another task queues the read and blocks until
// the work ahead of it is done.
int64_t UESess::GetPduEstTime() {
  return Run([this] { return PduEstTime; });
}

// The new state is stored before the re-dial's cancel channel is closed, so a re-dial woken by the
// close already reads the state that ended it. Any state but PDU_ESTABLISHED cancels it,
// PDU_ESTABLISHED_KVDM included. The notification comes last, when both are in place.
void UESess::changeUeState(UEState newState) {
  logger::Errorf("changeUeState: CurrentState[{}], NewState[{}]", state.load(), newState);
  state.store(newState);
  if (newState != PDU_ESTABLISHED) {
    std::lock_guard l(redialMu_);
    if (redialCancel_) redialCancel_->Close();
  }
  NotifyStateChange(this, newState);
}

// With no server, configuration or event queue the event is dropped without a log line. Otherwise
// the calling work, often the strand itself, is held up until the reader takes the event.
void UESess::sendUeEvent(std::shared_ptr<UeEvent> ev) {
  if (!Server || !Server->UeConfig || !Server->UeConfig->UeEvtRecv) return;
  Server->UeConfig->UeEvtRecv->Send(std::move(ev));
}

// A close item is not queued behind the others: it ends the intake at once on the caller's task
// and counts as accepted. Items queued earlier then fail the check in takeItem. The captured
// `self` keeps the session alive until the queued item has had its turn.
bool UESess::PostItem(std::shared_ptr<UEMsg> item) {
  if (!item || !TakesItems()) return false;
  if (item->close) {
    CloseItems();
    return true;
  }
  std::shared_ptr<UESess> self = shared_from_this();
  return strand_->Post([self, item] { self->runInLane(kItemLane, [self, item] { self->takeItem(item); }); });
}

bool UESess::PostWork(std::function<void()> work) { return postWork(kItemLane, std::move(work)); }

// Unlike runInLane, this never holds the work back, even while its lane is paused. The lane given
// only decides which later inputs wait if the work itself calls afterPause. The previous lane is
// put back afterwards so that the next strand task does not inherit it.
bool UESess::postWork(Lane pauses, std::function<void()> work) {
  std::shared_ptr<UESess> self = shared_from_this();
  return strand_->Post([self, pauses, work = std::move(work)] {
    const Lane outer = self->lane_;
    self->lane_ = pauses;
    utils::Guarded(true, [&] { work(); });
    self->lane_ = outer;
  });
}

bool UESess::InSessionWork() const { return strand_->RunningInThisThread(); }

// `done` owns no object, but a shared_ptr built from nullptr with a deleter still runs that
// deleter when its last copy goes. If a rest keeps a copy through a 5 s pause, the fn call returns
// at once, the count stays at one, and the promise is set only when that rest is destroyed. A
// caller off the strand thus waits twice, first for fn and then for the last copy.
void UESess::RunToEnd(const std::function<void(std::shared_ptr<void> done)>& fn) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> end = ended->get_future();
  // The last copy of `done` to go (the procedure's, or a pending rest's)
  // tells the caller.
  std::shared_ptr<void> done(nullptr, [ended](void*) { ended->set_value(); });
  const bool wait = !InSessionWork();
  Run([&] { fn(std::move(done)); });
  done.reset();
  // Session work cannot wait for a rest that runs on its own strand.
  if (wait) end.wait();
}

// Must run on the strand, since the counters and queues have no lock. An input that is held
// returns to its poster as accepted and runs later from pauseOver.
void UESess::runInLane(Lane lane, std::function<void()> input) {
  // A procedure of this lane before is in a pause: this input waits for it.
  if (pausesRunning_[lane] > 0) {
    held_[lane].push_back(std::move(input));
    return;
  }
  const Lane outer = lane_;
  lane_ = lane;
  input();
  lane_ = outer;
}

// The intake is checked again here, not just in PostItem, because an item may have spent a whole
// pause in the held queue while the session was closed.
void UESess::takeItem(const std::shared_ptr<UEMsg>& item) {
  // Clean-up while the item waited: it is not this session's any more.
  if (!TakesItems()) {
    logger::Errorf("messageReciever: dropping {}: the session's queue is closed", ToString(*item));
    return;
  }
  // A failure while handling one item must not stop the ones after it.
  utils::Guarded(true, [&] { messageHandler(*item); });
}

// Called once for each pause begun in the lane. With A, B and C held, A runs, and if B pauses the
// count goes back to 1 and the loop stops with C at the front; the end of B's rest calls this
// again and C runs. A rest that pauses again raises the count to 2 before this lowers it to 1, so
// nothing is released between two chained pauses.
void UESess::pauseOver(Lane lane) {
  --pausesRunning_[lane];
  // The inputs held meanwhile, in order, until one of them pauses again.
  while (pausesRunning_[lane] == 0 && !held_[lane].empty()) {
    std::function<void()> input = std::move(held_[lane].front());
    held_[lane].pop_front();
    runInLane(lane, std::move(input));
  }
}

// Take the mark on the strand before the pause begins. It holds a reference to the connection, so
// the address cannot be reused by a new NasConn that would then compare equal.
UESess::PauseMark UESess::markPause() {
  return {GetState(), tcpConn, lease_};
}

// State and connection alone would miss a session that was cleaned up and came back to the same
// state with no connection both times; the voided lease catches that. A default-constructed mark
// has no lease and never counts as unchanged.
bool UESess::unchangedSince(const PauseMark& m) {
  return GetState() == m.state && tcpConn == m.conn && m.lease && !m.lease->voided;
}

// With d = 6 s and a start 2 s ago, 4 s are left; after 6 s or more the answer is zero, never a
// negative duration.
base::Duration UESess::pauseLeft(base::Duration d, base::TimePoint from) {
  const base::Duration spent = base::Now() - from;
  return spent >= d ? base::Duration::zero() : d - spent;
}

// On the strand this returns before `rest` has run, so code after the call must not rely on its
// effects, and `rest` must not capture the caller's locals by reference. Capturing `this` is fine
// there, because the queued continuation holds a shared_ptr to the session.
base::Status UESess::afterPause(base::Duration d, std::function<base::Status()> rest) {
  if (!strand_->RunningInThisThread()) {
    // The caller is no session work: it waits, and the session's work goes on
    // meanwhile.
    base::GetClock().Sleep(d);
    return Run(rest);
  }
  // The lane is saved because lane_ is restored as soon as the current work returns. The count
  // goes up while that work is still running, so the very next input of the lane already finds the
  // pause.
  const Lane lane = lane_;
  ++pausesRunning_[lane];
  std::shared_ptr<UESess> self = shared_from_this();
  // Paused inside a downlink NAS message's handling: a failed rest ends as
  // the message's own failure would have.
  std::optional<uint32_t> nasMsgType;
  // The type is copied out because the pointer is set only while the message is being dispatched,
  // and the rest runs after that has ended.
  if (nasMsgType_) nasMsgType = *nasMsgType_;
  // Raised before the sleeping task exists, so WaitSettled cannot see zero between this call and
  // the start of the pause. The matching decrement hangs on `pending`, which the continuation
  // owns.
  ++restsPending_;
  // Counted down when the rest has run, or was dropped with the strand.
  std::shared_ptr<void> pending(nullptr, [self](void*) { --self->restsPending_; });
  // The continuation runs under the lane of the original procedure, so a further pause inside
  // `rest` holds the same inputs. The `return` after doFailure leaves only the guarded lambda:
  // lane_ is still restored and pauseOver still runs, without which the lane's held inputs would
  // stay stuck.
  auto resume = [self, lane, nasMsgType, pending, rest = std::move(rest)] {
    const Lane outer = self->lane_;
    self->lane_ = lane;
    utils::Guarded(true, [&] {
      base::Status s = rest();
      if (!s && nasMsgType) {
        logger::Errorf("ProcessUENASMessage: doFailure({}, {})", s.error(), *nasMsgType);
        self->doFailure(s.error(), *nasMsgType);
        return;
      }
      base::IgnoreError(s, "the procedure's rest logs its failures and ends the session itself");
    });
    self->lane_ = outer;
    self->pauseOver(lane);
  };
  // The pause is a sleep on the clock by a task of its own, which then only
  // queues the rest behind the strand's work: the strand is free meanwhile,
  // and a clock that skips pauses (a benchmark's) tells them from timers.
  base::Go([self, d, resume = std::move(resume)]() mutable {
    base::GetClock().Sleep(d);
    // If the strand is closed it refuses the post, and the continuation is destroyed without
    // running. Its `pending` copy goes with it and lowers restsPending_.
    self->strand_->Post(std::move(resume));
  });
  // Ok means only that the rest has been scheduled, not that it succeeded.
  return base::Ok();
}

// The exchange lets just the first of several callers write the log line. The flag is never set
// back to true here.
void UESess::CloseItems() {
  if (takesItems_.exchange(false)) logger::Error("Exiting UESess:messageReciever");
}

// The deadline is fixed once, so repeated rounds share `limit` instead of each getting a new one.
// Called on the strand it would block the very task its mark is waiting behind.
bool UESess::WaitIdle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A mark behind everything posted so far; idle when nothing came after it.
    auto idle = std::make_shared<std::promise<bool>>();
    auto ran = idle->get_future();
    base::Strand* strand = strand_.get();
    // A mark that finds later work pending answers false and a new one is posted. A closed strand
    // counts as idle, both when it refuses the mark and when it drops one already queued.
    if (!strand->Post([idle, strand] { idle->set_value(strand->Pending() == 0); }, [idle] { idle->set_value(true); })) {
      return true;
    }
    // After a timeout the mark may still be in the queue; it shares ownership of the promise, so
    // setting it later is harmless.
    if (ran.wait_until(until) != std::future_status::ready) return false;
    if (ran.get()) return true;
  }
}

bool UESess::WaitSettled(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    // The count is read again after WaitIdle because the work just drained may itself have begun a
    // pause, which leaves the strand idle with a rest still to come. The first read avoids
    // draining when a pause is already known.
    if (restsPending_.load() == 0 && WaitIdle(left) && restsPending_.load() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// An item carrying both parts has its link message handled first, and a failure status from that
// does not keep the IKE event from being handled.
void UESess::messageHandler(const UEMsg& msg) {
  logger::Errorf("messageReciever: msg Received On Channel: {}", ToString(msg));
  if (msg.eapMsg) {
    base::IgnoreError(ProcessEAP5GMessage(Server, *msg.eapMsg), "the link message's handling logs its failures");
  }
  if (msg.viciMsg) handleIkeEvent(*msg.viciMsg);
}

// Only a child SA's up/down event can tear the session down; rekey events and unknown types are
// logged and nothing more.
void UESess::handleIkeEvent(const ViciEventMsg& ev) {
  switch (ev.eventType) {
    case vici::EventIkeUpDown:
      logger::Errorf("IkeUpdown event received during [{}] state", GetState());
      if (GetState() == REGISTERING) {
        logger::Error("IkeUpDownEvent during Registering");
        if (ev.ikeStatus.ConnStatus == "DOWN") {
          logger::Error("ConnStatus == nwu.ConnDown");
          MsgType = 12;
        } else {
          logger::Error("ConnStatus != nwu.ConnDown");
        }
      }
      return;
    case vici::EventChildUpDown: handleChildUpDown(ev.childStatus); return;
    case vici::EventIkeRekey:
      logger::Errorf("IKE[name={}, id={}] Rekey Event Received", ev.ikeStatus.ConnName, ev.ikeStatus.ConnID);
      return;
    case vici::EventChildRekey:
      logger::Errorf("Child[name:{}, id={}] Rekey Event Received", ev.childStatus.ConnName, ev.childStatus.ConnID);
      return;
    default: logger::Errorf("Event[{}] Invalid or Not yet handled", ev.eventType); return;
  }
}

// Nothing happens unless ReTrySession is set and the status is "DOWN". For the session's own child
// SA the clean-up waits 6 s and the event follows 5 s later, 11 s in all. For another child ID the
// clean-up is immediate and the event follows after 6 s, and only in PDU_ESTABLISHING or
// PDU_ESTABLISHED.
void UESess::handleChildUpDown(const vici::IKEChildStatus& cs) {
  logger::Errorf("ChildId[{}], IkeId[{}], ConnStatus[{}]", cs.ConnID, cs.IkeID, cs.ConnStatus);
  logger::Errorf("UP IP Address[{}], Status UP IP Address[{}]", VPNParameters.UPIPAddress.Get(), Status.UPIPAddress);
  logger::Errorf("ReTrySession: {}", base::GoBool(ReTrySession.load()));
  if (!ReTrySession.load()) return;
  if (static_cast<uint32_t>(cs.ConnID) == Status.IKEChildID) {
    if (cs.ConnStatus != "DOWN") return;
    // Saved now because Cleanup returns the session to IDLE, and the event code chosen at the end
    // depends on the state in which the SA went down.
    UEState before = GetState();
    logger::Error("Waiting for cleanup..");
    // Others may end the session meanwhile (the network's deregistration, a
    // procedure timer, the service core): whoever cleaned it up reported it.
    std::shared_ptr<const Lease> lease = lease_;
    // This call returns at once on the strand, with later link items and IKE events held through
    // both pauses. NAS PDUs, timers and posted calls still run, which is how the session can be
    // cleaned up before the first pause ends.
    base::IgnoreError(
        afterPause(6 * base::Second,
                   [this, before, lease] {
                     if (lease->voided) {
                       logger::Errorf("IKE child down: the session was cleaned up during the wait [{}]; no event",
                                      GetState());
                       return base::Ok();
                     }
                     if (Server) Server->StopRegisterSessionWithIKE();
                     Cleanup();
                     // The session is gone already: the event reports the
                     // IKE connection's end whatever happens during the
                     // pause.
                     return afterPause(5 * base::Second, [this, before] {
                       // The address is read after both pauses, not when the SA went down. With
                       // the edge's own address the event is DataSessionReleased. With any other
                       // it is SessionConnectFailed, whose code still says the data session was
                       // released if the state had been PDU_ESTABLISHED, and otherwise that the
                       // PDU setup failed.
                       if (VPNParameters.UPIPAddress.Get() == kUserPlaneAddress) {
                         sendUeEvent(NewUeEvent(DataSessionReleased, UeEventCodeDataSessionReleased,
                                                "connection is released", "IKE connection is DOWN"));
                         logger::Error("data session released sent");
                       } else {
                         logger::Error("Error:Ike Down Received During PduSetup");
                         uint32_t code =
                             before == PDU_ESTABLISHED ? UeEventCodeDataSessionReleased : UeEventCodePDUSetupFailed;
                         sendUeEvent(NewUeEvent(SessionConnectFailed, code, "connection is released",
                                                "IKE connection is DOWN"));
                       }
                       return base::Ok();
                     });
                   }),
        "the teardown reports its outcome as an event");
    return;
  }
  logger::Error("Ike UpDown id mismatch else case ");
  if (cs.ConnStatus != "DOWN") return;
  // The state is read once, before Cleanup changes it to IDLE, so the case taken fixes which event
  // goes out after the pause.
  switch (GetState()) {
    case PDU_ESTABLISHING:
      logger::Error("Ike Down During PduEstablishing else case ");
      if (Server) Server->StopRegisterSessionWithIKE();
      Cleanup();
      logger::Error("Waiting for cleanup..");
      // Cleaned up already: reported whatever happens during the pause.
      base::IgnoreError(afterPause(6 * base::Second,
                                   [this] {
                                     logger::Error("Error:Ike Down Received During PduEstablishing");
                                     sendUeEvent(NewUeEvent(SessionConnectFailed, UeEventCodePDUSetupFailed,
                                                            "connection is released", "IKE connection is DOWN"));
                                     return base::Ok();
                                   }),
                        "the teardown reports its outcome as an event");
      return;
    case PDU_ESTABLISHED:
      logger::Error("Ike Down During PduEstablished ");
      if (Server) Server->StopRegisterSessionWithIKE();
      Cleanup();
      logger::Error("Waiting for cleanup..");
      // Cleaned up already: reported whatever happens during the pause.
      base::IgnoreError(afterPause(6 * base::Second,
                                   [this] {
                                     logger::Error("Error:Ike Down Received During PduEstablished");
                                     sendUeEvent(NewUeEvent(DataSessionReleased, UeEventCodeDataSessionReleased,
                                                            "connection is released - conn mismatch",
                                                            "IKE connection is DOWN"));
                                     return base::Ok();
                                   }),
                        "the teardown reports its outcome as an event");
      return;
    default: return;
  }
}

// The first non-empty identifier wins. A session created with "" adopts "A" from the first
// datagram; a later call with "B" gets "A" back, and the caller can tell the mismatch by
// comparing.
std::string UESess::AdoptContext(const std::string& identifier) {
  std::lock_guard l(contextMu_);
  if (contextID.identifier.empty()) contextID.identifier = identifier;
  return contextID.identifier;
}

// Returns only when the clean-up is complete: directly if the caller is already on the strand,
// otherwise after waiting for its turn.
void UESess::Cleanup() {
  Run([this] { cleanupNow(); });
}

void UESess::cleanupNow() {
  // Every pause begun before this clean-up sees it voided.
  lease_->voided = true;
  // A fresh lease is needed because pauses begun after this clean-up belong to the next life of
  // the session. Waiting rests keep the old object alive through their own references.
  lease_ = std::make_shared<Lease>();
  // A failed teardown step is logged and the rest goes on, so that the connection, timer and keys
  // are still released.
  if (auto s = StopSvcVPNConn(); !s) logger::Errorf("Cleanup: Failed to stop VPN ERROR: {}", s.error());
  logger::Error("Call to remove windows Cleanup");
  if (auto s = RemoveWinRoutesSet2(); !s) logger::Errorf("Cleanup: Failed to remove routes ERROR: {}", s.error());
  common::VpnConnected.Set(false);
  SecCtxt = NewSecCtxt();
  IKEParams = {};
  if (tcpConn) {
    tcpConn->Close();
    tcpConn.reset();
  }
  if (ueTimer) {
    StopTimer();
    ueTimerType = NoTimer;
  }
  RegStartTime = PduStartTime = PduEstTime = PduReleaseTime = DeregStartTime = 0;
  SessConnectStartTime = SessDisconnectStartTime = 0;
  if (tlsEap) {
    tlsEap->cleanUp();
    tlsEap.reset();
  }
  // An already idle session skips the change, so repeated clean-ups send no further state
  // notifications.
  if (GetState() != IDLE) changeUeState(IDLE);
  if (Server) Server->CleanupSess(shared_from_this());
  common::CurrentPublicIp.Set(common::GetExternalIP());
}

// timerVal is in seconds. The session has one procedure timer, so starting a new one stops and
// replaces whichever was running.
void UESess::StartTimer(TimerType timerType, int64_t timerVal) {
  logger::Errorf("Entering UESess:StartTimer[{}]", timerType);
  if (ueTimerType != NoTimer) StopTimer();
  ueTimer = base::Timer::New(timerVal * base::Second, base::GetClockPtr());
  ueTimerType = timerType;
  logger::Errorf("Timer Started:{}", timerType);
  // The waiter runs off the strand and must not read the session's fields, so it gets its own
  // references to this timer and signal. Its reference to the timer also makes the later identity
  // check reliable.
  std::shared_ptr<base::Timer> timer = ueTimer;
  std::shared_ptr<base::Chan<bool>> closeSignal = ueTimerClose;
  std::shared_ptr<UESess> self = shared_from_this();
  utils::GoGuarded([self, timer, timerType, closeSignal] { self->waitForTimer(timer, timerType, closeSignal); });
  logger::Trace("Exiting UESess:StartTimer");
}

// Waits off the strand and posts the expiry back to it. Suppose the registration timer fires while
// queued work is about to start the PDU timer: by the time the expiry runs, ueTimer is another
// object and the old expiry is ignored. Having no lane, the expiry is not held by a paused
// procedure.
void UESess::waitForTimer(std::shared_ptr<base::Timer> timer, TimerType timerType,
                          std::shared_ptr<base::Chan<bool>> closeSignal) {
  bool fired = false;
  if (closeSignal) {
    base::Select({base::Case(timer->C(), [&](std::optional<base::TimePoint> v) { fired = v.has_value(); }),
                  base::Case(*closeSignal, [&](std::optional<bool>) { fired = false; })});
  } else {
    fired = timer->C().Recv().has_value();
  }
  // Reached when the close signal won, or when the timer's channel ended without delivering a
  // time; neither counts as an expiry.
  if (!fired) {
    logger::Trace("Closing the WaitForTimer routine");
    return;
  }
  logger::Info("Timer Expired");
  // The expiry is the session's input, handled on its strand.
  postWork(kNoLane, [this, timer, timerType] {
    // A timer stopped or replaced meanwhile is not the session's any more.
    if (ueTimer != timer) {
      logger::Tracef("Ignoring expiry of timer[{}]: stopped or replaced", timerType);
      return;
    }
    processTimerExpiry(timerType);
  });
}

// May be called with no timer running. Dropping the pointer, not just stopping the timer, is what
// invalidates an expiry already posted to the strand.
void UESess::StopTimer() {
  logger::Errorf("StopTimer[{}]", ueTimerType);
  if (ueTimer) {
    ueTimer->Stop();
    ueTimer.reset();
    logger::Errorf("Timer Stopped:{}", ueTimerType);
  }
  ueTimerType = NoTimer;
}

// The timer fields are cleared before doFailure, so the failure handling finds no timer running
// and can start its own. The timer type reaches it only in the error text; the message type passed
// is 255 for each timer.
void UESess::processTimerExpiry(TimerType timerType) {
  base::Error err = base::Errorf("Timer Expired..TimerType[{}]", timerType);
  ueTimer.reset();
  ueTimerType = NoTimer;
  if (timerType < RegistrationTimer || timerType > DeRegistrationTimer) {
    logger::Info("Code Needs to be added for Timer handling");
  }
  doFailure(err, 255);
}

// The datagram goes to the endpoint's recorded source address, so the plug-in must have sent
// something on that port first. The failures found here are logged as well as returned.
base::Status UESess::sendToNwu(const std::vector<uint8_t>& buf, std::size_t /*length*/, const std::string& portName) {
  UDPServerParams* ep = Server ? Server->GetPort(portName) : nullptr;
  if (!ep) {
    base::Error e = base::Errorf("no endpoint {}", portName);
    logger::Errorf("Exiting udpSendToNwu: Could not send UDP Message to NWu : {}", e);
    return base::Fail(e);
  }
  auto dst = ep->SrcAddress();
  auto sock = ep->Socket();
  logger::Errorf("{} port: Address: {}, Conn: {}", portName, dst ? dst->String() : "<nil>",
                 sock ? ep->Service() : "<nil>");
  // The checks run in this order and stop at the first that applies, so SendDatagram dereferences
  // both pointers only when neither is null.
  base::Status s = !dst    ? base::Failf("no reply address: nothing received on {} yet", portName)
                   : !sock ? base::Failf("endpoint {} is not listening", portName)
                           : SendDatagram(*sock, *dst, buf);
  if (!s) logger::Errorf("Exiting udpSendToNwu: Could not send UDP Message to NWu : {}", s.error());
  return s;
}

// ---- procedures whose bodies come with the EAP-5G exchanges, failure
// handling and the PDU session ----

}  // namespace app
