// The 5GMM message bodies, each as one table of its elements (fields.h):
// registration, de-registration, authentication, identity, security mode and
// the NAS transports.
#include <initializer_list>
#include <string>
#include <string_view>

#include "parsers/nas/authentication.h"
#include "parsers/nas/deregistration.h"
#include "parsers/nas/fields.h"
#include "parsers/nas/identity_secmode.h"
#include "parsers/nas/nas_transport.h"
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

namespace {

using namespace fields;

// ---- log lines and checks the tables name ----

// Function objects rather than functions, so that each decoder has the level
// check inline.
constexpr auto LogNgKsi = [](const uint8_t& k) { logger::Infof("Received NgKsi:{}", k); };
constexpr auto LogMMCause = [](const MMCause& c) { logger::Infof("Received MMCause:{}", c); };

base::Status MandMissing(const char* text) {
  logger::Error(text);
  return base::Fail(talerrors::ErrMandParamMissing);
}

// The replayed capabilities as the record's fields: "{FiveGEA:{FiveGEA:160
// FiveGEA0:true ... FiveGEA7:false} FiveGIA:{...} IsEutraSup:false EEA:{...} EIA:{...}}".
#define NAS_ALGO_TEXT(c, Pfx) \
  AlgoText(#Pfx, c.Pfx, {c.Pfx##0, c.Pfx##1, c.Pfx##2, c.Pfx##3, c.Pfx##4, c.Pfx##5, c.Pfx##6, c.Pfx##7})

std::string AlgoText(std::string_view name, uint8_t octet, std::initializer_list<bool> flags) {
  std::string s = fmt::format("{{{}:{}", name, octet);
  int i = 0;
  for (bool f : flags) s += fmt::format(" {}{}:{}", name, i++, f);
  return s + "}";
}

void LogSecCapabilityLine(const SecCapability& c) {
  logger::Infof("Received SecCapability Result:{{FiveGEA:{} FiveGIA:{} IsEutraSup:{} EEA:{} EIA:{}}}",
                NAS_ALGO_TEXT(c.FiveGEA, FiveGEA), NAS_ALGO_TEXT(c.FiveGIA, FiveGIA), c.IsEutraSup,
                NAS_ALGO_TEXT(c.EEA, EEA), NAS_ALGO_TEXT(c.EIA, EIA));
}
#undef NAS_ALGO_TEXT

constexpr auto LogSecCapability = [](const SecCapability& c) {
  if (logger::IsEnabled(logger::InfoLevel)) LogSecCapabilityLine(c);
};

// ---- registration ----

using RR = RegistrationRequest;
constexpr auto kRegistrationRequest = Describe<RR>(
    "RegistrationRequest", NAS_REGISTER_REQUEST, NonEmpty(),
    // Registration type, follow-on request bit and ngKSI share the first octet.
    HookOf<RR>([](const RR& m, Writer& w) {
               return w.Put(static_cast<uint8_t>(m.RegType.RegType | (m.RegType.FORSet ? 1 : 0) << RegTypeFORPos |
                                                 m.NgKsi << NgKsiPos));
             }, [](RR& m, Ctx&, Octets a) -> Taken {
               m.RegType.FORSet = GetPosBitAsBool(a[0], RegTypeFORPos);
               m.RegType.RegType = nas::RegType((a[0] >> RegTypeRegTypePos) & numbitsMask[RegTypeRegTypeNumBits]);
               m.NgKsi = a[0] >> NgKsiPos;
               // The registration type record as "{<FOR> <type>}".
               logger::Infof("Received RegType:{{{} {}}} and NgKsi:{}", m.RegType.FORSet,
                             static_cast<unsigned>(m.RegType.RegType), m.NgKsi);
               return 1;
             }),
    Mand(&RR::MobileID).Named("MobileID", Log::Event).EncFail("MobileID encode failed"),
    Opt(0x10, &RR::MMCapability).Named("MMCapability", Log::Error).EncFail("MMCapability encode failed"),
    Opt(0x2E, &RR::SecCapability).Named("SecCapability", Log::Error).EncFail("SecCapability encode failed"),
    Opt<Nssai>(0x2F, &RR::ReqSNssai).EncFail("ReqSNssai encode failed"),
    Skip(0x52, 6));  // last visited registered TAI

using RA = RegistrationAccept;
constexpr auto kRegistrationAccept = Describe<RA>(
    "RegistrationAccept", NAS_REGISTER_ACCEPT,
    Mand(&RA::RegRes).Named("RegRes", Log::Event).EncFail("RegRes encode failed").Then([](const FiveGRegRes& r) {
      logger::Infof("Received Register Result:{{NSSAAPerfomed:{} SMSOverNasAllowed:{} RegisterResult:{}}}",
                    r.NSSAAPerfomed, r.SMSOverNasAllowed, r.RegisterResult);
    }),
    Opt(0x77, &RA::MobileID).Named("MobileID", Log::Event).EncFail("MobileID encode failed"),
    Opt(0x54, &RA::TaiList).Named("FiveGTAIList", Log::Error).EncFail("TaiList encode failed"),
    Opt<Nssai>(0x15, &RA::AllowedNssai).EncFail("AllowedNssai encode failed"));

constexpr auto kRegistrationComplete = Describe<RegistrationComplete>("RegistrationComplete", NAS_REGISTER_COMPLETE);

using RJ = RegistrationReject;
constexpr auto kRegistrationReject =
    Describe<RJ>("RegistrationReject", NAS_REGISTER_REJECT, NonEmpty(), Mand<Octet<>>(&RJ::MMCause).Then(LogMMCause),
                 Opt<RawLve>(0x78, &RJ::EapMessage).IfSet());

// ---- de-registration ----

using DO = UEOrigDeregistrationRequest;
constexpr auto kUEOrigDeregistrationRequest = Describe<DO>(
    "UEOrigDeregistrationRequest", NAS_UEORIG_DEREGISTER_REQUEST,
    Check<DO>([](const DO& m, Writer&) { return m.MobileID ? base::Status{} : MandMissing("Mandatory Param Missing"); }),
    NonEmpty(),
    // De-registration type and ngKSI share the first octet.
    HookOf<DO>([](const DO& m, Writer& w) { return w.Put(static_cast<uint8_t>(m.DeregType.Octet() | m.NgKsi << NgKsiPos)); }, [](DO& m, Ctx&, Octets a) -> Taken {
               m.DeregType.FromOctet(a[0]);
               m.NgKsi = a[0] >> NgKsiPos;
               logger::Infof("Received DeregType:{}, NgKsi:{}", m.DeregType, m.NgKsi);
               return 1;
             }),
    Mand(&DO::MobileID).Named("MobileID", Log::Event).EncFail("MobileID encode failed"));

constexpr auto kUEOrigDeregistrationAccept =
    Describe<UEOrigDeregistrationAccept>("UEOrigDeregistrationAccept", NAS_UEORIG_DEREGISTER_ACCEPT);

using DT = UETermDeregistrationRequest;
constexpr auto kUETermDeregistrationRequest = Describe<DT>(
    "UETermDeregistrationRequest", NAS_UETERM_DEREGISTER_REQUEST, NonEmpty(),
    HookOf<DT>([](const DT& m, Writer& w) { return w.Put(m.DeregType.Octet()); }, [](DT& m, Ctx&, Octets a) -> Taken {
               m.DeregType.FromOctet(a[0]);
               logger::Infof("Received DeregType:{}", m.DeregType);
               return 1;
             }),
    Opt<Octet<>>(0x58, &DT::MMCause).Then(LogMMCause));

constexpr auto kUETermDeregistrationAccept =
    Describe<UETermDeregistrationAccept>("UETermDeregistrationAccept", NAS_UETERM_DEREGISTER_ACCEPT);

// ---- authentication ----

using AQ = AuthenticationRequest;
constexpr auto kAuthenticationRequest = Describe<AQ>(
    "AuthenticationRequest", NAS_AUTH_REQUEST, Check<AQ>([](const AQ& m, Writer&) {
      if (m.Abba.empty()) return MandMissing("Mandatory Param Missing: Abba");
      if (!m.EapMessage.empty()) return base::Status{};
      logger::Info("No EapMessage in Auth Request");
      if (m.Rand.empty() || m.Autn.empty())
        return MandMissing("Mandatory Param Missing. Neither Rand/Autn nor EapMessage present");
      return base::Status{};
    }),
    NonEmpty(), Mand<Octet<0x0F>>(&AQ::NgKsi).Then(LogNgKsi), Mand<Hex<0>>(&AQ::Abba),
    Opt<Hex<16>>(0x21, &AQ::Rand), Opt<Hex<0>>(0x20, &AQ::Autn), Opt(0x78, &AQ::EapMessage));

using AP = AuthenticationResponse;
constexpr auto kAuthenticationResponse = Describe<AP>(
    "AuthenticationResponse", NAS_AUTH_RESPONSE, Check<AP>([](const AP& m, Writer&) {
      if (!m.EapMessage.empty() || !m.AuthRes.empty()) return base::Status{};
      return MandMissing("Mandatory Param Missing. Neither AuthRes nor EapMessage present");
    }),
    Opt<Hex<0>>(0x2D, &AP::AuthRes), Opt(0x78, &AP::EapMessage));

using AS = AuthenticationResult;
constexpr auto kAuthenticationResult = Describe<AS>(
    "AuthenticationResult", NAS_AUTH_RESULT, Check<AS>([](const AS& m, Writer&) {
      return m.EapMessage.empty() ? MandMissing("No EapMessage in Auth Result") : base::Status{};
    }),
    NonEmpty(), Mand<Octet<0x0F>>(&AS::NgKsi).Then(LogNgKsi), Mand(&AS::EapMessage), Opt<Hex<0>>(0x38, &AS::Abba));

using AF = AuthenticationFailure;
constexpr auto kAuthenticationFailure =
    Describe<AF>("AuthenticationFailure", NAS_AUTH_FAILURE, NonEmpty(), Mand<Octet<>>(&AF::MMCause).Then(LogMMCause),
                 Opt<Hex<0>>(0x30, &AF::AuthFail));

constexpr auto kAuthenticationReject = Describe<AuthenticationReject>(
    "AuthenticationReject", NAS_AUTH_REJECT, Opt(0x78, &AuthenticationReject::EapMessage));

// ---- identity and security mode ----

constexpr auto kIdentityRequest = Describe<IdentityRequest>(
    "IdentityRequest", NAS_IDENTITY_REQUEST, NonEmpty(),
    Mand<Octet<(1 << MopbileIDTypeNumBits) - 1>>(&IdentityRequest::IDType).Then([](const MobileIDType& t) {
      logger::Infof("Received IDType:{}", t);
    }));

constexpr auto kIdentityResponse = Describe<IdentityResponse>(
    "IdentityResponse", NAS_IDENTITY_RESPONSE, NonEmpty(),
    Mand(&IdentityResponse::MobileID)
        .Named("MobileID", Log::Event)
        .EncFail("MobileID encode failed")
        .Then([](const MobileID& id) { logger::Infof("Received ID:{{IDType:{} ID:{}}}", id.IDType, id.ID); }));

using SC = SecurityModeCommand;
constexpr auto kSecurityModeCommand = WithIeiDebug(
    Describe<SC>(
        "SecurityModeCommand", NAS_SECMODE_COMMAND, Check<SC>([](const SC& m, Writer&) {
          if (m.SecAlgos.EncAlgo != 255 && m.SecAlgos.IntAlgo != 255) return base::Status{};
          return MandMissing("Mandatory Param Missing. SecAlgos");
        }),
        NonEmpty(2),
        // The selected ciphering (upper half) and integrity (lower half) algorithms.
        HookOf<SC>([](const SC& m, Writer& w) {
                   return w.Put(static_cast<uint8_t>(m.SecAlgos.EncAlgo << 4 | m.SecAlgos.IntAlgo));
                 }, [](SC& m, Ctx&, Octets a) -> Taken {
                   m.SecAlgos.EncAlgo = Nas5GEncAlgo(a[0] >> 4);
                   m.SecAlgos.IntAlgo = Nas5GIntAlgo(a[0] & 0x0F);
                   return 1;
                 }),
        Mand<Octet<0x0F>>(&SC::NgKsi).Then(LogNgKsi),
        Mand(&SC::SecCapability)
            .Named("SecCapability", Log::Event)
            .EncFail("SecCapability encode failed")
            .Then(LogSecCapability),
        Half(0xE, &SC::IMEISVReq),  // always written
        Opt(0x36, &SC::AddlSecInfo).Named("AddlSecInfo", Log::Event).EncFail("AddlSecInfo encode failed"),
        Opt(0x78, &SC::EapMessage), Opt<Hex<0>>(0x38, &SC::Abba),
        Skip(0x57, 1)),  // selected EPS NAS security algorithms
    "IEIType:");

using SP = SecurityModeComplete;
constexpr auto kSecurityModeComplete =
    Describe<SP>("SecurityModeComplete", NAS_SECMODE_COMPLETE,
                 Opt(0x77, &SP::ImeiSV).Named("MobileID", Log::Event).EncFail("MobileID encode failed"),
                 Opt(0x71, &SP::NasContainer).Named("NasContainer", Log::Event));

constexpr auto kSecurityModeReject = Describe<SecurityModeReject>(
    "SecurityModeReject", NAS_SECMODE_REJECT, NonEmpty(), Mand<Octet<>>(&SecurityModeReject::MMCause).Then(LogMMCause));

// ---- transports ----

constexpr auto LogPduSessID = [](const uint8_t& id) { logger::Infof("Received PduSessID:{}", id); };

// Payload container type, payload container and PDU session ID, which both
// transports begin with; writing needs a type and a payload.
template <typename M>
constexpr auto TransportHead() {
  return std::tuple{
      Check<M>([](const M& m, Writer&) {
        return m.PayloadType == 0 || m.Payload.empty() ? MandMissing("Mandatory Param Missing") : base::Status{};
      }),
      NonEmpty(),
      Mand<Octet<0x0F>>(&M::PayloadType).Then([](const PayloadType& t) { logger::Infof("Received PayloadType:{}", t); }),
      Mand(&M::Payload).Named("Payload", Log::Event), Opt<Octet<>>(0x12, &M::PduSessID).Then(LogPduSessID)};
}

template <typename M, typename... E>
constexpr auto Transport(const char* name, MsgType type, E... rest) {
  return std::apply([&](auto... head) { return Describe<M>(name, type, head..., rest...); }, TransportHead<M>());
}

using UL = ULNasTransport;
constexpr auto kULNasTransport = Transport<UL>(
    "ULNasTransport", NAS_ULNAS_TRANSPORT, Half<Nibble<0xFF>>(0x8, &UL::ReqType).IfSet(),
    Opt(0x22, &UL::SNssai).Named("SNssai", Log::Error).EncFail("SNssai Encode failed"),
    Opt(0x25, &UL::DNN).Named("DNN", Log::Error).EncFail("DNN Encode failed").IfSet(),
    Skip(0x59, 1));  // old PDU session ID

constexpr auto kDLNasTransport = Transport<DLNasTransport>("DLNasTransport", NAS_DLNAS_TRANSPORT,
                                                           Opt<Octet<>>(0x58, &DLNasTransport::MMCause).IfSet().Then(LogMMCause));

}  // namespace

NAS_BODY(RegistrationRequest, kRegistrationRequest)
NAS_BODY(RegistrationAccept, kRegistrationAccept)
NAS_BODY(RegistrationComplete, kRegistrationComplete)
NAS_BODY(RegistrationReject, kRegistrationReject)
NAS_BODY(UEOrigDeregistrationRequest, kUEOrigDeregistrationRequest)
NAS_BODY(UEOrigDeregistrationAccept, kUEOrigDeregistrationAccept)
NAS_BODY(UETermDeregistrationRequest, kUETermDeregistrationRequest)
NAS_BODY(UETermDeregistrationAccept, kUETermDeregistrationAccept)
NAS_BODY(AuthenticationRequest, kAuthenticationRequest)
NAS_BODY(AuthenticationResponse, kAuthenticationResponse)
NAS_BODY(AuthenticationResult, kAuthenticationResult)
NAS_BODY(AuthenticationFailure, kAuthenticationFailure)
NAS_BODY(AuthenticationReject, kAuthenticationReject)
NAS_BODY(IdentityRequest, kIdentityRequest)
NAS_BODY(IdentityResponse, kIdentityResponse)
NAS_BODY(SecurityModeCommand, kSecurityModeCommand)
NAS_BODY(SecurityModeComplete, kSecurityModeComplete)
NAS_BODY(SecurityModeReject, kSecurityModeReject)
NAS_BODY(ULNasTransport, kULNasTransport)
NAS_BODY(DLNasTransport, kDLNasTransport)

base::Result<size_t> SkipMmElement(MsgType msg, IEI iei, std::span<const uint8_t> after) {
  size_t tv = 0;
  switch (msg) {
#define NAS_TV(type, desc) \
  case type: tv = FixedTv(desc, iei); break;
    NAS_TV(NAS_REGISTER_REQUEST, kRegistrationRequest)
    NAS_TV(NAS_REGISTER_ACCEPT, kRegistrationAccept)
    NAS_TV(NAS_REGISTER_REJECT, kRegistrationReject)
    NAS_TV(NAS_UETERM_DEREGISTER_REQUEST, kUETermDeregistrationRequest)
    NAS_TV(NAS_AUTH_REQUEST, kAuthenticationRequest)
    NAS_TV(NAS_AUTH_RESPONSE, kAuthenticationResponse)
    NAS_TV(NAS_AUTH_RESULT, kAuthenticationResult)
    NAS_TV(NAS_AUTH_FAILURE, kAuthenticationFailure)
    NAS_TV(NAS_AUTH_REJECT, kAuthenticationReject)
    NAS_TV(NAS_SECMODE_COMMAND, kSecurityModeCommand)
    NAS_TV(NAS_SECMODE_COMPLETE, kSecurityModeComplete)
    NAS_TV(NAS_ULNAS_TRANSPORT, kULNasTransport)
    NAS_TV(NAS_DLNAS_TRANSPORT, kDLNasTransport)
#undef NAS_TV
    default: break;  // bodies without optional elements
  }
  return SkipMmElement(msg, iei, after, tv);
}

}  // namespace nas
