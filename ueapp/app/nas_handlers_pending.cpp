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

base::Status UESess::HandleNasDeregisterAccept() {
  Pending().Record("HandleNasDeregisterAccept", "46");
  return base::Ok();
}
base::Status UESess::HandleNasDeregisterRequest(const nas::Message& m) {
  Pending().Record("HandleNasDeregisterRequest", Detail(&m));
  return base::Ok();
}
base::Status UESess::HandleNasDLNasTransport(const nas::Message& m) {
  Pending().Record("HandleNasDLNasTransport", Detail(&m));
  return base::Ok();
}

}  // namespace app
