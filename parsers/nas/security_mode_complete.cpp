#include "parsers/nas/body.h"
#include "parsers/nas/identity_secmode.h"

namespace nas {

base::Result<size_t> SecurityModeComplete::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("SecurityModeComplete", "Encode");
  Writer w(buf);
  if (ImeiSV) {
    if (auto s = w.Add(ImeiSV->Encode(w.Rest(), 0x77)); !s) {
      logger::Error("MobileID encode failed");
      return EncodeFailed();
    }
  }
  NAS_TRY(w.Add(NasContainer.Encode(w.Rest(), 0x71)));
  return w.Size();
}

base::Status SecurityModeComplete::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("SecurityModeComplete", "Decode");
  return WalkMmIes(NAS_SECMODE_COMPLETE, body, [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case 0x71: {
        auto r = NasContainer.Decode(after);
        if (!r) {
          logger::Error("NasContainer:Decode Failed");
          LogEventSpan(span, "NasContainer:Decode Failed");
        }
        return Used(r);
      }
      case 0x77: return Used(DecodeOptionalMobileID(span, after, ImeiSV));
      default: return NotMine();
    }
  });
}

base::Result<size_t> SecurityModeReject::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("SecurityModeReject", "Encode");
  Writer w(buf);
  NAS_TRY(w.Put(MMCause));
  return w.Size();
}

base::Status SecurityModeReject::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("SecurityModeReject", "Decode");
  NAS_TRY(NonEmptyBody(body, "SecurityModeReject"));
  MMCause = body[0];
  logger::Infof("Received MMCause:{}", MMCause);
  return {};
}

}  // namespace nas
