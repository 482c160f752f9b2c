#include "parsers/nas/body.h"
#include "parsers/nas/registration.h"
#include "parsers/nas/utils.h"

namespace nas {

base::Result<size_t> RegistrationRequest::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("RegistrationRequest", "Encode");
  Writer w(buf);
  NAS_TRY(w.Put(static_cast<uint8_t>(RegType.RegType | (RegType.FORSet ? 1 : 0) << RegTypeFORPos | NgKsi << NgKsiPos)));
  if (auto s = w.Add(MobileID.Encode(w.Rest(), 0)); !s) {
    logger::Error("MobileID encode failed");
    return EncodeFailed();
  }
  if (MMCapability) {
    if (auto s = w.Add(MMCapability->Encode(w.Rest())); !s) {
      logger::Error("MMCapability encode failed");
      return EncodeFailed();
    }
  }
  if (SecCapability) {
    if (auto s = w.Add(SecCapability->Encode(w.Rest(), 0x2E)); !s) {
      logger::Error("SecCapability encode failed");
      return EncodeFailed();
    }
  }
  NAS_TRY(EncodeNssai(w, 0x2F, ReqSNssai, "ReqSNssai encode failed"));
  return w.Size();
}

base::Status RegistrationRequest::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("RegistrationRequest", "Decode");
  NAS_TRY(NonEmptyBody(body, "RegistrationRequest"));
  RegType.FORSet = GetPosBitAsBool(body[0], RegTypeFORPos);
  RegType.RegType = nas::RegType((body[0] >> RegTypeRegTypePos) & numbitsMask[RegTypeRegTypeNumBits]);
  NgKsi = body[0] >> NgKsiPos;
  // The registration type record as "{<FOR> <type>}".
  logger::Infof("Received RegType:{{{} {}}} and NgKsi:{}", RegType.FORSet, static_cast<unsigned>(RegType.RegType),
                NgKsi);
  auto id = MobileID.Decode(body.subspan(1));
  if (!id) {
    logger::Error("MobileID:Decode Failed");
    LogEventSpan(span, "MobileID:Decode Failed");
    return base::Fail(id.error());
  }
  return WalkMmIes(NAS_REGISTER_REQUEST, body.subspan(1 + *id), [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case 0x10: {
        nas::MMCapability c;
        auto r = c.Decode(after);
        if (!r) {
          logger::Errorf("MMCapability:Decode failed: {}", r.error());
          LogErrorSpan(span, r.error(), "MMCapability:Decode failed");
        } else {
          MMCapability = c;
        }
        return Used(r);
      }
      case 0x2E: {
        nas::SecCapability c;
        auto r = c.Decode(after);
        if (!r) {
          logger::Errorf("SecCapability:Decode failed: {}", r.error());
          LogErrorSpan(span, r.error(), "SecCapability:Decode failed");
        } else {
          SecCapability = c;
        }
        return Used(r);
      }
      case 0x2F: return Used(DecodeNssai(span, after, ReqSNssai));
      default: return NotMine();
    }
  });
}

}  // namespace nas
