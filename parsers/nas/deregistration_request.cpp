#include "parsers/nas/body.h"
#include "parsers/nas/deregistration.h"
#include "parsers/nas/registration.h"
#include "parsers/nas/utils.h"

// The de-registration type as the log shows it, "{IsSwitchOff:false ReRegReqd:true
// AccessType:1}"; formatted only when the line is written.
template <>
struct fmt::formatter<nas::DeregType> : fmt::formatter<std::string_view> {
  auto format(const nas::DeregType& d, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{IsSwitchOff:{} ReRegReqd:{} AccessType:{}}}", d.IsSwitchOff, d.ReRegReqd,
                          d.AccessType);
  }
};

namespace nas {

uint8_t DeregType::Octet() const {
  return static_cast<uint8_t>(AccessType << AccessTypePos | (ReRegReqd ? 1 : 0) << ReRegReqdPos |
                              (IsSwitchOff ? 1 : 0) << IsSwitchOffPos);
}

void DeregType::FromOctet(uint8_t o) {
  IsSwitchOff = GetPosBitAsBool(o, IsSwitchOffPos);
  ReRegReqd = GetPosBitAsBool(o, ReRegReqdPos);
  AccessType = (o >> AccessTypePos) & numbitsMask[AccessTypeNumBits];
}

base::Result<size_t> UEOrigDeregistrationRequest::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("UEOrigDeregistrationRequest", "Encode");
  if (!MobileID) {
    logger::Error("Mandatory Param Missing");
    return base::Fail(talerrors::ErrMandParamMissing);
  }
  Writer w(buf);
  NAS_TRY(w.Put(static_cast<uint8_t>(DeregType.Octet() | NgKsi << NgKsiPos)));
  if (auto s = w.Add(MobileID->Encode(w.Rest(), 0)); !s) {
    logger::Error("MobileID encode failed");
    return EncodeFailed();
  }
  return w.Size();
}

base::Status UEOrigDeregistrationRequest::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("UEOrigDeregistrationRequest", "Decode");
  NAS_TRY(NonEmptyBody(body, "UEOrigDeregistrationRequest"));
  DeregType.FromOctet(body[0]);
  NgKsi = body[0] >> NgKsiPos;
  logger::Infof("Received DeregType:{}, NgKsi:{}", DeregType, NgKsi);
  nas::MobileID id;
  auto r = id.Decode(body.subspan(1));
  if (!r) {
    logger::Error("MobileID:Decode Failed");
    LogEventSpan(span, "MobileID:Decode Failed");
    return base::Fail(r.error());
  }
  MobileID = std::move(id);
  return {};
}

base::Result<size_t> UETermDeregistrationRequest::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("UETermDeregistrationRequest", "Encode");
  Writer w(buf);
  NAS_TRY(w.Put(DeregType.Octet()));
  if (MMCause) {
    NAS_TRY(w.Put(0x58));
    NAS_TRY(w.Put(*MMCause));
  }
  return w.Size();
}

base::Status UETermDeregistrationRequest::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("UETermDeregistrationRequest", "Decode");
  NAS_TRY(NonEmptyBody(body, "UETermDeregistrationRequest"));
  DeregType.FromOctet(body[0]);
  logger::Infof("Received DeregType:{}", DeregType);
  return WalkMmIes(NAS_UETERM_DEREGISTER_REQUEST, body.subspan(1), [&](uint8_t iei, std::span<const uint8_t> after) {
    if (iei != 0x58) return NotMine();
    uint8_t c = 0;
    auto r = DecodeOctet(after, c);
    if (r) {
      MMCause = c;
      logger::Infof("Received MMCause:{}", c);
    }
    return Used(r);
  });
}

base::Result<size_t> UEOrigDeregistrationAccept::Encode(Span*, std::span<uint8_t>) const {
  NAS_TRACE("UEOrigDeregistrationAccept", "Encode");
  return 0;
}
base::Status UEOrigDeregistrationAccept::Decode(Span*, std::span<const uint8_t>) {
  NAS_TRACE("UEOrigDeregistrationAccept", "Decode");
  return {};
}
base::Result<size_t> UETermDeregistrationAccept::Encode(Span*, std::span<uint8_t>) const {
  NAS_TRACE("UETermDeregistrationAccept", "Encode");
  return 0;
}
base::Status UETermDeregistrationAccept::Decode(Span*, std::span<const uint8_t>) {
  NAS_TRACE("UETermDeregistrationAccept", "Decode");
  return {};
}

}  // namespace nas
