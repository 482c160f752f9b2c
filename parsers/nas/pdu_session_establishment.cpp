#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"
#include "parsers/nas/pdu_session.h"
#include "parsers/nas/sm_body.h"

namespace nas {

using smbody::DecodeElement;
using smbody::DecodeOctetInto;
using smbody::NonEmpty;
using smbody::PutOptional;
using smbody::SkipElement;

PduSessionEstAccept* GetPduSessionEstAccept(MessageBase* body) { return dynamic_cast<PduSessionEstAccept*>(body); }

namespace {

// The SM PDU DN request container is a TLV with a one-octet length. Older
// encoders wrote a two-octet length; a value is never empty, so a first
// length octet of 0 marks that form.
base::Result<size_t> DecodeDnContainer(ByteBuffer& out, std::span<const uint8_t> after) {
  if (after.empty()) return TooShort();
  if (after[0] == 0 && after.size() >= 2) return out.Decode(after);
  const size_t n = after[0];
  if (after.size() - 1 < n) return TooShort();
  out.assign(after.begin() + 1, after.begin() + 1 + n);
  return 1 + n;
}

base::Result<size_t> HalfOctet(Writer& w, uint8_t iei, uint8_t value) {
  NAS_TRY(w.Put(static_cast<uint8_t>(iei << 4 | (value & 0x0F))));
  return 1;
}

}  // namespace

// ---- request ----

base::Result<size_t> PduSessionEstReq::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionEstReq", "Encode");
  Writer w(buf);
  NAS_TRY(w.Add(IntgrProtMaxDataRate.Encode(w.Rest(), 0)));
  if (PduSessType) NAS_TRY(HalfOctet(w, IeiPduSessionType, *PduSessType));
  if (SscMode) NAS_TRY(HalfOctet(w, IeiSscMode, *SscMode));
  NAS_TRY(PutOptional(w, X5GSmCap, [](const SMCapability& v, auto b) { return v.Encode(b); }));
  NAS_TRY(PutOptional(w, MaxNumSuppPF, [](const MaxNoOfSupportedPF& v, auto b) { return v.Encode(b); }));
  if (AlwaysOnPduReq) NAS_TRY(HalfOctet(w, IeiAlwaysOnPduReq, *AlwaysOnPduReq));
  if (!PduDnContainer.empty()) {
    if (PduDnContainer.size() > 255) {
      logger::Errorf("PduDnContainer:Encode Failed: {} octets", PduDnContainer.size());
      return EncodeFailed();
    }
    NAS_TRY(w.Put(IeiSmPduDnContainer));
    NAS_TRY(w.Put(static_cast<uint8_t>(PduDnContainer.size())));
    NAS_TRY(w.PutBytes(PduDnContainer));
  }
  return w.Size();
}

base::Status PduSessionEstReq::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionEstReq", "Decode");
  NAS_TRY(NonEmpty(body, "PduSessionEstReq"));
  if (auto r = IntgrProtMaxDataRate.Decode(body); !r) {
    logger::Errorf("PduSessionEstReq:Decode Failed: Length:{}", body.size());
    return base::Fail(r.error());
  }
  return WalkIes(body.subspan(2), [&](uint8_t iei, std::span<const uint8_t> after) {
    switch (iei) {
      case IeiSMCapability:
        return Used(
            DecodeElement(span, "SMCapability", X5GSmCap, after, [](SMCapability& v, auto a) { return v.Decode(a); }));
      case IeiSmPduDnContainer: {
        ByteBuffer c;
        auto r = DecodeDnContainer(c, after);
        if (!r) {
          logger::Errorf("PduDnContainer:Decode failed: {}", r.error());
          LogErrorSpan(span, r.error(), "PduDnContainer:Decode failed");
        } else {
          PduDnContainer = std::move(c);
        }
        return Used(r);
      }
      case IeiMaxNoOfSupportedPF:
        return Used(DecodeElement(span, "SMMaxNoOfSupportedPF", MaxNumSuppPF, after,
                                  [](MaxNoOfSupportedPF& v, auto a) { return v.Decode(a); }));
      case IeiExtPco:
        return Used(DecodeElement(span, "ExtPco", ExtPco, after,
                                  [](ExtendedProtocolConfigOptionsMSToNW& v, auto a) { return v.Decode(a); }));
      default: break;
    }
    switch (iei >> 4) {
      case IeiPduSessionType: PduSessType = iei & 0x0F; return Used(0);
      case IeiSscMode: SscMode = iei & 0x0F; return Used(0);
      case IeiAlwaysOnPduReq: AlwaysOnPduReq = iei & 0x0F; return Used(0);
      default: return SkipElement(iei, after);
    }
  });
}

// ---- accept ----

base::Result<size_t> PduSessionEstAccept::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionEstAccept", "Encode");
  Writer w(buf);
  NAS_TRY(w.Put(static_cast<uint8_t>((SscMode & 0x0F) << 4 | (PduSessType & 0x0F))));
  NAS_TRY(w.Add(AuthQosRules.Encode(w.Rest(), 0)));
  NAS_TRY(w.Add(SessionAmbr.Encode(w.Rest(), 0)));
  if (X5GSMCause) NAS_TRY(w.Add(EncodeSmCause(w.Rest(), *X5GSMCause, IeiSmCause)));
  NAS_TRY(PutOptional(w, PduAddr, [](const PduAddress& v, auto b) { return v.Encode(b); }));
  NAS_TRY(PutOptional(w, SNssai, [](const nas::SNssai& v, auto b) { return v.Encode(b, IeiSNssai); }));
  if (AlwaysOnPduInd) NAS_TRY(HalfOctet(w, IeiAlwaysOnPduInd, *AlwaysOnPduInd));
  NAS_TRY(w.Add(EapMessage.Encode(w.Rest(), IeiEapMessage)));
  NAS_TRY(PutOptional(w, QosDesc, [](const QosDescription& v, auto b) { return v.Encode(b, IeiQosFlowDesc); }));
  NAS_TRY(PutOptional(w, ExtPco, [](const ExtendedProtocolConfigOptionsNWToMS& v, auto b) { return v.Encode(b); }));
  NAS_TRY(PutOptional(w, Dnn, [](const DNN& v, auto b) { return v.Encode(b); }));
  return w.Size();
}

base::Status PduSessionEstAccept::Decode(Span* span, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionEstAccept", "Decode");
  NAS_TRY(NonEmpty(body, "PduSessionEstAccept"));
  PduSessType = body[0] & 0x0F;
  SscMode = body[0] >> 4;
  auto rules = AuthQosRules.Decode(body.subspan(1));
  if (!rules) return base::Fail(rules.error());
  auto ambr = SessionAmbr.Decode(body.subspan(1 + *rules));
  if (!ambr) return base::Fail(ambr.error());
  return WalkIes(body.subspan(1 + *rules + *ambr), [&](uint8_t iei, std::span<const uint8_t> after) {
    logger::Debugf("IE Type {:x}", iei);
    switch (iei) {
      case IeiSNssai:
        return Used(DecodeElement(span, "sNssai", SNssai, after, [](nas::SNssai& v, auto a) { return v.Decode(a); }));
      case IeiDnn: return Used(DecodeElement(span, "dnn", Dnn, after, [](DNN& v, auto a) { return v.Decode(a); }));
      case IeiPduAddress:
        return Used(
            DecodeElement(span, "pduAddress", PduAddr, after, [](PduAddress& v, auto a) { return v.Decode(a); }));
      case IeiSmCause: return Used(DecodeOctetInto(after, X5GSMCause));
      case IeiEapMessage: {
        ByteBuffer eap;
        auto r = eap.Decode(after);
        if (r) EapMessage = std::move(eap);
        return Used(r);
      }
      case IeiQosFlowDesc:
        return Used(
            DecodeElement(span, "qosFlowDesc", QosDesc, after, [](QosDescription& v, auto a) { return v.Decode(a); }));
      case IeiExtPco:
        return Used(DecodeElement(span, "ExtPco", ExtPco, after,
                                  [](ExtendedProtocolConfigOptionsNWToMS& v, auto a) { return v.Decode(a); }));
      default: break;
    }
    if ((iei >> 4) == IeiAlwaysOnPduInd) {
      AlwaysOnPduInd = iei & 0x0F;
      return Used(0);
    }
    return SkipElement(iei, after);
  });
}

// ---- reject ----

base::Result<size_t> PduSessionEstReject::Encode(Span*, std::span<uint8_t> buf) const {
  NAS_TRACE("PduSessionEstReject", "Encode");
  Writer w(buf);
  NAS_TRY(w.Add(EncodeSmCause(w.Rest(), X5GSMCause, 0)));
  NAS_TRY(PutOptional(w, AllowedSScMode, [](const nas::AllowedSScMode& v, auto b) { return v.Encode(b); }));
  NAS_TRY(w.Add(EapMessage.Encode(w.Rest(), IeiEapMessage)));
  NAS_TRY(PutOptional(w, ExtPco, [](const ExtendedProtocolConfigOptionsNWToMS& v, auto b) { return v.Encode(b); }));
  return w.Size();
}

base::Status PduSessionEstReject::Decode(Span*, std::span<const uint8_t> body) {
  NAS_TRACE("PduSessionEstReject", "Decode");
  NAS_TRY(NonEmpty(body, "PduSessionEstReject"));
  X5GSMCause = SmCause(body[0]);
  return WalkIes(body.subspan(1), [&](uint8_t iei, std::span<const uint8_t> after) {
    if (iei == IeiEapMessage) {
      ByteBuffer eap;
      auto r = eap.Decode(after);
      if (r) EapMessage = std::move(eap);
      return Used(r);
    }
    if ((iei >> 4) == IeiAllowedSscMode) {
      nas::AllowedSScMode m;
      const uint8_t octet[1] = {iei};
      (void)m.Decode(octet);
      AllowedSScMode = m;
      return Used(0);
    }
    return SkipElement(iei, after);
  });
}

}  // namespace nas
