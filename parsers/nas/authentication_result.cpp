#include "parsers/nas/authentication.h"
#include "parsers/nas/body.h"

namespace nas {

base::Result<size_t> AuthenticationResult::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("AuthenticationResult", "Encode");
  if (EapMessage.empty()) {
    logger::Error("No EapMessage in Auth Result");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  Writer w(buf);
  NAS_TRY(w.Put(NgKsi & 0x0F));
  NAS_TRY(w.Add(EapMessage.Encode(w.Rest(), 0)));
  NAS_TRY(w.Add(Abba.Encode(w.Rest(), 0x38, 0)));
  return w.Size();
}

base::Status AuthenticationResult::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("AuthenticationResult", "Decode");
  NAS_TRY(NonEmptyBody(body, "AuthenticationResult"));
  NgKsi = body[0] & 0x0F;
  logger::Infof("Received NgKsi:{}", NgKsi);
  auto e = EapMessage.Decode(body.subspan(1));
  if (!e) return base::Fail(e.error());
  return WalkMmIes(NAS_AUTH_RESULT, body.subspan(1 + *e), [&](uint8_t iei, std::span<const uint8_t> after) {
    if (iei != 0x38) return NotMine();
    return Used(Abba.Decode(after, 0));
  });
}

}  // namespace nas
