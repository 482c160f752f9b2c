#include "parsers/nas/authentication.h"
#include "parsers/nas/body.h"

namespace nas {

base::Result<size_t> AuthenticationRequest::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("AuthenticationRequest", "Encode");
  if (Abba.empty()) {
    logger::Error("Mandatory Param Missing: Abba");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  if (EapMessage.empty()) {
    logger::Info("No EapMessage in Auth Request");
    if (Rand.empty() || Autn.empty()) {
      logger::Error("Mandatory Param Missing. Neither Rand/Autn nor EapMessage present");
      return base::Fail(talerrors::ErrMandParamMissing);
    }
  }
  Writer w(buf);
  NAS_TRY(w.Put(NgKsi & 0x0F));
  NAS_TRY(w.Add(Abba.Encode(w.Rest(), 0, 0)));
  NAS_TRY(w.Add(Rand.Encode(w.Rest(), 0x21, 16)));
  NAS_TRY(w.Add(Autn.Encode(w.Rest(), 0x20, 0)));
  NAS_TRY(w.Add(EapMessage.Encode(w.Rest(), 0x78)));
  return w.Size();
}

base::Status AuthenticationRequest::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("AuthenticationRequest", "Decode");
  NAS_TRY(NonEmptyBody(body, "AuthenticationRequest"));
  NgKsi = body[0] & 0x0F;
  logger::Infof("Received NgKsi:{}", NgKsi);
  auto a = Abba.Decode(body.subspan(1), 0);
  if (!a) return base::Fail(a.error());
  return WalkMmIes(NAS_AUTH_REQUEST, body.subspan(1 + *a), [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case 0x20: return Used(Autn.Decode(after, 0));
      case 0x21: return Used(Rand.Decode(after, 16));
      case 0x78: return Used(EapMessage.Decode(after));
      default: return NotMine();
    }
  });
}

}  // namespace nas
