#include "parsers/nas/body.h"
#include "parsers/nas/registration.h"

namespace nas {

base::Result<size_t> RegistrationReject::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("RegistrationReject", "Encode");
  Writer w(buf);
  NAS_TRY(w.Put(MMCause));
  if (!EapMessage.empty()) {
    if (EapMessage.size() > 0xFFFF) return EncodeFailed();
    NAS_TRY(w.Put(0x78));
    NAS_TRY(w.PutU16(static_cast<uint16_t>(EapMessage.size())));
    NAS_TRY(w.PutBytes(EapMessage));
  }
  return w.Size();
}

base::Status RegistrationReject::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("RegistrationReject", "Decode");
  NAS_TRY(NonEmptyBody(body, "RegistrationReject"));
  MMCause = body[0];
  logger::Infof("Received MMCause:{}", MMCause);
  return WalkMmIes(NAS_REGISTER_REJECT, body.subspan(1), [&](uint8_t iei, std::span<const uint8_t> after) {
    if (iei != 0x78) return NotMine();
    ByteBuffer eap;
    auto r = eap.Decode(after);
    if (r) EapMessage = std::move(eap);
    return Used(r);
  });
}

}  // namespace nas
