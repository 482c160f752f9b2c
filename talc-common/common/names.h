// Names of the message and request kinds of the core-network functions and of
// the NAS ciphering and integrity operations. Each kind is a small number type
// with a fixed table from number to name; a number without an entry has the
// empty name. The tables are constant data, so reading them needs no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talc::common {

// N2 front-end messages.
enum class TalcN2FeMsgType : uint8_t {
  N2FeMsgTypeSetupInd = 0,
  N2FeMsgTypeCloseReq,
  N2FeMsgTypeCloseInd,
  N2FeMsgTypeDataReq,
  N2FeMsgTypeDataInd,
};

// N2 UE-context messages.
enum class TalcN2CtxtMsgType : uint8_t {
  N2CtxtMsgTypeInitialUE = 0,
  N2CtxtMsgTypeUpdUeCtxtID,
  N2CtxtMsgTypeDlNasTx,
  N2CtxtMsgTypeUlNasTx,
  N2CtxtMsgTypeInitCtxtSetupReq,
  N2CtxtMsgTypeInitCtxtSetupRsp,
  N2CtxtMsgTypeInitCtxtSetupFail,
  N2CtxtMsgTypeUeCtxtRelReq,
  N2CtxtMsgTypeUeCtxtRelCmd,
  N2CtxtMsgTypeUeCtxtRelCmp,
  N2CtxtMsgTypePduResSetupReq,
  N2CtxtMsgTypePduResSetupRsp,
  N2CtxtMsgTypePduResRelReq,
  N2CtxtMsgTypePduResRelRsp,
  N2CtxtMsgTypeUeCtxtResetReq,
  N2CtxtMsgTypePduResModSetupReq,
  N2CtxtMsgTypePduResModSetupRsp,
  N2CtxtMsgTypeServiceReq,
  N2CtxtMsgTypeServiceReqAccept,
  N2CtxtMsgTypeServiceReqReject,
  N2CtxtMsgTypeLocReportingCtrl,
  N2CtxtMsgTypeLocReportingFailInd,
  N2CtxtMsgTypeLocReport,
};

// AMF communication messages.
enum class TalcAmfCommMsgType : uint8_t {
  AmfCommMsgTypeN1N2Req = 0,
  AmfCommMsgTypeSmfStatusNotify,
  TalcAmfCommMsgTypeReleaseUEContext,
  TalcAmfCommMsgTypeUecmDeregNotify,
};

// SEAF messages.
enum class TalcSeafMsgType : uint8_t {
  SeafMsgTypeAuthReq = 0,
  SeafMsgTypeAuthRsp,
  SeafMsgType5gAkaReq,
  SeafMsgType5gAkaRsp,
  SeafMsgTypeEapAkaReq,
  SeafMsgTypeEapAkaRsp,
  SeafMsgTypeEapTLSReq,
  SeafMsgTypeEapTLSRsp,
};

// The NAS ciphering and integrity operations (protect and unprotect of one
// PDU in either direction).
enum class TalcCipIntMsgType : uint8_t {
  CipIntMsgTypeEncUL = 0,
  CipIntMsgTypeEncDL,
  CipIntMsgTypeDecUL,
  CipIntMsgTypeDECDL,
  CipIntMsgTypeResetSeq,
};

// N4 front-end messages.
enum class TalcN4FeMsgType : uint8_t {
  N4FeMsgTypeSetupReq = 0,
  N4FeMsgTypeDataReq,
  N4FeMsgTypeDataInd,
  N4FeMsgTypeErrorInd,
  N4FeMsgTypeCloseReq,
};

// PDU session messages (17 is unused).
enum class TalcPduSessionMsgType : uint8_t {
  InavlidMsgURI = 0,
  CreateSmContextReq,
  CreateSmContextRsp,
  CreateSmContextErrorRsp,
  UpdateSmContextReq,
  UpdateSmContextRsp,
  UpdateSmContextErrorRsp,
  ReleaseSmContextReq,
  ReleaseSmContextRsp,
  UdmSdmGetSmDataReq,
  UdmSdmGetSmDataRsp,
  UdmSdmSubscribeReq,
  UdmSdmSubscribeRsp,
  UdmSdmUnsubscribeReq,
  UdmSdmUnsubscribeRsp,
  UdmInitReleaseReq,
  PcfInitPolicyUpdateNotify,
  AmfEECreateSubscriptionReq = 18,
  AmfEERemoveSubscriptionReq,
  AmfEENotification,
};

// N4 context messages.
enum class TalcN4CtxtMsgType : uint8_t {
  N4CtxtMsgTypeFailedToFetchContext = 0,
  N4CtxtMsgTypeCreateN4ContextReq,
  N4CtxtMsgTypeCreateN4ContextRsp,
  N4CtxtMsgTypeUpdateN4ContextReq,
  N4CtxtMsgTypeUpdateN4ContextRsp,
  N4CtxtMsgTypeReleaseN4ContextReq,
  N4CtxtMsgTypeReleaseN4ContextRsp,
  N4CtxtMsgTypeSmfInitRel,
  N4CtxtMsgTypePcfInitPduSessionMod,
};

// AUSF authentication-context messages.
enum class TalcAusfAuthCtxtMsgType : uint8_t {
  AusfAuthCtxtMsgTypeUeAuthPost = 0,
  AusfAuthCtxtMsgType5gAkaConfirmPut,
  AusfAuthCtxtMsgTypeEapSession,
};

// PCF front-end messages (5 is unused).
enum class TalcPcfFeMsgType : uint8_t {
  InavlidMsgURI = 0,
  SmPolicyCreate,
  SmPolicyDelete,
  SmPolicyUpdate,
  SmPolicyGet,
  AmPolicyCreate = 6,
  AmPolicyDelete,
  AmPolicyUpdate,
  AmPolicyGet,
};

// UDM context messages; their table runs from name to number.
enum class TalcUdmCtxtMsgType : uint8_t {
  GenerateAuthData = 0,
};

// Requests of the network functions, numbered from 1.
enum class ReqType : uint16_t {
  GenerateAuthData = 1,
  ConfirmAuth,
  Get3GppRegistration,
  Call3GppRegistration,
  Update3GppRegistration,
  GetNon3GppRegistration,
  Non3GppRegistration,
  UpdateNon3GppRegistration,
  SmfRegistration,
  SmfDeregistration,
  GetAmData,
  GetDataSets,
  GetSmData,
  Subscribe,
  Unsubscribe,
  CreateSMPolicy,
  DeleteSMPolicy,
  GetSMPolicy,
  UpdateSMPolicy,
  DeleteIndividualAMPolicyAssociation,
  ReadIndividualAMPolicyAssociation,
  ReportObservedEventTriggersForIndividualAMPolicyAssociation,
  EapAuthMethod,
  FiveGAkaConfirmation,  // named "5gAkaConfirmation"
  UeAuthentications,
  ReleasePduSession,
  UpdatePduSession,
  ReleaseSmContext,
  RetrieveSmContext,
  UpdateSmContext,
  PostPduSessions,
  PostSmContexts,
  UdmSdmNotify,
  PcfUpdateNotify,
  PcfUpdateNotifyTerminate,
  AmfCommIndex,
  AMFStatusChangeSubscribeModfy,
  AMFStatusChangeUnSubscribe,
  CreateUEContext,
  EBIAssignment,
  RegistrationStatusUpdate,
  ReleaseUEContext,
  UEContextTransfer,
  N1N2MessageUnSubscribe,
  N1N2MessageTransfer,
  N1N2MessageSubscribe,
  NonUeN2InfoUnSubscribe,
  NonUeN2MessageTransfer,
  NonUeN2InfoSubscribe,
  AMFStatusChangeSubscribe,
  PduSessionStatusNotify,
  UdmUecmDeregNotify,
  CreateEventSubscription,
  UpdateEventSubscription,
  DeleteEventSubscription,
};

// The name of a value; empty when the table has no entry for it.
std::string S(TalcN2FeMsgType v);
std::string S(TalcN2CtxtMsgType v);
std::string S(TalcAmfCommMsgType v);
std::string S(TalcSeafMsgType v);
std::string S(TalcCipIntMsgType v);
std::string S(TalcN4FeMsgType v);
std::string S(TalcPduSessionMsgType v);
std::string S(TalcN4CtxtMsgType v);
std::string S(TalcAusfAuthCtxtMsgType v);
std::string S(TalcPcfFeMsgType v);

// The same names as S for the kinds that also offer String.
inline std::string String(TalcCipIntMsgType v) { return S(v); }
inline std::string String(TalcAusfAuthCtxtMsgType v) { return S(v); }
std::string String(ReqType v);

// The name-to-number tables.
std::optional<TalcUdmCtxtMsgType> UdmCtxtMsgTypeByName(std::string_view name);
std::optional<ReqType> ReqTypeByName(std::string_view name);

}  // namespace talc::common
