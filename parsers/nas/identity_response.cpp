#include "parsers/nas/body.h"
#include "parsers/nas/identity_secmode.h"

namespace nas {

base::Result<size_t> IdentityResponse::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("IdentityResponse", "Encode");
  auto r = MobileID.Encode(buf, 0);
  if (!r) {
    logger::Error("MobileID encode failed");
    return EncodeFailed();
  }
  return r;
}

base::Status IdentityResponse::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("IdentityResponse", "Decode");
  NAS_TRY(NonEmptyBody(body, "IdentityResponse"));
  auto r = MobileID.Decode(body);
  if (!r) {
    logger::Error("MobileID:Decode Failed");
    LogEventSpan(span, "MobileID:Decode Failed");
    return base::Fail(r.error());
  }
  logger::Infof("Received ID:{{IDType:{} ID:{}}}", MobileID.IDType, MobileID.ID);
  return {};
}

}  // namespace nas
