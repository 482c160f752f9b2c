#include "talc-common/common/names.h"

#include <array>
#include <cstddef>

namespace talc::common {
namespace {

// Looks a value up in a dense table whose index is the value; an empty entry
// marks a number that has no name.
template <std::size_t N>
std::string lookup(const std::array<std::string_view, N>& table, std::size_t v) {
  if (v >= N) return {};
  return std::string(table[v]);
}

constexpr std::array<std::string_view, 5> kN2FeMsgType = {
    "N2FeMsgTypeSetupInd", "N2FeMsgTypeCloseReq", "N2FeMsgTypeCloseInd", "N2FeMsgTypeDataReq", "N2FeMsgTypeDataInd",
};

constexpr std::array<std::string_view, 23> kN2CtxtMsgType = {
    "N2CtxtMsgTypeInitialUE",         "N2CtxtMsgTypeUpdUeCtxtID",
    "N2CtxtMsgTypeDlNasTx",           "N2CtxtMsgTypeUlNasTx",
    "N2CtxtMsgTypeInitCtxtSetupReq",  "N2CtxtMsgTypeInitCtxtSetupRsp",
    "N2CtxtMsgTypeInitCtxtSetupFail", "N2CtxtMsgTypeUeCtxtRelReq",
    "N2CtxtMsgTypeUeCtxtRelCmd",      "N2CtxtMsgTypeUeCtxtRelCmp",
    "N2CtxtMsgTypePduResSetupReq",    "N2CtxtMsgTypePduResSetupRsp",
    "N2CtxtMsgTypePduResRelReq",      "N2CtxtMsgTypePduResRelRsp",
    "N2CtxtMsgTypeUeCtxtResetReq",    "N2CtxtMsgTypePduResModSetupReq",
    "N2CtxtMsgTypePduResModSetupRsp", "N2CtxtMsgTypeServiceReq",
    "N2CtxtMsgTypeServiceReqAccept",  "N2CtxtMsgTypeServiceReqReject",
    "N2CtxtMsgTypeLocReportingCtrl",  "N2CtxtMsgTypeLocReportingFailInd",
    "N2CtxtMsgTypeLocReport",
};

constexpr std::array<std::string_view, 4> kAmfCommMsgType = {
    "AmfCommMsgTypeN1N2Req",
    "AmfCommMsgTypeSmfStatusNotify",
    "TalcAmfCommMsgTypeReleaseUEContext",
    "TalcAmfCommMsgTypeUecmDeregNotify",
};

constexpr std::array<std::string_view, 8> kSeafMsgType = {
    "SeafMsgTypeAuthReq",   "SeafMsgTypeAuthRsp",   "SeafMsgType5gAkaReq",  "SeafMsgType5gAkaRsp",
    "SeafMsgTypeEapAkaReq", "SeafMsgTypeEapAkaRsp", "SeafMsgTypeEapTLSReq", "SeafMsgTypeEapTLSRsp",
};

constexpr std::array<std::string_view, 5> kCipIntMsgType = {
    "CipIntMsgTypeEncUL", "CipIntMsgTypeEncDL", "CipIntMsgTypeDecUL", "CipIntMsgTypeDECDL", "CipIntMsgTypeResetSeq",
};

constexpr std::array<std::string_view, 5> kN4FeMsgType = {
    "N4FeMsgTypeSetupReq", "N4FeMsgTypeDataReq", "N4FeMsgTypeDataInd", "N4FeMsgTypeErrorInd", "N4FeMsgTypeCloseReq",
};

constexpr std::array<std::string_view, 21> kPduSessionMsgType = {
    "InavlidMsgURI",
    "CreateSmContextReq",
    "CreateSmContextRsp",
    "CreateSmContextErrorRsp",
    "UpdateSmContextReq",
    "UpdateSmContextRsp",
    "UpdateSmContextErrorRsp",
    "ReleaseSmContextReq",
    "ReleaseSmContextRsp",
    "UdmSdmGetSmDataReq",
    "UdmSdmGetSmDataRsp",
    "UdmSdmSubscribeReq",
    "UdmSdmSubscribeRsp",
    "UdmSdmUnsubscribeReq",
    "UdmSdmUnsubscribeRsp",
    "UdmInitReleaseReq",
    "PcfInitPolicyUpdateNotify",
    "",  // 17 has no entry
    "AmfEECreateSubscriptionReq",
    "AmfEERemoveSubscriptionReq",
    "AmfEENotification",
};

constexpr std::array<std::string_view, 9> kN4CtxtMsgType = {
    "N4CtxtMsgTypeFailedToFetchContext", "N4CtxtMsgTypeCreateN4ContextReq", "N4CtxtMsgTypeCreateN4ContextRsp",
    "N4CtxtMsgTypeUpdateN4ContextReq",   "N4CtxtMsgTypeUpdateN4ContextRsp", "N4CtxtMsgTypeReleaseN4ContextReq",
    "N4CtxtMsgTypeReleaseN4ContextRsp",  "N4CtxtMsgTypeSmfInitRel",         "N4CtxtMsgTypePcfInitPduSessionMod",
};

constexpr std::array<std::string_view, 3> kAusfAuthCtxtMsgType = {
    "AusfAuthCtxtMsgTypeUeAuthPost",
    "AusfAuthCtxtMsgType5gAkaConfirmPut",
    "AusfAuthCtxtMsgTypeEapSession",
};

constexpr std::array<std::string_view, 10> kPcfFeMsgType = {
    "InavlidMsgURI",
    "SmPolicyCreate",
    "SmPolicyDelete",
    "SmPolicyUpdate",
    "SmPolicyGet",
    "",  // 5 has no entry
    "AmPolicyCreate",
    "AmPolicyDelete",
    "AmPolicyUpdate",
    "AmPolicyGet",
};

// reqTypeToString: index is the request number; 0 has no entry.
constexpr std::array<std::string_view, 56> kReqType = {
    "",
    "GenerateAuthData",
    "ConfirmAuth",
    "Get3GppRegistration",
    "Call3GppRegistration",
    "Update3GppRegistration",
    "GetNon3GppRegistration",
    "Non3GppRegistration",
    "UpdateNon3GppRegistration",
    "SmfRegistration",
    "SmfDeregistration",
    "GetAmData",
    "GetDataSets",
    "GetSmData",
    "Subscribe",
    "Unsubscribe",
    "CreateSMPolicy",
    "DeleteSMPolicy",
    "GetSMPolicy",
    "UpdateSMPolicy",
    "DeleteIndividualAMPolicyAssociation",
    "ReadIndividualAMPolicyAssociation",
    "ReportObservedEventTriggersForIndividualAMPolicyAssociation",
    "EapAuthMethod",
    "5gAkaConfirmation",
    "UeAuthentications",
    "ReleasePduSession",
    "UpdatePduSession",
    "ReleaseSmContext",
    "RetrieveSmContext",
    "UpdateSmContext",
    "PostPduSessions",
    "PostSmContexts",
    "UdmSdmNotify",
    "PcfUpdateNotify",
    "PcfUpdateNotifyTerminate",
    "AmfCommIndex",
    "AMFStatusChangeSubscribeModfy",
    "AMFStatusChangeUnSubscribe",
    "CreateUEContext",
    "EBIAssignment",
    "RegistrationStatusUpdate",
    "ReleaseUEContext",
    "UEContextTransfer",
    "N1N2MessageUnSubscribe",
    "N1N2MessageTransfer",
    "N1N2MessageSubscribe",
    "NonUeN2InfoUnSubscribe",
    "NonUeN2MessageTransfer",
    "NonUeN2InfoSubscribe",
    "AMFStatusChangeSubscribe",
    "PduSessionStatusNotify",
    "UdmUecmDeregNotify",
    "CreateEventSubscription",
    "UpdateEventSubscription",
    "DeleteEventSubscription",
};

}  // namespace

std::string S(TalcN2FeMsgType v) { return lookup(kN2FeMsgType, static_cast<std::size_t>(v)); }
std::string S(TalcN2CtxtMsgType v) { return lookup(kN2CtxtMsgType, static_cast<std::size_t>(v)); }
std::string S(TalcAmfCommMsgType v) { return lookup(kAmfCommMsgType, static_cast<std::size_t>(v)); }
std::string S(TalcSeafMsgType v) { return lookup(kSeafMsgType, static_cast<std::size_t>(v)); }
std::string S(TalcCipIntMsgType v) { return lookup(kCipIntMsgType, static_cast<std::size_t>(v)); }
std::string S(TalcN4FeMsgType v) { return lookup(kN4FeMsgType, static_cast<std::size_t>(v)); }
std::string S(TalcPduSessionMsgType v) { return lookup(kPduSessionMsgType, static_cast<std::size_t>(v)); }
std::string S(TalcN4CtxtMsgType v) { return lookup(kN4CtxtMsgType, static_cast<std::size_t>(v)); }
std::string S(TalcAusfAuthCtxtMsgType v) { return lookup(kAusfAuthCtxtMsgType, static_cast<std::size_t>(v)); }
std::string S(TalcPcfFeMsgType v) { return lookup(kPcfFeMsgType, static_cast<std::size_t>(v)); }

std::string String(ReqType v) { return lookup(kReqType, static_cast<std::size_t>(v)); }

std::optional<TalcUdmCtxtMsgType> UdmCtxtMsgTypeByName(std::string_view name) {
  if (name == "GenerateAuthData") return TalcUdmCtxtMsgType::GenerateAuthData;
  return std::nullopt;
}

std::optional<ReqType> ReqTypeByName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 1; i < kReqType.size(); ++i) {
    if (kReqType[i] == name) return static_cast<ReqType>(i);
  }
  return std::nullopt;
}

}  // namespace talc::common
