#include "parsers/nas/authentication.h"
#include "parsers/nas/body.h"

namespace nas {

base::Result<size_t> AuthenticationReject::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("AuthenticationReject", "Encode");
  return EapMessage.Encode(buf, 0x78);
}

base::Status AuthenticationReject::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("AuthenticationReject", "Decode");
  return WalkMmIes(NAS_AUTH_REJECT, body, [&](uint8_t iei, std::span<const uint8_t> after) {
    if (iei != 0x78) return NotMine();
    return Used(EapMessage.Decode(after));
  });
}

}  // namespace nas
