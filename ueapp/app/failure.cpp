// Failure handling of the UE session: every failed procedure ends in
// doFailure, which decides by the session's state what the failure means and
// reports it to the service core as one UE event.
#include <string>

#include "common/utils/logger/log.h"
#include "talc-common/eaptls/eaptls.h"
#include "ueapp/app/certs.h"
#include "ueapp/app/events.h"
#include "ueapp/app/mmcause.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"
#include "ueapp/common/secrets.h"

namespace app {

namespace {

// Message types failure handling tells apart.
constexpr uint32_t kInitFailed = 10;          // user-access report failed
constexpr uint32_t kInitNoSupi = 11;          // ... because no SUPI is set
constexpr uint32_t kIkeDownRegistering = 12;  // the IKE SA went down while registering
constexpr uint32_t kRegistrationReject = 0x44;
constexpr uint32_t kAuthenticationReject = 0x58;
constexpr uint32_t kInternalFailure = 255;  // timer expiry or an internal step

// What a failed registration reports.
struct RegisterOutcome {
  bool removeCerts = false;
  uint32_t code = 0;
  const char* userMsg = "";
  const char* devMsg = "";
};

// The first matching row of the registration failure table. An
// Authentication Reject that is not the revoked-certificate case goes on to
// the rows below, so it is reported like any other failure at that point.
RegisterOutcome registerOutcome(const base::Error& err, uint32_t msgType, UEState state, bool eap5gReceived,
                                bool tlsHandshakeFailed) {
  switch (msgType) {
    case kInitFailed:
      return {false, UeEventCodeRegistrationFailed, "User Registration Init Failed", "User Registration Init Failed"};
    case kInitNoSupi: return {false, UeEventCodeLogout, "User Registration Init Failed", "User Registration Rejected"};
    case kIkeDownRegistering: return {false, UeEventCodeAssignVIPFailed, "Assign VIP Failed", "Assign VIP Failed"};
    case kRegistrationReject:
      if (ErrToMMCause(err) == 3) {
        return {true, UeEventCodeLogout, "Permission Denied", "User Registration Rejected"};
      }
      return {false, UeEventCodeRegistrationFailed, "Permission Denied", "User Registration Rejected"};
    case kAuthenticationReject:
      if (tlsHandshakeFailed) {
        logger::Error("Full EAP-TLS flow Fails.Might be due to User Certificate is Revoked");
        return {true, UeEventCodeLogout, "Permission Denied", "User Cert Revoked/Expired"};
      }
      break;
    default:
      if (err.Is(ErrEapTlsCertsMissing)) {
        return {true, UeEventCodeLogout, "Re-Login required", "User Certs not present"};
      }
      if (err.Is(common::ErrMessageAuthFailed)) {
        return {true, UeEventCodeLogout, "Re-Login required", "Invalid Certs Found"};
      }
      break;
  }
  if (state == TCP_CONNECTING) {
    return {false, UeEventCodeTcpConnectionFailed, "User Registration Failed due to TCP connection failure",
            "User Registration Failed due to TCP connection failure"};
  }
  if (eap5gReceived) {
    return {false, UeEventCodeAuthenticationFailed, "User Registration Failed", "User Registration Failed"};
  }
  return {false, UeEventCodeEap5GStartNotReceived, "User Registration Failed", "User Registration Failed"};
}

}  // namespace

// A deregistration request that could not be sent ends the deregistration
// as failed. The request moves the state on before it can fail; should it not
// have, the failure still ends here instead of starting another request.
void UESess::deregRequestFailed(base::Error err) {
  if (GetState() == REGISTERED) changeUeState(DE_REGISTERING);
  doFailure(std::move(err), kInternalFailure);
}

bool UESess::IsEapTlsHandshakeFailed() {
  return tlsEap && tlsEap->SSLHandshakeComplete() && !tlsEap->HandshakeComplete();
}

void UESess::doFailure(base::Error err, uint32_t msgType) {
  if (!err) return;
  UEState st = GetState();
  logger::Errorf("UE_LOG: doFailure: UEState[{}]..ERROR: {}", st, err);
  switch (st) {
    case IDLE: Cleanup(); return;
    case REGISTERING:
      if (MsgType == kIkeDownRegistering) {
        logger::Error("Do failure  during registering and MsgType is 12");
        MsgType = 0;
        msgType = kIkeDownRegistering;
      }
      doRegisterFailure(err, msgType);
      return;
    case TCP_CONNECTING:
    case TCP_CONNECTED: doRegisterFailure(err, msgType); return;
    case REGISTERED:
    case PDU_ESTABLISHING: doPduSetupFailure(); return;
    case PDU_ESTABLISHED: doPduFailure(msgType); return;
    case PDU_RELEASING: doPduReleaseFailure(); return;
    case NW_INITIATED_PDU_RELEASE:
    case PDU_RELEASED:
    case DE_REGISTERING:
    case DE_REGISTER_POST_NW_PDU_RELEASE: doDeregisterFailure(); return;
    case NW_INITIATED_DE_REGISTER: doNwInitiatedDeRegister(err); return;
    case PDU_ESTABLISHED_KVDM:
    case DE_REGISTERED: return;
  }
}

void UESess::doRegisterFailure(base::Error err, uint32_t msgType) {
  RegisterOutcome out = registerOutcome(err, msgType, GetState(), Eap5gReceived.load(), IsEapTlsHandshakeFailed());
  if (out.removeCerts) {
    base::Status s = RemoveUserCerts();
    logger::Errorf("Removing User Certs.. ERROR: {}", base::ErrOf(s));
  }
  if (out.code != 0) sendUeEvent(NewUeEvent(SessionConnectFailed, out.code, out.userMsg, out.devMsg));
  if (Server) Server->StopRegisterSessionWithIKE();
  Cleanup();
}

void UESess::doPduSetupFailure() {
  changeUeState(REGISTERED);
  sendUeEvent(
      NewUeEvent(SessionConnectFailed, UeEventCodePDUSetupFailed, "data connection setup failed", "PDU Setup Failed"));
  if (base::Status s = SendDeregReq(); !s) deregRequestFailed(s.error());
}

void UESess::doPduFailure(uint32_t msgType) {
  // A received message that failed leaves the data session as it is.
  if (msgType != kInternalFailure) return;
  logger::Error("Sending DataSessionReleased Event");
  sendUeEvent(NewUeEvent(DataSessionReleased, UeEventCodeDataSessionReleased, "trying to reconnect",
                         "Data Session Released Abruptly"));
  Cleanup();
}

void UESess::doPduReleaseFailure() {
  changeUeState(REGISTERED);
  if (base::Status s = SendDeregReq(); !s) deregRequestFailed(s.error());
  sendUeEvent(NewUeEvent(DataSessionReleasedFailed, UeEventCodePDUReleaseFailed, "data connection release failed",
                         "PDU release failed"));
}

void UESess::doDeregisterFailure() {
  logger::Error("Enter:doDeregisterFailur");
  if (Server) Server->StopRegisterSessionWithIKE();
  changeUeState(DE_REGISTERED);
  Cleanup();
  sendUeEvent(NewUeEvent(SessionDisconnectFailed, UeEventCodeDeRegistrationFailed, "connection release failed",
                         "Deregistration Failed"));
  logger::Debug("Exit:doDeregisterFailur");
}

}  // namespace app
