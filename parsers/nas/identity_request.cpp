#include "parsers/nas/body.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/utils.h"

namespace nas {

base::Result<size_t> IdentityRequest::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("IdentityRequest", "Encode");
  Writer w(buf);
  NAS_TRY(w.Put(IDType & numbitsMask[MopbileIDTypeNumBits]));
  return w.Size();
}

base::Status IdentityRequest::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("IdentityRequest", "Decode");
  NAS_TRY(NonEmptyBody(body, "IdentityRequest"));
  IDType = body[0] & numbitsMask[MopbileIDTypeNumBits];
  logger::Infof("Received IDType:{}", IDType);
  return {};
}

}  // namespace nas
