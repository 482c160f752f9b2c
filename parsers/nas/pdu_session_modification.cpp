#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/pdu_session.h"
#include "parsers/nas/sm_body.h"

namespace nas {

using smbody::DecodeElement;
using smbody::DecodeOctetInto;
using smbody::DecodeUePco;
using smbody::NonEmpty;
using smbody::PutOptional;
using smbody::SkipElement;

// ---- request ----

base::Result<size_t> PduSessionModRequest::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionModRequest", "Encode");
  Writer w(buf);
  NAS_TRY(PutOptional(w, X5GSmCap, [](const SMCapability& v, auto b) { return v.Encode(b); }));
  if (X5GSMCause) NAS_TRY(w.Add(EncodeSmCause(w.Rest(), *X5GSMCause, IeiSmCause)));
  if (AlwaysOnPduReq) NAS_TRY(w.Put(static_cast<uint8_t>(IeiAlwaysOnPduReq << 4 | (*AlwaysOnPduReq & 0x0F))));
  NAS_TRY(PutOptional(w, IntgrProtMaxDataRate,
                      [](const nas::IntgrProtMaxDataRate& v, auto b) { return v.Encode(b, IeiIntgrProtMaxDataRate); }));
  NAS_TRY(PutOptional(w, RequestedQosRules, [](const QosRules& v, auto b) { return v.Encode(b, IeiQosRules); }));
  NAS_TRY(
      PutOptional(w, RequestedQosDesc, [](const QosDescription& v, auto b) { return v.Encode(b, IeiQosFlowDesc); }));
  return w.Size();
}

base::Status PduSessionModRequest::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionModRequest", "Decode");
  return WalkIes(body, [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case IeiIntgrProtMaxDataRate:
        return Used(DecodeElement(span, "intgrProtMaxDataRate", IntgrProtMaxDataRate, after,
                                  [](nas::IntgrProtMaxDataRate& v, auto a) { return v.Decode(a); }));
      case IeiSMCapability:
        return Used(
            DecodeElement(span, "SMCapability", X5GSmCap, after, [](SMCapability& v, auto a) { return v.Decode(a); }));
      case IeiMaxNoOfSupportedPF:
        return Used(DecodeElement(span, "SMMaxNoOfSupportedPF", MaxNumSuppPF, after,
                                  [](MaxNoOfSupportedPF& v, auto a) { return v.Decode(a); }));
      case IeiSmCause: return Used(DecodeOctetInto(after, X5GSMCause));
      case IeiQosFlowDesc:
        return Used(DecodeElement(span, "qosFlowDesc", RequestedQosDesc, after,
                                  [](QosDescription& v, auto a) { return v.Decode(a); }));
      case IeiQosRules:
        return Used(DecodeElement(span, "requestedQosRules", RequestedQosRules, after,
                                  [](QosRules& v, auto a) { return v.Decode(a); }));
      case IeiExtPco: return Used(DecodeUePco(span, body.size(), after, ExtPco));
      default: break;
    }
    if ((iei >> 4) == IeiAlwaysOnPduReq) {
      AlwaysOnPduReq = iei & 0x0F;
      return Used(0);
    }
    return SkipElement(iei, after);
  });
}

// ---- reject ----

base::Result<size_t> PduSessionModReject::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionModReject", "Encode");
  Writer w(buf);
  NAS_TRY(w.Add(EncodeSmCause(w.Rest(), X5GSMCause, 0)));
  NAS_TRY(PutOptional(w, ExtPco, [](const ExtendedProtocolConfigOptionsNWToMS& v, auto b) { return v.Encode(b); }));
  return w.Size();
}

base::Status PduSessionModReject::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionModReject", "Decode");
  NAS_TRY(NonEmpty(body, "PduSessionModReject"));
  X5GSMCause = SmCause(body[0]);
  return {};
}

// ---- command ----

base::Result<size_t> PduSessionModCmd::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionModCmd", "Encode");
  Writer w(buf);
  if (X5GSMCause) NAS_TRY(w.Add(EncodeSmCause(w.Rest(), *X5GSMCause, IeiSmCause)));
  NAS_TRY(PutOptional(w, SessionAmbr, [](const nas::SessionAmbr& v, auto b) { return v.Encode(b, IeiSessionAmbr); }));
  if (AlwaysOnPduInd) NAS_TRY(w.Put(static_cast<uint8_t>(IeiAlwaysOnPduInd << 4 | (*AlwaysOnPduInd & 0x0F))));
  NAS_TRY(PutOptional(w, AuthQosRules, [](const QosRules& v, auto b) { return v.Encode(b, IeiQosRules); }));
  NAS_TRY(PutOptional(w, QosDesc, [](const QosDescription& v, auto b) { return v.Encode(b, IeiQosFlowDesc); }));
  NAS_TRY(PutOptional(w, ExtPco, [](const ExtendedProtocolConfigOptionsNWToMS& v, auto b) { return v.Encode(b); }));
  return w.Size();
}

base::Status PduSessionModCmd::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionModCmd", "Decode");
  NAS_TRY(NonEmpty(body, "PduSessionModCmd"));
  return WalkIes(body, [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case IeiSessionAmbr:
        return Used(DecodeElement(span, "sessionAmbr", SessionAmbr, after,
                                  [](nas::SessionAmbr& v, auto a) { return v.Decode(a); }));
      case IeiSmCause: return Used(DecodeOctetInto(after, X5GSMCause));
      case IeiQosFlowDesc:
        return Used(
            DecodeElement(span, "qosFlowDesc", QosDesc, after, [](QosDescription& v, auto a) { return v.Decode(a); }));
      case IeiQosRules:
        return Used(
            DecodeElement(span, "authQosRules", AuthQosRules, after, [](QosRules& v, auto a) { return v.Decode(a); }));
      default: break;
    }
    if ((iei >> 4) == IeiAlwaysOnPduInd) {
      AlwaysOnPduInd = iei & 0x0F;
      return Used(0);
    }
    return SkipElement(iei, after);
  });
}

// ---- complete ----

base::Result<size_t> PduSessionModComplete::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionModComplete", "Encode");
  Writer w(buf);
  if (X5GSMCause) NAS_TRY(w.Add(EncodeSmCause(w.Rest(), *X5GSMCause, IeiSmCause)));
  return w.Size();
}

base::Status PduSessionModComplete::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionModComplete", "Decode");
  return WalkIes(body, [&](uint8_t iei, std::span<const uint8_t> after) {
    if (iei == IeiSmCause) return Used(DecodeOctetInto(after, X5GSMCause));
    if (iei == IeiExtPco) return Used(DecodeUePco(span, body.size(), after, ExtPco));
    return SkipElement(iei, after);
  });
}

// ---- command reject ----

base::Result<size_t> PduSessionModCmdReject::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionModCmdReject", "Encode");
  Writer w(buf);
  NAS_TRY(w.Add(EncodeSmCause(w.Rest(), X5GSMCause, 0)));
  return w.Size();
}

base::Status PduSessionModCmdReject::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionModCmdReject", "Decode");
  NAS_TRY(NonEmpty(body, "PduSessionModCmdReject"));
  X5GSMCause = SmCause(body[0]);
  return WalkIes(body.subspan(1), [&](uint8_t iei, std::span<const uint8_t> after) {
    if (iei == IeiExtPco) return Used(DecodeUePco(span, body.size(), after, ExtPco));
    return SkipElement(iei, after);
  });
}

}  // namespace nas
