// The 5GSM bodies of the PDU session procedures, each as one table of its
// elements (fields.h): establishment, modification and release.
#include "parsers/nas/fields.h"
#include "parsers/nas/pdu_session.h"

namespace nas {

PduSessionEstAccept* GetPduSessionEstAccept(MessageBase* body) { return dynamic_cast<PduSessionEstAccept*>(body); }

namespace {

using namespace fields;

// The 5GSM cause octet: V, or TV after its IEI.
struct SmCauseOctet {
  static constexpr size_t kTv = 1;
  static Taken Enc(SmCause v, std::span<uint8_t> b, IEI iei) { return EncodeSmCause(b, v, iei); }
  static Taken Dec(SmCause& v, Ctx&, uint8_t, Octets a) {
    if (a.empty()) {
      logger::Error("SmCause:Decode Failed: Length Id");
      return TooShort();
    }
    v = SmCause(a[0]);
    return 1;
  }
};

// The extended protocol configuration options sent by the UE: a body of fewer
// than 3 octets cannot hold the element.
struct UePco {
  static constexpr size_t kTv = 0;
  static Taken Dec(ExtendedProtocolConfigOptionsMSToNW& v, Ctx& c, uint8_t, Octets a) {
    if (c.bodySize < 3) return TooShort();
    return v.Decode(a);
  }
};

// The SM PDU DN request container is a TLV with a one-octet length. Older
// encoders wrote a two-octet length; a value is never empty, so a first
// length octet of 0 marks that form.
struct DnContainer {
  static constexpr size_t kTv = 0;
  static Taken Enc(const ByteBuffer& v, std::span<uint8_t> b, IEI iei) {
    if (v.size() > 255) {
      logger::Errorf("PduDnContainer:Encode Failed: {} octets", v.size());
      return EncodeFailed();
    }
    Writer w(b);
    NAS_TRY(w.Put(iei));
    NAS_TRY(w.Put(static_cast<uint8_t>(v.size())));
    NAS_TRY(w.PutBytes(v));
    return w.Size();
  }
  static Taken Dec(ByteBuffer& v, Ctx&, uint8_t, Octets a) {
    if (a.empty()) return TooShort();
    if (a[0] == 0 && a.size() >= 2) return v.Decode(a);
    const size_t n = a[0];
    if (a.size() - 1 < n) return TooShort();
    v.assign(a.begin() + 1, a.begin() + 1 + n);
    return 1 + n;
  }
};

// The options of either direction, read or written by the one side that has a codec for them.
template <typename M, typename T>
constexpr auto Pco(T M::*m) {
  if constexpr (std::is_same_v<typename Unwrap<T>::type, ExtendedProtocolConfigOptionsMSToNW>)
    return Opt<UePco>(IeiExtPco, m).Named("ExtPco", Log::Error).ReadOnly();
  else
    return Opt(IeiExtPco, m).WriteOnly();
}

template <typename M>
constexpr auto Cause() {
  return Mand<SmCauseOctet>(&M::X5GSMCause);
}
template <typename M>
constexpr auto OptCause() {
  return Opt<SmCauseOctet>(IeiSmCause, &M::X5GSMCause);
}

// ---- establishment ----

using EQ = PduSessionEstReq;
constexpr auto kEstReq = DescribeSm<EQ>(
    "PduSessionEstReq", NAS_PDU_SESS_EST_REQ, NonEmpty(),
    Mand(&EQ::IntgrProtMaxDataRate).Named(nullptr, Log::Length), Half(IeiPduSessionType, &EQ::PduSessType),
    Half(IeiSscMode, &EQ::SscMode), Opt(IeiSMCapability, &EQ::X5GSmCap).Named("SMCapability", Log::Error),
    Opt(IeiMaxNoOfSupportedPF, &EQ::MaxNumSuppPF).Named("SMMaxNoOfSupportedPF", Log::Error),
    Half(IeiAlwaysOnPduReq, &EQ::AlwaysOnPduReq),
    Opt<DnContainer>(IeiSmPduDnContainer, &EQ::PduDnContainer).Named("PduDnContainer", Log::Error).IfSet(),
    Pco(&EQ::ExtPco));

using EA = PduSessionEstAccept;
constexpr auto kEstAccept = WithIeiDebug(
    DescribeSm<EA>(
        "PduSessionEstAccept", NAS_PDU_SESS_EST_ACPT, NonEmpty(),
        // The SSC mode (upper half) and the PDU session type (lower half).
        HookOf<EA>([](const EA& m, Writer& w) {
                   return w.Put(static_cast<uint8_t>((m.SscMode & 0x0F) << 4 | (m.PduSessType & 0x0F)));
                 }, [](EA& m, Ctx&, Octets a) -> Taken {
                   m.PduSessType = a[0] & 0x0F;
                   m.SscMode = a[0] >> 4;
                   return 1;
                 }),
        Mand(&EA::AuthQosRules), Mand(&EA::SessionAmbr), OptCause<EA>(),
        Opt(IeiPduAddress, &EA::PduAddr).Named("pduAddress", Log::Error),
        Opt(IeiSNssai, &EA::SNssai).Named("sNssai", Log::Error), Half(IeiAlwaysOnPduInd, &EA::AlwaysOnPduInd),
        Opt(IeiEapMessage, &EA::EapMessage), Opt(IeiQosFlowDesc, &EA::QosDesc).Named("qosFlowDesc", Log::Error),
        Opt(IeiExtPco, &EA::ExtPco).Named("ExtPco", Log::Error), Opt(IeiDnn, &EA::Dnn).Named("dnn", Log::Error)),
    "IE Type ");

using EJ = PduSessionEstReject;
constexpr auto kEstReject =
    DescribeSm<EJ>("PduSessionEstReject", NAS_PDU_SESS_EST_REJ, NonEmpty(), Cause<EJ>(),
                   Half<OwnNibble>(IeiAllowedSscMode, &EJ::AllowedSScMode), Opt(IeiEapMessage, &EJ::EapMessage),
                   Pco(&EJ::ExtPco));

// ---- modification ----

using MQ = PduSessionModRequest;
constexpr auto kModRequest = DescribeSm<MQ>(
    "PduSessionModRequest", NAS_PDU_SESS_MOD_REQ, Opt(IeiSMCapability, &MQ::X5GSmCap).Named("SMCapability", Log::Error),
    OptCause<MQ>(), Half(IeiAlwaysOnPduReq, &MQ::AlwaysOnPduReq),
    Opt(IeiIntgrProtMaxDataRate, &MQ::IntgrProtMaxDataRate).Named("intgrProtMaxDataRate", Log::Error),
    Opt(IeiQosRules, &MQ::RequestedQosRules).Named("requestedQosRules", Log::Error),
    Opt(IeiQosFlowDesc, &MQ::RequestedQosDesc).Named("qosFlowDesc", Log::Error),
    Opt(IeiMaxNoOfSupportedPF, &MQ::MaxNumSuppPF).Named("SMMaxNoOfSupportedPF", Log::Error).ReadOnly(),
    Pco(&MQ::ExtPco));

using MJ = PduSessionModReject;
constexpr auto kModReject =
    DescribeSm<MJ>("PduSessionModReject", NAS_PDU_SESS_MOD_REJ, NonEmpty(), Cause<MJ>(), Pco(&MJ::ExtPco));

using MC = PduSessionModCmd;
constexpr auto kModCmd = DescribeSm<MC>(
    "PduSessionModCmd", NAS_PDU_SESS_MOD_CMD, NonEmpty(), OptCause<MC>(),
    Opt(IeiSessionAmbr, &MC::SessionAmbr).Named("sessionAmbr", Log::Error),
    Half(IeiAlwaysOnPduInd, &MC::AlwaysOnPduInd), Opt(IeiQosRules, &MC::AuthQosRules).Named("authQosRules", Log::Error),
    Opt(IeiQosFlowDesc, &MC::QosDesc).Named("qosFlowDesc", Log::Error), Pco(&MC::ExtPco));

using MP = PduSessionModComplete;
constexpr auto kModComplete =
    DescribeSm<MP>("PduSessionModComplete", NAS_PDU_SESS_MOD_CMPL, OptCause<MP>(), Pco(&MP::ExtPco));

using MR = PduSessionModCmdReject;
constexpr auto kModCmdReject = DescribeSm<MR>("PduSessionModCmdReject", NAS_PDU_SESS_MOD_CMD_REJ, NonEmpty(),
                                              Cause<MR>(), Pco(&MR::ExtPco));

// ---- release ----

constexpr auto LogSmCause = [](const SmCause& c) { logger::Infof("Received SmCause:{}", static_cast<unsigned>(c)); };

using RQ = PduSessionRelReq;
constexpr auto kRelReq = DescribeSm<RQ>("PduSessionRelReq", NAS_PDU_SESS_REL_REQ, OptCause<RQ>().Then(LogSmCause),
                                        Pco(&RQ::ExtPco));

using RJ = PduSessionRelRej;
constexpr auto kRelRej =
    DescribeSm<RJ>("PduSessionRelRej", NAS_PDU_SESS_REL_REJ, NonEmpty(), Cause<RJ>(), Pco(&RJ::ExtPco));

using RC = PduSessionRelCmd;
constexpr auto kRelCmd = DescribeSm<RC>(
    "PduSessionRelCmd", NAS_PDU_SESS_REL_CMD, OnDecode<RC>([](RC&, Ctx& c, Octets) -> Taken {
      logger::Tracef("Entering PduSessionRelCmd:Decode len {}", c.bodySize);
      return 0;
    }),
    NonEmpty(), Cause<RC>(), Pco(&RC::ExtPco));

using RP = PduSessionRelCmpl;
constexpr auto kRelCmpl = DescribeSm<RP>("PduSessionRelCmpl", NAS_PDU_SESS_REL_CMPL,
                                         OptCause<RP>().Then(LogSmCause), Pco(&RP::ExtPco));

}  // namespace

NAS_BODY(PduSessionEstReq, kEstReq)
NAS_BODY(PduSessionEstAccept, kEstAccept)
NAS_BODY(PduSessionEstReject, kEstReject)
NAS_BODY(PduSessionModRequest, kModRequest)
NAS_BODY(PduSessionModReject, kModReject)
NAS_BODY(PduSessionModCmd, kModCmd)
NAS_BODY(PduSessionModComplete, kModComplete)
NAS_BODY(PduSessionModCmdReject, kModCmdReject)
NAS_BODY(PduSessionRelReq, kRelReq)
NAS_BODY(PduSessionRelRej, kRelRej)
NAS_BODY(PduSessionRelCmd, kRelCmd)
NAS_BODY(PduSessionRelCmpl, kRelCmpl)

}  // namespace nas
