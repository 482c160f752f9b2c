#include "parsers/nas/authentication.h"
#include "parsers/nas/body.h"

namespace nas {

base::Result<size_t> AuthenticationResponse::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("AuthenticationResponse", "Encode");
  if (EapMessage.empty() && AuthRes.empty()) {
    logger::Error("Mandatory Param Missing. Neither AuthRes nor EapMessage present");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  Writer w(buf);
  NAS_TRY(w.Add(AuthRes.Encode(w.Rest(), 0x2D, 0)));
  NAS_TRY(w.Add(EapMessage.Encode(w.Rest(), 0x78)));
  return w.Size();
}

base::Status AuthenticationResponse::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("AuthenticationResponse", "Decode");
  return WalkMmIes(NAS_AUTH_RESPONSE, body, [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case 0x2D: return Used(AuthRes.Decode(after, 0));
      case 0x78: return Used(EapMessage.Decode(after));
      default: return NotMine();
    }
  });
}

}  // namespace nas
