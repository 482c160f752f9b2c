#include "parsers/nas/header.h"

#include <map>

#include "common/utils/logger/log.h"
#include "parsers/nas/codec.h"

namespace nas {

namespace {

const std::map<uint8_t, std::string>& MsgTypeToStrings() {
  static const std::map<uint8_t, std::string> t = {
      {0x41, "NAS_REGISTER_REQUEST"},
      {0x42, "NAS_REGISTER_ACCEPT"},
      {0x43, "NAS_REGISTER_COMPLETE"},
      {0x44, "NAS_REGISTER_REJECT"},
      {0x45, "NAS_UEORIG_DEREGISTER_REQUEST"},
      {0x46, "NAS_UEORIG_DEREGISTER_ACCEPT"},
      {0x47, "NAS_UETERM_DEREGISTER_REQUEST"},
      {0x48, "NAS_UETERM_DEREGISTER_ACCEPT"},
      {0x56, "NAS_AUTH_REQUEST"},
      {0x57, "NAS_AUTH_RESPONSE"},
      {0x58, "NAS_AUTH_REJECT"},
      {0x59, "NAS_AUTH_FAILURE"},
      {0x5A, "NAS_AUTH_RESULT"},
      {0x5B, "NAS_IDENTITY_REQUEST"},
      {0x5C, "NAS_IDENTITY_RESPONSE"},
      {0x5D, "NAS_SECMODE_COMMAND"},
      {0x5E, "NAS_SECMODE_COMPLETE"},
      {0x5F, "NAS_SECMODE_REJECT"},
      {0x67, "NAS_ULNAS_TRANSPORT"},
      {0x68, "NAS_DLNAS_TRANSPORT"},
      {0xC1, "NAS_PDU_SESS_EST_REQ"},
      {0xC2, "NAS_PDU_SESS_EST_ACPT"},
      {0xC3, "NAS_PDU_SESS_EST_REJ"},
      {0xC5, "NAS_PDU_SESS_AUTH_CMD"},
      {0xC6, "NAS_PDU_SESS_AUTH_CMPL"},
      {0xC7, "NAS_PDU_SESS_AUTH_RES"},
      {0xC9, "NAS_PDU_SESS_MOD_REQ"},
      {0xCA, "NAS_PDU_SESS_MOD_REJ"},
      {0xCB, "NAS_PDU_SESS_MOD_CMD"},
      {0xCC, "NAS_PDU_SESS_MOD_CMPL"},
      {0xCD, "NAS_PDU_SESS_MOD_CMD_REJ"},
      {0xD1, "NAS_PDU_SESS_REL_REQ"},
      {0xD2, "NAS_PDU_SESS_REL_REJ"},
      {0xD3, "NAS_PDU_SESS_REL_CMD"},
      {0xD4, "NAS_PDU_SESS_REL_CMPL"},
      {0xD6, "NAS_5GSM_STATUS"},
  };
  return t;
}

const std::map<uint8_t, std::string>& SmCauseToStrings() {
  static const std::map<uint8_t, std::string> t = {
      {8, "SmCauseOperatordeterminedbarring"},
      {26, "SmCauseInsufficientresources"},
      {27, "SmCauseMissingorunknownDNN"},
      {28, "SmCauseUnknownPDUsessiontype"},
      {29, "SmCauseUserauthenticationorauthorizationfailed"},
      {31, "SmCauseRequestrejectedunspecified"},
      {32, "SmCauseServiceoptionnotsupported"},
      {33, "SmCauseRequestedserviceoptionnotsubscribed"},
      {34, "SmCauseServiceoptiontemporarilyoutoforder"},
      {35, "SmCausePTIalreadyinuse"},
      {36, "SmCauseRegulardeactivation"},
      {38, "SmCauseNetworkfailure"},
      {39, "SmCauseReactivationrequested"},
      {41, "SmCauseSemanticerrorintheTFToperation"},
      {42, "SmCauseSyntacticalerrorintheTFToperation"},
      {43, "SmCauseInvalidPDUsessionidentity"},
      {44, "SmCauseSemanticerrorsinpacketfilter"},
      {45, "SmCauseSyntacticalerrorinpacketfilter"},
      {46, "SmCauseOutofLADNservicearea"},
      {47, "SmCausePTImismatch"},
      {50, "SmCausePDUsessiontypeIPv4onlyallowed"},
      {51, "SmCausePDUsessiontypeIPv6onlyallowed"},
      {54, "SmCausePDUsessiondoesnotexist"},
      {67, "SmCauseInsufficientresourcesforspecificsliceandDNN"},
      {68, "SmCauseNotsupportedSSCmode"},
      {69, "SmCauseInsufficientresourcesforspecificslice"},
      {70, "SmCauseMissingorunknownDNNinaslice"},
      {81, "SmCauseInvalidPTIvalue"},
      {82, "SmCauseMaximumdatarateperUEforuserplaneintegrityprotectionistoolow"},
      {83, "SmCauseSemanticerrorintheQoSoperation"},
      {84, "SmCauseSyntacticalerrorintheQoSoperation"},
      {85, "SmCauseInvalidmappedEPSbeareridentity"},
      {95, "SmCauseSemanticallyincorrectmessage"},
      {96, "SmCauseInvalidmandatoryinformation"},
      {97, "SmCauseMessagetypenonexistentornotimplemented"},
      {98, "SmCauseMessagetypenotcompatiblewiththeprotocolstate"},
      {99, "SmCauseInformationelementnonexistentornotimplemented"},
      {100, "SmCauseConditionalIEerror"},
      {101, "SmCauseMessagenotcompatiblewiththeprotocolstate"},
      {111, "SmCauseProtocolerrorunspecified"},
  };
  return t;
}

std::string Lookup(const std::map<uint8_t, std::string>& t, uint8_t v) {
  auto it = t.find(v);
  return it == t.end() ? std::string() : it->second;
}

std::string AlgoName(const char* prefix, uint8_t v) {
  if (v <= 7) return fmt::format("{}{}", prefix, v);
  if (v == 255) return "None";
  return "";
}

}  // namespace

std::string S(MsgType v) { return Lookup(MsgTypeToStrings(), v); }
std::string S(SmCause v) { return Lookup(SmCauseToStrings(), v); }
std::string S(RegType v) {
  static const char* const kNames[] = {"UnKnown", "InitialRegistration", "MobilityRegistration", "PeriodicRegistration",
                                       "EmergencyRegistration"};
  return v < 5 ? kNames[v] : "";
}
std::string S(Nas5GIntAlgo v) { return AlgoName("5G-IA", v); }
std::string S(Nas5GEncAlgo v) { return AlgoName("5G-EA", v); }

base::Result<size_t> Header::Encode(std::span<uint8_t> buf) const {
  NAS_TRACE_ENTER("Header", "Encode");
  Writer w(buf);
  if (auto s = w.Put(ExtProtoDesc); !s) return base::Fail(s.error());
  if (auto s = w.Put(SecHdrType); !s) return base::Fail(s.error());
  if (ExtProtoDesc == kEpd5GSM) {
    if (auto s = w.Put(Pti); !s) return base::Fail(s.error());
  }
  if (auto s = w.Put(MsgType); !s) return base::Fail(s.error());
  return w.Size();
}

base::Result<size_t> Header::Decode(std::span<const uint8_t> data) {
  NAS_TRACE_ENTER("Header", "Decode");
  if (data.size() < 3) {
    logger::Error("Header:Decode failed. Length");
    return TooShort();
  }
  ExtProtoDesc = data[0];
  if (ExtProtoDesc == kEpd5GSM) {
    if (data.size() < 4) {
      logger::Error("Header:Decode failed. Length");
      return TooShort();
    }
    // The PDU session identity and the PTI are whole octets in 5GSM
    // (network-assigned PTIs are 128..254).
    SecHdrType = data[1];
    Pti = data[2];
    MsgType = nas::MsgType(data[3]);
    return 4;
  }
  SecHdrType = data[1] & 0x0F;  // the upper half-octet is spare
  MsgType = nas::MsgType(data[2]);
  return 3;
}

}  // namespace nas
