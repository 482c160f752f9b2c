// Deregistration: the UE's request and the network's accept, the network's
// request and the end of a network-initiated deregistration.
#include "parsers/nas/deregistration.h"
#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "parsers/nas/parser.h"
#include "ueapp/app/certs.h"
#include "ueapp/app/mmcause.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"
#include "ueapp/common/cloud.h"

namespace app {

namespace {
inline constexpr unsigned kDeregAcceptType = nas::NAS_UETERM_DEREGISTER_ACCEPT;  // 72
}  // namespace

base::Status UESess::SendDeregReq() {
  return Run([this] { return sendDeregReqNow(); });
}

base::Status UESess::sendDeregReqNow() {
  logger::Error("SendDeregReq");
  changeUeState(GetState() == NW_INITIATED_PDU_RELEASE ? DE_REGISTER_POST_NW_PDU_RELEASE : DE_REGISTERING);
  auto pdu = protectedNasPdu(NasDeregReq);
  if (!pdu) {
    base::Error err = base::Errorf("SendDeregReq: Failed to Encrypt NAS PDU ERROR: {}", pdu.error());
    logger::Errorf("{}", err);
    return base::Fail(err);
  }
  DeregStartTime = TimeStampinMS();
  // A deregistration without a release before it starts the disconnect.
  if (SessDisconnectStartTime == 0) SessDisconnectStartTime = DeregStartTime;
  if (auto s = sendTCPMsg(*pdu); !s)
    return base::Failf("SendDeregReq: Failed to send TCP Message ERROR: {}", s.error());
  StartTimer(DeRegistrationTimer, Server && Server->UeConfig ? Server->UeConfig->DeregTimerVal : 5);
  logger::Error("UE_LOG: DEREGISTRATION REQUEST sent");
  return base::Ok();
}

base::Status UESess::SendDeregReqAfterDelay() {
  int64_t wait = Server && Server->UeConfig ? Server->UeConfig->DeregWaitTimer : 1;
  logger::Errorf("UE_LOG: Sending DEREGISTRATION REQUEST: After Delay : {}", wait);
  const PauseMark mark = markPause();
  return afterPause(wait * base::Second, [this, mark] {
    if (!unchangedSince(mark)) {
      logger::Errorf("UE_LOG: DEREGISTRATION REQUEST not sent: the session went from [{}] to [{}] during the delay",
                     mark.state, GetState());
      return base::Ok();
    }
    return SendDeregReq();
  });
}

base::Status UESess::HandleNasDeregisterAccept() {
  logger::Error("UE_LOG: NAS DEREGISTRATION ACCEPT Received");
  auto ev =
      NewUeEvent(SessionDisconnected, UeEventCodeSuccess, "connection released", "user deregistered successfully");
  if (GetState() == DE_REGISTERED) {
    logger::Error("UE_LOG: UE was already DeRegistered");
    return base::Ok();
  }
  StopTimer();
  if (GetState() == DE_REGISTER_POST_NW_PDU_RELEASE) {
    ev = NewUeEvent(DataSessionReleased, UeEventCodeDataSessionReleased, "trying to reconnect",
                    "User DeRegistered Post NW PDU Release");
  }
  changeUeState(DE_REGISTERED);
  auto deregistered = [this, ev] {
    int64_t now = TimeStampinMS();
    logger::Errorf("UE_LOG: ***** UE DEREGISTERED with SUCI: {} *****", UEProfile ? UEProfile->Suci : "");
    logger::Errorf("UE_LOG: ***** DEREGISTRATION TIME: {} *****", now - DeregStartTime);
    logger::Errorf("UE_LOG: ***** SESSION DISCONNECT TIME: {} *****", now - SessDisconnectStartTime);
    // The tunnel, its routes and the resolver's state go before the user
    // learns that the session is down.
    Cleanup();
    sendUeEvent(ev);
    return base::Ok();
  };
  if (common::GetOS() != "Windows Desktop") return deregistered();
  const PauseMark mark = markPause();
  return afterPause(10 * base::Second, [this, mark, deregistered] {
    if (!unchangedSince(mark)) {
      // Cleaned up meanwhile (the IKE SA went down, the service stopped):
      // the one who did it reported it.
      logger::Errorf("UE_LOG: Session left DE-REGISTERED [{}] during the pause; no event", GetState());
      return base::Ok();
    }
    return deregistered();
  });
}

base::Status UESess::HandleNasDeregisterRequest(const nas::Message& msg) {
  logger::Error("UE_LOG: NAS DEREGISTRATION REQUEST Received");
  ReTrySession = false;
  changeUeState(NW_INITIATED_DE_REGISTER);
  // The answer goes out plain, whatever the security context.
  auto accept = createNasPdu(NasDeregAcc);
  base::Status sent = accept ? sendTCPMsg(*accept) : base::Status(base::Fail(accept.error()));
  if (!sent) {
    logger::Errorf("Failed to send DEREGISTRATION ACCEPT Message[{}] ERROR: {}", kDeregAcceptType, sent.error());
  } else {
    logger::Error("UE_LOG: DEREGISTRATION ACCEPT Sent");
  }
  // A request without a cause, or with one outside the table, ends as an
  // unreadable one does rather than leaving the session where it is.
  base::Error err;
  auto* req = nas::GetUETermDeregistrationRequest(msg.Message.get());
  if (req && req->MMCause) err = MMCauseToErr(*req->MMCause).value_or(base::Error());
  if (!err) err = base::Error::New("NW Initiated DeRegister");
  logger::Errorf("MMCauseErr: {}", err);
  return base::Fail(err);
}

void UESess::doNwInitiatedDeRegister(base::Error err) {
  if (!err) return;
  if (Server) Server->StopRegisterSessionWithIKE();
  changeUeState(DE_REGISTERED);
  Cleanup();
  // The session is gone already: the event reports the network's
  // deregistration whatever happens during the pause.
  base::IgnoreError(afterPause(5 * base::Second,
                               [this, err] {
                                 std::shared_ptr<UeEvent> ev;
                                 if (ErrToMMCause(err) == 10) {
                                   ev = NewUeEvent(DataSessionReleased, UeEventCodeDataSessionReleased,
                                                   "connection is released",
                                                   "Nw Initiated Data Session Release.ImplDeRegister");
                                 } else {
                                   if (auto s = RemoveUserCerts(); !s) {
                                     logger::Errorf("Removing User Certs ERROR: {}", s.error());
                                   }
                                   ev = NewUeEvent(DataSessionReleased, UeEventCodeLogout, "connection is released",
                                                   "Nw Initiated Data Session Release");
                                 }
                                 sendUeEvent(std::move(ev));
                                 return base::Ok();
                               }),
                    "the deregistration reports its outcome as an event");
}

}  // namespace app
