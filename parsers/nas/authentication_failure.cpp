#include "parsers/nas/authentication.h"
#include "parsers/nas/body.h"

namespace nas {

base::Result<size_t> AuthenticationFailure::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("AuthenticationFailure", "Encode");
  Writer w(buf);
  NAS_TRY(w.Put(MMCause));
  NAS_TRY(w.Add(AuthFail.Encode(w.Rest(), 0x30, 0)));
  return w.Size();
}

base::Status AuthenticationFailure::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("AuthenticationFailure", "Decode");
  NAS_TRY(NonEmptyBody(body, "AuthenticationFailure"));
  MMCause = body[0];
  logger::Infof("Received MMCause:{}", MMCause);
  return WalkMmIes(NAS_AUTH_FAILURE, body.subspan(1), [&](uint8_t iei, std::span<const uint8_t> after) {
    if (iei != 0x30) return NotMine();
    return Used(AuthFail.Decode(after, 0));
  });
}

}  // namespace nas
