#include "parsers/nas/authentication.h"
#include "parsers/nas/deregistration.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/nas_transport.h"
#include "parsers/nas/parser.h"
#include "parsers/nas/registration.h"

namespace nas {

std::unique_ptr<MessageBase> NewMmMessageBody(uint8_t messageType) {
  switch (messageType) {
    case NAS_REGISTER_REQUEST: return std::make_unique<RegistrationRequest>();
    case NAS_REGISTER_ACCEPT: return std::make_unique<RegistrationAccept>();
    case NAS_REGISTER_COMPLETE: return std::make_unique<RegistrationComplete>();
    case NAS_REGISTER_REJECT: return std::make_unique<RegistrationReject>();
    case NAS_UEORIG_DEREGISTER_REQUEST: return std::make_unique<UEOrigDeregistrationRequest>();
    case NAS_UEORIG_DEREGISTER_ACCEPT: return std::make_unique<UEOrigDeregistrationAccept>();
    case NAS_UETERM_DEREGISTER_REQUEST: return std::make_unique<UETermDeregistrationRequest>();
    case NAS_UETERM_DEREGISTER_ACCEPT: return std::make_unique<UETermDeregistrationAccept>();
    case NAS_AUTH_REQUEST: return std::make_unique<AuthenticationRequest>();
    case NAS_AUTH_RESPONSE: return std::make_unique<AuthenticationResponse>();
    case NAS_AUTH_REJECT: return std::make_unique<AuthenticationReject>();
    case NAS_AUTH_FAILURE: return std::make_unique<AuthenticationFailure>();
    case NAS_AUTH_RESULT: return std::make_unique<AuthenticationResult>();
    case NAS_IDENTITY_REQUEST: return std::make_unique<IdentityRequest>();
    case NAS_IDENTITY_RESPONSE: return std::make_unique<IdentityResponse>();
    case NAS_SECMODE_COMMAND: return std::make_unique<SecurityModeCommand>();
    case NAS_SECMODE_COMPLETE: return std::make_unique<SecurityModeComplete>();
    case NAS_SECMODE_REJECT: return std::make_unique<SecurityModeReject>();
    case NAS_ULNAS_TRANSPORT: return std::make_unique<ULNasTransport>();
    case NAS_DLNAS_TRANSPORT: return std::make_unique<DLNasTransport>();
    default: return nullptr;
  }
}

AuthenticationRequest* GetAuthenticationRequest(MessageBase* b) { return dynamic_cast<AuthenticationRequest*>(b); }
DLNasTransport* GetDLNasTransport(MessageBase* b) { return dynamic_cast<DLNasTransport*>(b); }
IdentityRequest* GetIdentityRequest(MessageBase* b) { return dynamic_cast<IdentityRequest*>(b); }
RegistrationReject* GetRegistrationReject(MessageBase* b) { return dynamic_cast<RegistrationReject*>(b); }
SecurityModeCommand* GetSecurityModeCommand(MessageBase* b) { return dynamic_cast<SecurityModeCommand*>(b); }
UETermDeregistrationRequest* GetUETermDeregistrationRequest(MessageBase* b) {
  return dynamic_cast<UETermDeregistrationRequest*>(b);
}

}  // namespace nas
