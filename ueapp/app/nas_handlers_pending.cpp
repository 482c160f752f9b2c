// The NAS procedure handlers the dispatcher calls, while their bodies are not
// yet in place: each call is recorded in Pending() with the decoded message's
// type (or "none") and ends without error. A procedure's own file replaces its
// entry here with the real handler.
#include <fmt/format.h>

#include "parsers/nas/parser.h"
#include "ueapp/app/pending.h"
#include "ueapp/app/session.h"

namespace app {

namespace {

std::string Detail(const nas::Message* m) {
  return m ? fmt::format("{:x}", static_cast<unsigned>(m->Header.MsgType)) : "none";
}

}  // namespace

base::Status UESess::HandleNasRegisterAccept() {
  Pending().Record("HandleNasRegisterAccept", "42");
  return base::Ok();
}
base::Status UESess::HandleNasRegisterReject(const nas::Message& m) {
  Pending().Record("HandleNasRegisterReject", Detail(&m));
  return base::Ok();
}
base::Status UESess::HandleNasDeregisterAccept() {
  Pending().Record("HandleNasDeregisterAccept", "46");
  return base::Ok();
}
base::Status UESess::HandleNasDeregisterRequest(const nas::Message& m) {
  Pending().Record("HandleNasDeregisterRequest", Detail(&m));
  return base::Ok();
}
base::Status UESess::HandleNasAuthRequest(const nas::Message& m) {
  Pending().Record("HandleNasAuthRequest", Detail(&m));
  return base::Ok();
}
base::Status UESess::HandleNasAuthReject() {
  Pending().Record("HandleNasAuthReject", "58");
  return base::Ok();
}
base::Status UESess::HandleNasIdentityRequest(const nas::Message& m) {
  Pending().Record("HandleNasIdentityRequest", Detail(&m));
  return base::Ok();
}
base::Status UESess::HandleNasSecModeCommand(const nas::Message* m) {
  Pending().Record("HandleNasSecModeCommand", Detail(m));
  return base::Ok();
}
base::Status UESess::HandleNasDLNasTransport(const nas::Message& m) {
  Pending().Record("HandleNasDLNasTransport", Detail(&m));
  return base::Ok();
}

}  // namespace app
