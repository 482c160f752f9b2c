#include "parsers/nas/body.h"
#include "parsers/nas/registration.h"

namespace nas {

base::Result<size_t> RegistrationAccept::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("RegistrationAccept", "Encode");
  Writer w(buf);
  if (auto s = w.Add(RegRes.Encode(w.Rest())); !s) {
    logger::Error("RegRes encode failed");
    return EncodeFailed();
  }
  if (MobileID) {
    if (auto s = w.Add(MobileID->Encode(w.Rest(), 0x77)); !s) {
      logger::Error("MobileID encode failed");
      return EncodeFailed();
    }
  }
  if (TaiList) {
    if (auto s = w.Add(TaiList->Encode(w.Rest())); !s) {
      logger::Error("TaiList encode failed");
      return EncodeFailed();
    }
  }
  NAS_TRY(EncodeNssai(w, 0x15, AllowedNssai, "AllowedNssai encode failed"));
  return w.Size();
}

base::Status RegistrationAccept::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("RegistrationAccept", "Decode");
  auto rr = RegRes.Decode(body);
  if (!rr) {
    logger::Error("RegRes:Decode Failed");
    LogEventSpan(span, "RegRes:Decode Failed");
    return base::Fail(rr.error());
  }
  logger::Infof("Received Register Result:{{NSSAAPerfomed:{} SMSOverNasAllowed:{} RegisterResult:{}}}",
                RegRes.NSSAAPerfomed, RegRes.SMSOverNasAllowed, RegRes.RegisterResult);
  return WalkMmIes(NAS_REGISTER_ACCEPT, body.subspan(*rr), [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case 0x15: return Used(DecodeNssai(span, after, AllowedNssai));
      case 0x54: {
        FiveGTAIList l;
        auto r = l.Decode(after);
        if (!r) {
          logger::Errorf("FiveGTAIList:Decode failed: {}", r.error());
          LogErrorSpan(span, r.error(), "FiveGTAIList:Decode failed");
        } else {
          TaiList = std::move(l);
        }
        return Used(r);
      }
      case 0x77: return Used(DecodeOptionalMobileID(span, after, MobileID));
      default: return NotMine();
    }
  });
}

base::Result<size_t> RegistrationComplete::Encode(Span*, std::span<uint8_t>) const {
  NAS_TRACE("RegistrationComplete", "Encode");
  return 0;
}

base::Status RegistrationComplete::Decode(Span*, std::span<const uint8_t>) {
  NAS_TRACE("RegistrationComplete", "Decode");
  return {};
}

}  // namespace nas
