/*
 * Checks generated protobuf types against a schema written out by hand, then checks what those
 * types do on the wire, in text and in JSON. Two tables hold the schema. The broad tests walk the
 * message table, create each type by name through protobuf's registry, fill it by reflection and
 * compare the outcome with the protoc program and the JSON printer. The remaining tests use named
 * messages with bytes worked out by hand. The tables must follow declaration order, and the
 * comparisons with protoc need that program and the schema directory given by TALEDGE_PROTO_DIR.
 */
#include "tale-common/app-proto/taledge/taledgeproto.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "talc-common/app-proto/cipint/cipint.pb.h"
#include "talmw/msgrouter/msgrouter.pb.h"

namespace taledgeproto {
namespace {

namespace pb = google::protobuf;

// One field of a message. Rows are compared with the descriptor by position, so they follow the
// field order in the schema, and the number is checked separately.
struct FieldRow {
  int number;
  // The name exactly as the schema spells it, capitals and odd spellings included. It is also the
  // key expected in JSON.
  const char* name;
  const char* type;  // "uint32", "AMBR", "list of CreatePdr", ...
};
// One message of the schema. Within one file, the n-th row must be the n-th message declared
// there, because the schema test compares that count with the descriptor's index.
struct MessageRow {
  // The bare file name, which has to equal an entry of kFiles. A row with a different name would
  // be skipped by the loop that checks the descriptors.
  const char* file;
  const char* name;
  std::vector<FieldRow> fields;
};
struct EnumValueRow {
  const char* name;
  int number;
};
// One enum, placed by file and declaration order in the same way as MessageRow. Values are
// compared by position too, so a reordered value fails even if its number is right.
struct EnumRow {
  const char* file;
  const char* name;
  std::vector<EnumValueRow> values;
};

// The edge protocol's schema as written by hand: every message of each file in
// its declaration order with its fields (number, name, type; "list of" marks a
// repeated field), then every enum with its values. The test compares it with
// the generated descriptors column by column.
// clang-format off
const MessageRow kMessages[] = {
    // common.proto: identities and access-network parameters.
    {"common.proto", "Guami", {{1, "PlmnID", "string"}, {2, "AmfRegID", "uint32"}, {3, "AmfSetIDPtr", "uint32"}}},
    {"common.proto", "SNssaiType", {{1, "SST", "uint32"}, {2, "SD", "uint32"}}},
    {"common.proto", "UserLocN3Iwf", {{1, "IPAddress", "string"}, {2, "Port", "uint32"}}},
    {"common.proto", "ANParams", {{1, "estcase", "EstablishmentCause"}, {2, "SNssai", "SNssaiType"},
                                  {3, "SelectedPlmnID", "string"}, {4, "Guami", "Guami"}}},
    {"common.proto", "CauseType", {{1, "causecat", "uint32"}, {2, "causeVal", "uint32"}}},
    {"common.proto", "FTeid", {{1, "teID", "uint32"}, {2, "ipv4Addr", "string"}}},
    // QoS parameters.
    {"common.proto", "Dynamic5Qi", {{1, "priorityLevel", "uint32"}, {2, "packetDelayBudget", "uint32"},
                                    {3, "packetErrorRate", "uint32"}, {4, "delayCritical", "uint32"},
                                    {5, "averagingWindow", "uint32"}, {6, "maxDataBurstVolume", "uint32"}}},
    {"common.proto", "NonDynamic5Qi", {{1, "fiveqi", "uint32"}, {2, "priorityLevel", "uint32"},
                                       {3, "averagingWindow", "uint32"}, {4, "maxDataBurstVolume", "uint32"}}},
    {"common.proto", "AMBR", {{1, "ul", "uint64"}, {2, "dl", "uint64"}}},
    {"common.proto", "GbrQosFlowInfo", {{1, "mbrDl", "uint64"}, {2, "mbrUl", "uint64"}, {3, "gbrDl", "uint64"},
                                        {4, "gbrUl", "uint64"}}},
    {"common.proto", "ArpQos", {{1, "prioLevel", "uint32"}, {2, "premCap", "uint32"}, {3, "premVul", "uint32"}}},
    {"common.proto", "FlowLevelQosParam", {{1, "dyn5Qi", "Dynamic5Qi"}, {2, "ndyn5Qi", "NonDynamic5Qi"},
                                           {3, "arp", "ArpQos"}}},
    {"common.proto", "QoSFlowSetupReqItem", {{1, "qfi", "uint32"}, {2, "flowParam", "FlowLevelQosParam"}}},
    {"common.proto", "AssQosFlowItem", {{1, "id", "bytes"}}},
    {"common.proto", "QoSFlowPerTnl", {{1, "tnl", "FTeid"}, {2, "assQosFlowItem", "list of AssQosFlowItem"}}},
    // PDU session resource items.
    {"common.proto", "PduSessRspTfer", {{1, "qosFlowPerTnlItem", "list of QoSFlowPerTnl"}}},
    {"common.proto", "PduSessReqTfer", {{1, "ambr", "AMBR"}, {2, "upfTeid", "FTeid"},
                                        {3, "pduSessType", "PduSessType"},
                                        {4, "qosFlowItem", "list of QoSFlowSetupReqItem"}}},
    {"common.proto", "PduSetupReqItem", {{1, "pduSessId", "uint32"}, {2, "pduSessNasPdu", "bytes"},
                                         {3, "sNssai", "SNssaiType"}, {4, "ambr", "AMBR"}, {5, "upfTeid", "FTeid"},
                                         {6, "pduSessType", "PduSessType"},
                                         {7, "qosFlowItem", "list of QoSFlowSetupReqItem"}}},
    {"common.proto", "PduSetupSuccItem", {{1, "pduSessId", "uint32"}, {2, "anFTeId", "FTeid"}, {3, "qfi", "uint32"}}},
    {"common.proto", "PduSetupFailItem", {{1, "pduSessId", "uint32"}, {2, "cause", "CauseType"}}},
    {"common.proto", "PduRelCmdItem", {{1, "pduSessId", "uint32"}, {2, "cause", "CauseType"}}},
    {"common.proto", "PduRelRespItem", {{1, "pduSessId", "uint32"}}},
    // common.proto: packet detection, forwarding and QoS enforcement rules.
    {"common.proto", "OuterHdrCreation", {{1, "ohc", "OuterHdrDescription"}, {2, "fTeid", "N4FTeid"}}},
    {"common.proto", "N4FTeid", {{1, "flag", "uint32"}, {2, "teid", "uint32"}, {3, "ip", "string"}}},
    {"common.proto", "SdfFilter", {{1, "srcIpStart", "string"}, {2, "srcIpEnd", "string"},
                                   {3, "dstIpStart", "string"}, {4, "dstIpEnd", "string"},
                                   {5, "srcPortStart", "uint32"}, {6, "srcPortEnd", "uint32"},
                                   {7, "dstPortStart", "uint32"}, {8, "dstPortEnd", "uint32"},
                                   {9, "direction", "uint32"}, {10, "protocol", "uint32"},
                                   {11, "secParamIndex", "uint32"}, {12, "flwoLable", "uint32"},
                                   {13, "sdfID", "uint32"}}},
    {"common.proto", "PDI", {{1, "srcIntf", "SrcDstIntf"}, {2, "ueIp", "string"}, {3, "fTeid", "N4FTeid"},
                             {4, "applId", "string"}, {5, "sdfFilter", "list of SdfFilter"}}},
    {"common.proto", "CreatePdr", {{1, "pdrId", "uint32"}, {2, "farId", "uint32"}, {3, "barId", "uint32"},
                                   {4, "qerId", "uint32"}, {5, "precedence", "uint32"}, {6, "pdi", "PDI"},
                                   {7, "ohr", "OuterHdrDescription"},
                                   {8, "activatePredefinedRules", "list of string"}}},
    {"common.proto", "RemovePdr", {{1, "id", "uint32"}}},
    {"common.proto", "RspCreatePdr", {{1, "padrId", "uint32"}, {2, "localFteid", "N4FTeid"}}},
    {"common.proto", "ForwardingParams", {{1, "dstIntf", "SrcDstIntf"}, {2, "ohc", "OuterHdrCreation"}}},
    {"common.proto", "TransportLevelMarking", {{1, "tos", "uint32"}}},
    {"common.proto", "CreateFar", {{1, "farId", "uint32"}, {2, "fwdAction", "uint32"},
                                   {3, "fwdParams", "ForwardingParams"}, {4, "transMark", "TransportLevelMarking"}}},
    {"common.proto", "UpdatePdr", {{1, "pdrId", "uint32"}, {2, "farId", "uint32"}, {3, "barId", "uint32"},
                                   {4, "qerId", "uint32"}, {5, "precedence", "uint32"}, {6, "pdi", "PDI"},
                                   {7, "ohr", "OuterHdrDescription"},
                                   {8, "activatePredefinedRules", "list of string"},
                                   {9, "deactivatePredefinedRules", "list of string"}}},
    {"common.proto", "UpdateFar", {{1, "farId", "uint32"}, {2, "action", "uint32"},
                                   {3, "fwdParams", "ForwardingParams"}, {4, "transMark", "TransportLevelMarking"}}},
    {"common.proto", "RemoveFar", {{1, "id", "uint32"}}},
    {"common.proto", "GateStatus", {{1, "staus", "uint32"}}},
    {"common.proto", "CreateQer", {{1, "qerId", "uint32"}, {2, "corelId", "uint32"}, {3, "gateStatus", "GateStatus"},
                                   {4, "mbr", "AMBR"}, {5, "gbr", "AMBR"}, {6, "pr", "AMBR"}, {7, "qfi", "uint32"},
                                   {8, "rqi", "uint32"}}},
    {"common.proto", "RemoveQer", {{1, "id", "uint32"}}},

    // n2ctxt.proto
    {"n2ctxt.proto", "InitialUEMsgParams", {{1, "anParams", "ANParams"}, {2, "userLoc", "UserLocN3Iwf"}}},
    {"n2ctxt.proto", "InitialContextSetupParams", {{1, "guami", "Guami"}, {2, "allowedNssai", "SNssaiType"},
                                                   {3, "securityKey", "string"}}},
    {"n2ctxt.proto", "ReleaseParams", {{1, "cause", "CauseType"}}},
    {"n2ctxt.proto", "PduSessResSetupReqParams", {{1, "setupReqItem", "list of PduSetupReqItem"}}},
    {"n2ctxt.proto", "PduSessResSetupResParams", {{1, "setupResItem", "list of PduSetupSuccItem"},
                                                  {2, "setupFailItem", "list of PduSetupFailItem"}}},
    {"n2ctxt.proto", "PduSessResRelCmdParams", {{1, "RelCmdItem", "list of PduRelCmdItem"}}},
    {"n2ctxt.proto", "PduSessResRelRespParams", {{1, "RelRespItem", "list of PduRelRespItem"}}},

    // n3iwf-sess.proto
    {"n3iwf-sess.proto", "NasMsgReqParams", {{1, "anParams", "ANParams"}, {2, "userId", "string"}}},
    {"n3iwf-sess.proto", "NasMsgRspParams", {{1, "anParams", "ANParams"}}},
    {"n3iwf-sess.proto", "SetKeyReqParams", {{1, "kn3iwf", "string"}}},
    {"n3iwf-sess.proto", "SetKeyRspParams", {{1, "ueIpAddr", "string"}, {2, "status", "uint32"}}},
    {"n3iwf-sess.proto", "CreateChildSAReq", {{1, "pduSessId", "uint32"}, {2, "qosFlowItem", "QoSFlowSetupReqItem"},
                                              {3, "isDefaultChildSA", "bool"}}},
    {"n3iwf-sess.proto", "CreateChildSARsp", {{1, "status", "uint32"}, {2, "childID", "uint32"}}},
    {"n3iwf-sess.proto", "DeleteChildSAReq", {{1, "ikeSaId", "uint64"}}},
    {"n3iwf-sess.proto", "DeleteChildSARsp", {{1, "returnCode", "ReturnValue"}}},
    {"n3iwf-sess.proto", "DeleteIKESAReq", {{1, "ikeSaId", "uint64"}}},
    {"n3iwf-sess.proto", "DeleteIKESARsp", {{1, "returnCode", "ReturnValue"}}},
    {"n3iwf-sess.proto", "CleanupRegContextReq", {{1, "sessCntxt", "uint64"}}},
    {"n3iwf-sess.proto", "CleanupRegContextRsp", {{1, "status", "uint32"}}},

    // rm.proto
    {"rm.proto", "CreateUpfSessionReq", {{1, "pdnType", "PduSessType"}, {2, "ueIp", "string"}}},
    {"rm.proto", "CreateUpfSessionRsp", {{1, "retVal", "UpfCreateSessErrCode"}}},
    {"rm.proto", "CreateMemIfInterface", {{1, "name", "string"}, {2, "role", "int32"}, {3, "mode", "int32"},
                                          {4, "id", "int32"}, {5, "hwaddr", "string"}, {6, "ipaddr", "string"},
                                          {7, "mask", "int32"}}},
    {"rm.proto", "NasBufferTransfer", {{1, "rmCtxtId", "uint64"}, {2, "neiwfSessId", "uint64"}, {3, "srcIp", "string"},
                                       {4, "dstIp", "string"}, {5, "srcPort", "uint32"}, {6, "dstPort", "uint32"},
                                       {7, "userId", "string"}, {8, "buf", "bytes"}}},
    {"rm.proto", "NasBufferTransferRsp", {{1, "rmCtxtId", "uint64"}, {2, "n3iwfSessId", "uint64"},
                                          {3, "srcIp", "string"}, {4, "dstIp", "string"}, {5, "srcPort", "uint32"},
                                          {6, "dstPort", "uint32"}, {7, "retVal", "int32"}}},
    {"rm.proto", "N3iwfCreatePduItem", {{1, "pduSessId", "uint32"}, {2, "ambr", "AMBR"}, {3, "upfTeid", "FTeid"},
                                        {4, "pduSessType", "PduSessType"},
                                        {5, "qosFlowItem", "list of QoSFlowSetupReqItem"}}},
    {"rm.proto", "N3iwfCreatePduRspItem", {{1, "pduSessId", "uint32"}, {2, "sessionIndex", "uint64"},
                                           {3, "qosFlowPerTnlItem", "list of QoSFlowPerTnl"}}},
    {"rm.proto", "N3iwfCreatePduReq", {{1, "rmCtxtId", "uint64"}, {2, "n3iwfSessId", "uint64"},
                                       {3, "userId", "string"}, {4, "ueIpAddr", "string"},
                                       {5, "createPduItem", "list of N3iwfCreatePduItem"}}},
    {"rm.proto", "N3iwfCreatePduRsp", {{1, "rmCtxtId", "uint64"}, {2, "n3iwfSessId", "uint64"},
                                       {3, "createPduRspItem", "list of N3iwfCreatePduRspItem"}}},
    {"rm.proto", "N3iwfDeletePduItem", {{1, "pduSessId", "uint32"}, {2, "sessionIndex", "uint64"}}},
    {"rm.proto", "N3iwfDeletePduRspItem", {{1, "pduSessId", "uint32"}, {2, "sessionIndex", "uint64"}}},
    {"rm.proto", "N3iwfDeletePduReq", {{1, "rmCtxtId", "uint64"}, {2, "n3iwfSessId", "uint64"},
                                       {3, "deletePduItem", "list of N3iwfDeletePduItem"}}},
    {"rm.proto", "N3iwfDeletePduRsp", {{1, "rmCtxtId", "uint64"}, {2, "n3iwfSessId", "uint64"},
                                       {3, "deletePduRspItem", "list of N3iwfDeletePduRspItem"},
                                       {4, "ulByteCount", "uint64"}, {5, "dlByteCount", "uint64"},
                                       {6, "ulPacketCount", "uint64"}, {7, "dlPacketCount", "uint64"}}},
    {"rm.proto", "UpfCreateSessionReq", {{1, "pdr", "list of CreatePdr"}, {2, "far", "list of CreateFar"},
                                         {3, "qer", "list of CreateQer"}, {4, "userId", "string"}}},
    {"rm.proto", "UpfCreateSessionRsp", {{1, "retVal", "int32"}, {2, "sessionIndex", "uint64"},
                                         {3, "pdr", "list of RspCreatePdr"}}},
    {"rm.proto", "UpfModifySessionReq", {{1, "sessionIndex", "uint64"}, {2, "createPdr", "list of CreatePdr"},
                                         {3, "createFar", "list of CreateFar"}, {4, "createQer", "list of CreateQer"},
                                         {5, "updatePdr", "list of UpdatePdr"}, {6, "updateFar", "list of UpdateFar"},
                                         {7, "updateQer", "list of CreateQer"}, {8, "removePdr", "list of RemovePdr"},
                                         {9, "removeFar", "list of RemoveFar"}, {10, "removeQer", "list of RemoveQer"},
                                         {11, "userId", "string"}}},
    {"rm.proto", "UpfModifySessionRsp", {{1, "retVal", "int32"}, {2, "sessionIndex", "uint64"},
                                         {3, "pdr", "list of RspCreatePdr"}}},
    {"rm.proto", "UpfDeleteSessionReq", {{1, "sessionIndex", "uint64"}, {2, "userId", "string"}}},
    {"rm.proto", "UpfDeleteSessionRsp", {{1, "retVal", "int32"}, {2, "sessionIndex", "uint64"},
                                         {3, "ulByteCount", "uint64"}, {4, "dlByteCount", "uint64"},
                                         {5, "ulPacketCount", "uint64"}, {6, "dlPacketCount", "uint64"},
                                         {7, "sessionDuration", "string"}}},
    {"rm.proto", "NwInitDereg", {{1, "sessionIndex", "uint64"}, {2, "reason", "uint32"}}},
    {"rm.proto", "ErrorInd", {{1, "sessionIndex", "uint64"}, {2, "teid", "uint32"}, {3, "ip", "string"}}},
    {"rm.proto", "UeTcpEvent", {{1, "sessionIndex", "uint64"}, {2, "eventType", "uint32"}, {3, "srcAddr", "string"},
                                {4, "destAddr", "string"}, {5, "srcport", "uint32"}, {6, "destport", "uint32"}}},
};

// Numbers may have gaps: EstablishmentCause has no 2, 5, 6 or 7 and OuterHdrDescription no 5, and
// the enum tests rely on these gaps. FwdAction is not the type of any field in the table above, as
// the action fields are plain uint32.
const EnumRow kEnums[] = {
    {"common.proto", "ReturnValue", {{"Success", 0}, {"Failure", 1}}},
    {"common.proto", "FwdAction", {{"FWDACTIONUNKNOWN", 0}, {"FWDACTIONDROP", 1}, {"FWDACTIONFWD", 2},
                                   {"FWDACTIONBUFF", 4}, {"FWDACTIONNOCP", 8}, {"FWDACTIONDUPL", 16}}},
    {"common.proto", "PduSessType", {{"UNKNOWN", 0}, {"IPV4", 1}, {"IPV6", 2}, {"IPV4V6", 3}}},
    {"common.proto", "EstablishmentCause", {{"emergency", 0}, {"highPriorityAccess", 1}, {"moSignalling", 3},
                                            {"modata", 4}, {"mpsPriorityAccess", 8}, {"mcsPriorityAccess", 9}}},
    {"common.proto", "OuterHdrDescription", {{"GTPU_UDP_IPV4", 0}, {"GTPU_UDP_IPV6", 1}, {"UDP_IPV4", 2},
                                             {"UDP_IPV6", 3}, {"IPv4", 4}, {"IPv6", 6}}},
    {"common.proto", "SrcDstIntf", {{"ACCESS", 0}, {"CORE", 1}, {"SGI", 2}, {"CP_FUNC", 3}, {"LI_FUNC", 4}}},
    {"rm.proto", "UpfCreateSessErrCode", {{"SUCCESS", 0}, {"FAILURE", 1}}},
};
// clang-format on

const char* const kFiles[] = {"common.proto", "n2ctxt.proto", "n3iwf-sess.proto", "rm.proto"};

// The registry of the schemas linked into the program, filled by their generated code. Protobuf
// owns it and the descriptors it returns, so nothing obtained from it is freed here.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

// Looks for a bare type name, without package or "list of ", in kEnums. Scalar and message names
// give false, which is how the schema test decides that a field has to be an enum.
bool IsEnumName(const std::string& name) {
  for (const auto& e : kEnums) {
    if (name == e.name) return true;
  }
  return false;
}

// A field's type as the table writes it: "list of " for a repeated field, then
// the message or enum name or the scalar type.
std::string TypeText(const pb::FieldDescriptor* f) {
  // message_type() and enum_type() are null for fields of another kind, so the chain ends at the
  // scalar's own name, such as "uint32". name() leaves out the package, as the table does.
  std::string base = f->message_type() ? f->message_type()->name()
                     : f->enum_type()  ? f->enum_type()->name()
                                       : f->type_name();
  // For example, the repeated field pdr of UpfCreateSessionReq gives "list of CreatePdr", and its
  // userId gives "string".
  return (f->is_repeated() ? "list of " : "") + base;
}

// Runs protoc on the four schema files with the given mode ("--decode=..." or
// "--encode=...") and input; returns its output.
std::string Protoc(const std::string& mode, const std::string& input) {
  // The input goes to protoc's standard input: message bytes for decoding, text for encoding.
  // Passing the four files together lets one helper serve a message from whichever of them
  // declares it. The run is limited to 60 seconds.
  auto res = platform::Run(
      "protoc", {"-I", TALEDGE_PROTO_DIR, mode, "common.proto", "n2ctxt.proto", "n3iwf-sess.proto", "rm.proto"},
      {.timeout = std::chrono::milliseconds(60000), .stdin_data = input});
  // If the process could not be run, the failure is recorded and an empty string is returned, so
  // the caller goes on to its own comparison instead of reading a result that is not there.
  EXPECT_TRUE(res.has_value());
  if (!res) return {};
  // A non-zero exit is recorded along with protoc's error output. The function still returns what
  // was printed, so the caller's comparison shows that as well.
  EXPECT_EQ(res->exit_code, 0) << mode << ": " << res->err;
  return res->out;
}

// The field numbers of an encoding, in the order written.
std::vector<int> WireNumbers(const std::string& bytes) {
  // An UnknownFieldSet parses without any schema, so it shows what is really on the wire. It holds
  // one entry per occurrence, so a list of two messages gives its number twice, and nested fields
  // stay inside their parent's octets.
  pb::UnknownFieldSet u;
  EXPECT_TRUE(u.ParseFromString(bytes));
  std::vector<int> out;
  for (int i = 0; i < u.field_count(); ++i) out.push_back(u.field(i).number());
  return out;
}

// The octets of field `number` (the first one) of an encoding.
std::string WireBytes(const std::string& bytes, int number) {
  pb::UnknownFieldSet u;
  EXPECT_TRUE(u.ParseFromString(bytes));
  for (int i = 0; i < u.field_count(); ++i) {
    // The type is tested along with the number because length_delimited() may be called only on an
    // entry of that kind. For a nested message the result is its own encoding, without the tag and
    // length in front.
    if (u.field(i).number() == number && u.field(i).type() == pb::UnknownField::TYPE_LENGTH_DELIMITED)
      return u.field(i).length_delimited();
  }
  // Reached when no entry matched. The empty result would parse as an empty message, so the
  // recorded failure is what tells a missing field from an empty one.
  ADD_FAILURE() << "no length-delimited field " << number;
  return {};
}

// Takes the name without its package and creates an empty instance of the generated class, owned
// by the caller. An unknown name gives null, which callers must check before use.
std::unique_ptr<pb::Message> NewMessage(const std::string& name) {
  const auto* d = Pool()->FindMessageTypeByName("taledgeproto." + name);
  if (d == nullptr) return nullptr;
  const auto* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  return proto ? std::unique_ptr<pb::Message>(proto->New()) : nullptr;
}

// Gives every field of `m` a value that is not zero (two items in a list),
// down to `depth` levels of messages; below that a message field is present
// and empty.
void Fill(pb::Message* m, int depth) {
  // Works by reflection on the descriptor, so a field added to the schema is filled without a
  // change here, provided its type has a case below.
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      // Gives each field and list item its own value, so swapped fields show up. Field 3 gets 31,
      // and if it is a list its two items get 31 and 32. The result is never zero, so proto3
      // always writes the field.
      const int tag = f->number() * 10 + k + 1;
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          // Single values lie above 2^31, for example 4000000011 for field 1, so handling them as
          // signed 32-bit numbers would show.
          f->is_repeated() ? r->AddUInt32(m, f, tag) : r->SetUInt32(m, f, 4000000000u + tag);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          // Adding 2^40 puts the value beyond 32 bits, so a cut to 32 bits would lose it.
          f->is_repeated() ? r->AddUInt64(m, f, tag) : r->SetUInt64(m, f, (uint64_t{1} << 40) + tag);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
          // Negative values exercise sign extension, since an int32 below zero is written as a
          // 64-bit varint.
          f->is_repeated() ? r->AddInt32(m, f, -tag) : r->SetInt32(m, f, -tag);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          // Bytes fields start with a zero octet and one that is not valid UTF-8. The explicit
          // length 3 is needed because the literal would otherwise end at its first octet. String
          // fields must be valid UTF-8 in proto3, so they use the field name: PlmnID of Guami
          // becomes "PlmnID-11".
          std::string v = f->type() == pb::FieldDescriptor::TYPE_BYTES ? std::string("\x00\xff\x7f", 3) : f->name();
          v += "-" + std::to_string(tag);
          f->is_repeated() ? r->AddString(m, f, v) : r->SetString(m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_ENUM: {
          const auto* e = f->enum_type();
          // Starts at the second declared value, because the first is zero in these enums and
          // would not be written. The std::min keeps the index inside short enums: for ReturnValue
          // with its two values, index 1 gives Failure.
          int v = e->value(std::min(k + 1, e->value_count() - 1))->number();
          f->is_repeated() ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          // Both calls create the message inside its parent, so it counts as present even when the
          // next line leaves it empty. The parent owns it.
          pb::Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          // With depth 2, UpfCreateSessionReq has its pdr items filled, and the pdi within them
          // too, but the fTeid within pdi is present and empty.
          if (depth > 0) Fill(sub, depth - 1);
          break;
        }
        // A field of a type without a case, such as a double, fails here rather than silently
        // staying unset, which would weaken the tests that expect each field to be filled.
        default: ADD_FAILURE() << f->full_name() << " has a type the schema does not use";
      }
    }
  }
}

// Option messages record which options were set, so a size of zero means that none was given, not
// even one that repeats its default.
bool HasNoOptions(const pb::Message& options) { return options.ByteSizeLong() == 0; }

// The hand-written table and the generated descriptors agree in every column:
// each message's and enum's place in its file, each field's number, name,
// label and type, and its JSON name (the field name as written).
TEST(TaledgeProtoSchema, TableMatchesGeneratedDescriptors) {
  for (const char* file_name : kFiles) {
    SCOPED_TRACE(file_name);
    const auto* file = Pool()->FindFileByName(file_name);
    // The pointer is used throughout the rest of the loop, so a missing file must end the test
    // here.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), "taledgeproto");
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    EXPECT_TRUE(HasNoOptions(file->options()));

    // Counts the rows that belong to this file. Before each increment it is the index the message
    // must have, and after the loop it is the number of messages expected.
    int messages = 0;
    for (const auto& row : kMessages) {
      if (std::string(row.file) != file_name) continue;
      const std::string where = std::string("taledgeproto.") + row.name;
      const auto* d = Pool()->FindMessageTypeByName(where);
      ASSERT_NE(d, nullptr) << where;
      EXPECT_EQ(d->file(), file) << where;
      EXPECT_EQ(d->index(), messages) << where << " index";
      ++messages;
      // The counts cannot be negative, so a zero sum means each of them is zero. One check thus
      // rules out nested types, extensions, reserved numbers or names, and oneofs.
      EXPECT_EQ(d->nested_type_count() + d->enum_type_count() + d->extension_count() + d->extension_range_count() +
                    d->reserved_range_count() + d->reserved_name_count() + d->oneof_decl_count(),
                0)
          << where;
      EXPECT_TRUE(HasNoOptions(d->options())) << where;
      EXPECT_EQ(d->field_count(), static_cast<int>(row.fields.size())) << where << " field count";
      // The loop stops at the shorter of the two lists. A wrong field count has already been
      // reported above, and the fields both sides have are still compared without reading past
      // either end.
      for (int i = 0; i < d->field_count() && i < static_cast<int>(row.fields.size()); ++i) {
        const auto* f = d->field(i);
        const auto& want = row.fields[i];
        const std::string fw = where + "." + want.name;
        EXPECT_EQ(f->number(), want.number) << fw << " number";
        EXPECT_EQ(f->name(), want.name) << fw << " name";
        // Protobuf derives a default JSON name by removing underscores and capitalising the letter
        // after each. The names in the table have no underscores, so they must come out unchanged,
        // a leading capital as in PlmnID included.
        EXPECT_EQ(f->json_name(), want.name) << fw << " JSON name";
        EXPECT_EQ(TypeText(f), want.type) << fw << " type";
        std::string base = want.type;
        // The prefix "list of " is 8 characters long, so "list of CreatePdr" leaves "CreatePdr"
        // for the lookup in kEnums.
        if (base.starts_with("list of ")) base = base.substr(8);
        if (IsEnumName(base)) {
          EXPECT_EQ(f->type(), pb::FieldDescriptor::TYPE_ENUM) << fw << " is an enum";
        } else if (f->message_type() != nullptr) {
          EXPECT_EQ(f->message_type()->file()->package(), "taledgeproto") << fw;
        }
        // Single fields carry no presence of their own (no "optional"), only
        // message fields are present or absent; no choice groups, no defaults.
        EXPECT_FALSE(f->has_optional_keyword()) << fw;
        EXPECT_EQ(f->containing_oneof(), nullptr) << fw;
        EXPECT_FALSE(f->has_default_value()) << fw;
        // In proto3, a single message field can be told apart as present or absent, while a plain
        // scalar, an enum or a list cannot. Code that must tell unset from zero can do so only
        // through a message field.
        EXPECT_EQ(f->has_presence(), !f->is_repeated() && f->message_type() != nullptr) << fw;
        EXPECT_TRUE(HasNoOptions(f->options())) << fw;
      }
    }
    // Together with the index checks this works in the other direction: a message in the schema
    // that has no row in the table makes the counts differ.
    EXPECT_EQ(file->message_type_count(), messages) << "messages in the file";

    int enums = 0;
    for (const auto& row : kEnums) {
      if (std::string(row.file) != file_name) continue;
      const std::string where = std::string("taledgeproto.") + row.name;
      const auto* e = Pool()->FindEnumTypeByName(where);
      ASSERT_NE(e, nullptr) << where;
      EXPECT_EQ(e->file(), file) << where;
      // The same position check as for messages, counted separately because protobuf numbers a
      // file's enums and messages independently.
      EXPECT_EQ(e->index(), enums) << where << " index";
      ++enums;
      EXPECT_TRUE(HasNoOptions(e->options())) << where;
      EXPECT_EQ(e->reserved_range_count() + e->reserved_name_count(), 0) << where;
      EXPECT_EQ(e->value_count(), static_cast<int>(row.values.size())) << where << " value count";
      // Bounded by both lists for the same reason as the field loop: a missing or extra value is
      // reported by the count and not read out of range.
      for (int i = 0; i < e->value_count() && i < static_cast<int>(row.values.size()); ++i) {
        EXPECT_EQ(e->value(i)->name(), row.values[i].name) << where << " value " << i;
        EXPECT_EQ(e->value(i)->number(), row.values[i].number) << where << "." << row.values[i].name;
      }
    }
    EXPECT_EQ(file->enum_type_count(), enums) << "enums in the file";
  }
}

// Every type is found by its full name, every file by its bare name; the
// three dependent files import exactly "common.proto"; the types of another
// schemas of the tree (cipint.proto, msgrouter.proto) live in the same registry
// without a clash.
TEST(TaledgeProtoSchema, RegistryFindsTypesAndFiles) {
  // These compare pointers, not contents. The registry holds one descriptor per type, so a lookup
  // by name must give the very object that the generated class returns.
  EXPECT_EQ(Pool()->FindMessageTypeByName("taledgeproto.Guami"), Guami::descriptor());
  EXPECT_EQ(Pool()->FindEnumTypeByName("taledgeproto.ReturnValue"), ReturnValue_descriptor());
  EXPECT_EQ(Pool()->FindMessageTypeByName("taledgeproto.CreateChildSAReq"), CreateChildSAReq::descriptor());
  EXPECT_EQ(Pool()->FindEnumTypeByName("taledgeproto.UpfCreateSessErrCode"), UpfCreateSessErrCode_descriptor());
  // The bare name is not found because lookup needs the package in front. This is why NewMessage
  // adds "taledgeproto." itself.
  EXPECT_EQ(Pool()->FindMessageTypeByName("Guami"), nullptr);

  const auto* common = Pool()->FindFileByName("common.proto");
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(common->dependency_count(), 0);
  EXPECT_EQ(Guami::descriptor()->file(), common);
  for (const char* name : {"n2ctxt.proto", "n3iwf-sess.proto", "rm.proto"}) {
    const auto* f = Pool()->FindFileByName(name);
    ASSERT_NE(f, nullptr) << name;
    // An ASSERT, because the next lines read dependency(0), which exists only if there is at least
    // one import.
    ASSERT_EQ(f->dependency_count(), 1) << name;
    EXPECT_EQ(f->dependency(0)->name(), "common.proto") << name;
    // The import must be the same descriptor object as the file found by name, not merely another
    // file with that name.
    EXPECT_EQ(f->dependency(0), common) << name;
  }
  EXPECT_EQ(InitialUEMsgParams::descriptor()->file()->name(), "n2ctxt.proto");
  EXPECT_EQ(CleanupRegContextRsp::descriptor()->file()->name(), "n3iwf-sess.proto");
  EXPECT_EQ(UeTcpEvent::descriptor()->file()->name(), "rm.proto");

  // Each message is made from its full name alone as its generated type.
  for (const auto& row : kMessages) {
    auto m = NewMessage(row.name);
    ASSERT_NE(m, nullptr) << row.name;
    EXPECT_EQ(m->GetDescriptor()->full_name(), std::string("taledgeproto.") + row.name);
    // The reflection object must be the one belonging to the generated prototype, which shows that
    // the instance is of the generated class.
    EXPECT_EQ(m->GetReflection(),
              pb::MessageFactory::generated_factory()->GetPrototype(m->GetDescriptor())->GetReflection());
  }

  // The registry keys files by the name they were compiled under, here without a directory.
  // Another linked schema registered under one of these names with different content would clash.
  const auto* cipint = Pool()->FindFileByName("cipint.proto");
  ASSERT_NE(cipint, nullptr);
  // The local variable cipint does not hide the namespace here, because a name before :: is looked
  // up only among namespaces, types and templates.
  EXPECT_EQ(cipint::NasEncDecReq::descriptor()->file(), cipint);
  EXPECT_EQ(Pool()->FindMessageTypeByName("cipint.NasEncDecRsp"), cipint::NasEncDecRsp::descriptor());

  // The message router's schema, which carries these messages, too.
  const auto* router = Pool()->FindFileByName("msgrouter.proto");
  ASSERT_NE(router, nullptr);
  EXPECT_EQ(msgrouter::StreamReq::descriptor()->file(), router);
  EXPECT_EQ(Pool()->FindMessageTypeByName("msgrouter.StreamRsp"), msgrouter::StreamRsp::descriptor());
}

// A message with every field at its zero value writes no bytes and reads back
// from none, for every type; the named cases set their zeros explicitly.
TEST(TaledgeProtoWire, ZeroMessagesHaveNoBytes) {
  for (const auto& row : kMessages) {
    auto m = NewMessage(row.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->SerializeAsString(), "") << row.name;
    EXPECT_EQ(m->ByteSizeLong(), 0u) << row.name;
    // The message is filled first so that the empty parse has something to remove. Parsing clears
    // the target before it reads, so zero octets must leave it empty; a parse that merged would
    // keep the filled values.
    Fill(m.get(), 2);
    ASSERT_TRUE(m->ParseFromString("")) << row.name;
    EXPECT_EQ(m->ByteSizeLong(), 0u) << row.name;
  }

  DeleteIKESARsp ike;
  // Success is 0, and a proto3 field without presence is not written when it is zero. Setting it
  // explicitly therefore gives the same empty encoding as never touching it, and the receiver
  // cannot tell the two apart.
  ike.set_returncode(Success);
  DeleteChildSARsp child;
  child.set_returncode(Success);
  CreateChildSARsp created;
  created.set_status(0);
  created.set_childid(0);
  CreateUpfSessionRsp upf;
  upf.set_retval(SUCCESS);
  DeleteChildSAReq del;
  del.set_ikesaid(0);
  DeleteIKESAReq delike;
  delike.set_ikesaid(0);
  PduSessResSetupResParams res;
  const pb::Message* zeros[] = {&ike, &child, &created, &upf, &del, &delike, &res};
  for (const auto* m : zeros) {
    EXPECT_EQ(m->SerializeAsString(), "") << m->GetTypeName();
    std::unique_ptr<pb::Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(""));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *m)) << m->GetTypeName();
    EXPECT_EQ(String(*m), "") << m->GetTypeName();
  }
  // Although nothing was written, the enum still reads as its zero value and has a name, so a
  // reply without octets means Success.
  EXPECT_EQ(String(ike.returncode()), "Success");
  EXPECT_EQ(String(upf.retval()), "SUCCESS");
}

TEST(TaledgeProtoWire, ListsKeepTheirOrder) {
  PduSessResSetupResParams res;
  auto* fail = res.add_setupfailitem();
  fail->set_pdusessid(3);
  fail->mutable_cause()->set_causecat(1);
  fail->mutable_cause()->set_causeval(2);
  // Field 2 alone: one item {pduSessId 3, cause {1, 2}}.
  EXPECT_EQ(res.SerializeAsString(), std::string("\x12\x08\x08\x03\x12\x04\x08\x01\x10\x02", 10));

  PduSessResRelCmdParams rel;
  // The ids 5, 1, 3, 2 are neither rising nor falling, so sorting or reversing the list on the way
  // would be noticed.
  for (uint32_t id : {5u, 1u, 3u, 2u}) rel.add_relcmditem()->set_pdusessid(id);
  PduSessResRelCmdParams rel_back;
  ASSERT_TRUE(rel_back.ParseFromString(rel.SerializeAsString()));
  ASSERT_EQ(rel_back.relcmditem_size(), 4);
  EXPECT_EQ(rel_back.relcmditem(0).pdusessid(), 5u);
  EXPECT_EQ(rel_back.relcmditem(1).pdusessid(), 1u);
  EXPECT_EQ(rel_back.relcmditem(2).pdusessid(), 3u);
  EXPECT_EQ(rel_back.relcmditem(3).pdusessid(), 2u);

  // Lists of different fields interleaved in one message: each keeps its own
  // order.
  UpfModifySessionReq mod;
  mod.add_removepdr()->set_id(9);
  mod.add_createpdr()->set_pdrid(4);
  mod.add_removepdr()->set_id(2);
  mod.add_createpdr()->set_pdrid(1);
  mod.add_removepdr()->set_id(7);
  UpdatePdr* up = mod.add_updatepdr();
  for (const char* rule : {"z", "a", "m"}) up->add_activatepredefinedrules(rule);
  UpfModifySessionReq mod_back;
  ASSERT_TRUE(mod_back.ParseFromString(mod.SerializeAsString()));
  // Text follows field numbers, not the order of the calls: createPdr is field 2, updatePdr 5 and
  // removePdr 8. Within each list the order of adding stays, so the removals read 9, 2, 7 although
  // creations were added between them.
  EXPECT_EQ(String(mod_back),
            "createPdr { pdrId: 4 } createPdr { pdrId: 1 } updatePdr { activatePredefinedRules: \"z\" "
            "activatePredefinedRules: \"a\" activatePredefinedRules: \"m\" } removePdr { id: 9 } removePdr { id: 2 } "
            "removePdr { id: 7 }");
  EXPECT_EQ(mod_back.SerializeAsString(), mod.SerializeAsString());
}

// A chain of const accessors through absent messages yields zero values and
// leaves them absent.
TEST(TaledgeProtoAccessors, AbsentMessagesGiveZeroValues) {
  CreateChildSAReq req;
  EXPECT_FALSE(req.has_qosflowitem());
  // A const accessor on an absent message returns a shared default instance, not null, so a chain
  // can go as deep as the schema does without checks in between.
  EXPECT_EQ(req.qosflowitem().qfi(), 0u);
  EXPECT_FALSE(req.qosflowitem().has_flowparam());
  EXPECT_EQ(req.qosflowitem().flowparam().arp().premvul(), 0u);

  ANParams an;
  EXPECT_FALSE(an.has_guami());
  EXPECT_EQ(an.guami().plmnid(), "");
  EXPECT_EQ(an.snssai().sst(), 0u);

  InitialUEMsgParams ue;
  EXPECT_FALSE(ue.has_anparams());
  // Emergency is value 0, so an absent anParams reads as an emergency cause. A caller that must
  // know whether a cause was sent has to ask has_anparams() first, and even then a zero cause
  // looks unset.
  EXPECT_EQ(ue.anparams().estcase(), emergency);
  EXPECT_EQ(String(ue.anparams().estcase()), "emergency");
  EXPECT_EQ(ue.userloc().port(), 0u);

  CreatePdr pdr;
  EXPECT_EQ(pdr.pdi().fteid().ip(), "");
  EXPECT_EQ(pdr.pdi().sdffilter_size(), 0);
  EXPECT_EQ(pdr.pdi().srcintf(), ACCESS);
  EXPECT_EQ(pdr.ohr(), GTPU_UDP_IPV4);
  UpfModifySessionReq mod;
  EXPECT_EQ(mod.updateqer_size(), 0);
  NasMsgReqParams nas;
  EXPECT_EQ(nas.anparams().guami().amfregid(), 0u);

  // Reading created nothing.
  EXPECT_EQ(req.SerializeAsString(), "");
  EXPECT_EQ(an.SerializeAsString(), "");
  EXPECT_EQ(ue.SerializeAsString(), "");
  EXPECT_EQ(pdr.SerializeAsString(), "");
  EXPECT_FALSE(req.has_qosflowitem());

  // A present but empty message is written (as an empty field) and stays present.
  req.mutable_qosflowitem();
  // 12 00 is field 2 with length zero. The explicit length 2 is needed because the literal
  // contains a zero octet, at which a plain C string would stop.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x12\x00", 2));
  CreateChildSAReq back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_TRUE(back.has_qosflowitem());

  // A CreateQer without pr reads back without it.
  CreateQer qer;
  qer.set_qerid(1);
  qer.mutable_mbr()->set_ul(5);
  CreateQer qer_back;
  ASSERT_TRUE(qer_back.ParseFromString(qer.SerializeAsString()));
  // Absence survives the round trip: pr was never set and stays absent, though its ul and dl read
  // as zero, while mbr is present because its ul was set.
  EXPECT_FALSE(qer_back.has_pr());
  EXPECT_EQ(qer_back.pr().ul(), 0u);
  EXPECT_EQ(qer_back.pr().dl(), 0u);
  EXPECT_TRUE(qer_back.has_mbr());
}

// Enum fields keep any number; an unnamed one shows in decimal.
TEST(TaledgeProtoEnums, OpenEnumsKeepUnnamedNumbers) {
  // 08 02 is field 1 with value 2, a number for which EstablishmentCause has no name.
  const std::string two("\x08\x02", 2);
  ANParams an;
  ASSERT_TRUE(an.ParseFromString(two));
  EXPECT_EQ(static_cast<int>(an.estcase()), 2);
  EXPECT_EQ(an.SerializeAsString(), two);
  EXPECT_EQ(String(an.estcase()), "2");
  EXPECT_EQ(String(an), "estcase: 2");
  // The generated name function gives an empty string for an unnamed number, whereas String()
  // gives the decimal number. A message built with the generated function would lose the value.
  EXPECT_EQ(EstablishmentCause_Name(an.estcase()), "");
  for (int unnamed : {2, 5, 6, 7}) EXPECT_FALSE(EstablishmentCause_IsValid(unnamed)) << unnamed;

  CreateUpfSessionRsp rsp;
  // The cast puts a number without a name into the field. Proto3 enums are open, so the setter
  // takes it and it travels as 08 07.
  rsp.set_retval(static_cast<UpfCreateSessErrCode>(7));
  EXPECT_EQ(String(rsp.retval()), "7");
  EXPECT_EQ(rsp.SerializeAsString(), std::string("\x08\x07", 2));
  // The protoc program also prints the bare number for an unnamed value, so its text and String()
  // agree on this case.
  EXPECT_EQ(Protoc("--decode=taledgeproto.CreateUpfSessionRsp", rsp.SerializeAsString()), "retVal: 7\n");

  EXPECT_EQ(IPv6, 6);
  EXPECT_EQ(String(IPv6), "IPv6");
  EXPECT_FALSE(OuterHdrDescription_IsValid(5));
  EXPECT_EQ(String(static_cast<OuterHdrDescription>(5)), "5");

  // Value names that differ in case only are distinct values of distinct enums.
  EXPECT_EQ(IPV4, 1);
  EXPECT_EQ(IPv4, 4);
  EXPECT_EQ(String(IPV6), "IPV6");
  EXPECT_EQ(String(IPv4), "IPv4");
  EXPECT_EQ(String(Success), "Success");
  EXPECT_EQ(String(SUCCESS), "SUCCESS");
  EXPECT_EQ(String(Failure), "Failure");
  EXPECT_EQ(String(FAILURE), "FAILURE");
  // Lookup by name is case-sensitive and limited to this enum. ReturnValue has Success, and
  // SUCCESS belongs to UpfCreateSessErrCode.
  EXPECT_EQ(ReturnValue_descriptor()->FindValueByName("SUCCESS"), nullptr);

  // An unset outer header reads GTPU_UDP_IPV4 and encodes like an explicit one.
  CreatePdr unset, explicit_ohr;
  unset.set_pdrid(1);
  explicit_ohr.set_pdrid(1);
  explicit_ohr.set_ohr(GTPU_UDP_IPV4);
  EXPECT_EQ(unset.ohr(), GTPU_UDP_IPV4);
  // Both encode as 08 01, the pdrId alone, because a zero ohr is not written. A receiver therefore
  // cannot tell a rule without an outer header setting from one that asks for GTPU_UDP_IPV4.
  EXPECT_EQ(unset.SerializeAsString(), explicit_ohr.SerializeAsString());
  OuterHdrCreation ohc_unset, ohc_explicit;
  ohc_explicit.set_ohc(GTPU_UDP_IPV4);
  EXPECT_EQ(ohc_unset.ohc(), GTPU_UDP_IPV4);
  EXPECT_EQ(ohc_unset.SerializeAsString(), ohc_explicit.SerializeAsString());
  ForwardingParams fwd;
  EXPECT_EQ(fwd.dstintf(), ACCESS);
  EXPECT_EQ(fwd.ohc().ohc(), GTPU_UDP_IPV4);

  // The forwarding action is a plain number: any value travels unchanged.
  for (uint32_t action : {0u, 3u, 5u, 32u, 0xffffffffu}) {
    CreateFar far;
    far.set_fwdaction(action);
    UpdateFar upd;
    upd.set_action(action);
    CreateFar far_back;
    UpdateFar upd_back;
    ASSERT_TRUE(far_back.ParseFromString(far.SerializeAsString()));
    ASSERT_TRUE(upd_back.ParseFromString(upd.SerializeAsString()));
    EXPECT_EQ(far_back.fwdaction(), action);
    EXPECT_EQ(upd_back.action(), action);
    // The field is called fwdAction in one message and action in the other, but it has number 2 in
    // both, so the octets are the same.
    EXPECT_EQ(far.SerializeAsString(), upd.SerializeAsString()) << action;
  }
  EXPECT_EQ(String(FWDACTIONDUPL), "FWDACTIONDUPL");
  // FWDACTIONDROP is 1 and FWDACTIONFWD is 2. Together they give 3, which has no name in
  // FwdAction, so a combination is shown as a number.
  EXPECT_EQ(EnumNumberString(FwdAction_descriptor(), FWDACTIONDROP | FWDACTIONFWD), "3");
}

TEST(TaledgeProtoWire, FieldPlacesAgreeWithTheSchema) {
  struct Case {
    const char* what;
    std::string wire;
    std::string want;
  };
  AMBR ambr;
  // Uplink is field 1 in AMBR, but in GbrQosFlowInfo field 1 is the downlink maximum and field 2
  // the uplink one. The same octets 08 0a thus mean uplink 10 in one message and downlink 10 in
  // the other, so values must be carried over by name.
  ambr.set_ul(10);
  GbrQosFlowInfo gbr;
  gbr.set_mbrdl(10);
  GbrQosFlowInfo gbr_ul;
  gbr_ul.set_mbrul(10);
  const Case cases[] = {
      {"AMBR ul", ambr.SerializeAsString(), std::string("\x08\x0a", 2)},
      {"GbrQosFlowInfo mbrDl", gbr.SerializeAsString(), std::string("\x08\x0a", 2)},
      {"GbrQosFlowInfo mbrUl", gbr_ul.SerializeAsString(), std::string("\x10\x0a", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wire, c.want) << c.what;

  // The request transfer's four fields sit in the item itself at 4 to 7.
  PduSetupReqItem item;
  item.set_pdusessid(1);
  item.set_pdusessnaspdu("\x7e\x00");
  item.mutable_snssai()->set_sst(1);
  item.mutable_ambr()->set_ul(100);
  item.mutable_ambr()->set_dl(200);
  item.mutable_upfteid()->set_teid(0x1234);
  item.set_pdusesstype(IPV4V6);
  item.add_qosflowitem()->set_qfi(9);
  const std::string wire = item.SerializeAsString();
  // Each field was set, and the list has one item, so the seven numbers appear once each and in
  // rising order.
  EXPECT_EQ(WireNumbers(wire), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  AMBR ambr_back;
  // The octets of field 4 are parsed on their own as an AMBR, which shows that the item holds the
  // AMBR directly and not inside a wrapping PduSessReqTfer.
  ASSERT_TRUE(ambr_back.ParseFromString(WireBytes(wire, 4)));
  EXPECT_EQ(ambr_back.dl(), 200u);
  QoSFlowSetupReqItem flow_back;
  ASSERT_TRUE(flow_back.ParseFromString(WireBytes(wire, 7)));
  EXPECT_EQ(flow_back.qfi(), 9u);

  N3iwfCreatePduItem pdu;
  pdu.set_pdusessid(1);
  *pdu.mutable_ambr() = item.ambr();
  *pdu.mutable_upfteid() = item.upfteid();
  pdu.set_pdusesstype(IPV6);
  *pdu.add_qosflowitem() = item.qosflowitem(0);
  // The copied parts sit at 2 to 5 here but at 4 to 7 in PduSetupReqItem. The two items cannot be
  // converted by reparsing the octets of one as the other; the parts have to be copied one at a
  // time.
  EXPECT_EQ(WireNumbers(pdu.SerializeAsString()), (std::vector<int>{1, 2, 3, 4, 5}));
  // The nested AMBR encodes to the same octets in both items, since the different field number is
  // in the tag outside them.
  EXPECT_EQ(WireBytes(pdu.SerializeAsString(), 2), WireBytes(wire, 4));

  // A created PDR reads as an update with nothing to deactivate, and back.
  CreatePdr create;
  create.set_pdrid(1);
  create.set_farid(2);
  create.set_barid(3);
  create.set_qerid(4);
  create.set_precedence(5);
  create.mutable_pdi()->set_ueip("10.0.0.1");
  create.mutable_pdi()->add_sdffilter()->set_flwolable(77);
  create.set_ohr(UDP_IPV6);
  create.add_activatepredefinedrules("r1");
  create.add_activatepredefinedrules("r2");
  UpdatePdr update;
  // This works because fields 1 to 8 have the same numbers and types in both messages. UpdatePdr
  // only adds field 9, the rules to deactivate, so changing a number in just one of the two would
  // break this.
  ASSERT_TRUE(update.ParseFromString(create.SerializeAsString()));
  EXPECT_EQ(update.pdrid(), 1u);
  EXPECT_EQ(update.precedence(), 5u);
  EXPECT_EQ(update.pdi().sdffilter(0).flwolable(), 77u);
  EXPECT_EQ(update.ohr(), UDP_IPV6);
  EXPECT_EQ(update.activatepredefinedrules_size(), 2);
  EXPECT_EQ(update.deactivatepredefinedrules_size(), 0);
  // Equal octets cover the way back: with field 9 empty, the update can be parsed as a CreatePdr
  // again.
  EXPECT_EQ(update.SerializeAsString(), create.SerializeAsString());

  // Session 42 under one number, two names.
  NasBufferTransfer xfer;
  xfer.set_neiwfsessid(42);
  NasBufferTransferRsp xfer_rsp;
  xfer_rsp.set_n3iwfsessid(42);
  // 10 is the tag of field 2 as a varint and 2a is 42. Names are not part of the binary form, so
  // the two spellings are compatible there.
  EXPECT_EQ(xfer.SerializeAsString(), std::string("\x10\x2a", 2));
  EXPECT_EQ(xfer_rsp.SerializeAsString(), xfer.SerializeAsString());
  std::string json, json_rsp;
  ASSERT_TRUE(pb::util::MessageToJsonString(xfer, &json).ok());
  // JSON does carry names, so the two messages differ in this form, and a reader has to look for
  // the spelling that belongs to each message. The number is in quotes because protobuf writes
  // 64-bit integers as JSON strings.
  EXPECT_EQ(json, "{\"neiwfSessId\":\"42\"}");
  ASSERT_TRUE(pb::util::MessageToJsonString(xfer_rsp, &json_rsp).ok());
  EXPECT_EQ(json_rsp, "{\"n3iwfSessId\":\"42\"}");
  EXPECT_EQ(String(xfer), "neiwfSessId: 42");
  EXPECT_EQ(String(xfer_rsp), "n3iwfSessId: 42");

  // A QER change is a whole CreateQer at field 7.
  UpfModifySessionReq mod;
  CreateQer* qer = mod.add_updateqer();
  qer->set_qerid(3);
  qer->mutable_gatestatus()->set_staus(1);
  qer->mutable_mbr()->set_dl(1000);
  qer->set_qfi(9);
  qer->set_rqi(1);
  const std::string mod_wire = mod.SerializeAsString();
  EXPECT_EQ(WireNumbers(mod_wire), std::vector<int>{7});
  // The pointer from add_updateqer() refers to the item inside mod, so encoding it alone must give
  // exactly the content of field 7.
  EXPECT_EQ(WireBytes(mod_wire, 7), qer->SerializeAsString());
  EXPECT_EQ(Protoc("--decode=taledgeproto.UpfModifySessionReq", mod_wire),
            "updateQer {\n  qerId: 3\n  gateStatus {\n    staus: 1\n  }\n  mbr {\n    dl: 1000\n  }\n  qfi: 9\n"
            "  rqi: 1\n}\n");
}

// The child SA request the session manager sends: protoc writes the same
// bytes for the same text, and reads ours as that text.
TEST(TaledgeProtoWire, ChildSaRequestAgreesWithProtoc) {
  for (bool is_default : {false, true}) {
    CreateChildSAReq req;
    req.set_pdusessid(5);
    req.mutable_qosflowitem()->set_qfi(9);
    req.set_isdefaultchildsa(is_default);
    // The comparison is by exact text, so this follows protoc's layout: one field per line, nested
    // fields indented by two spaces, and a newline at the end. A false flag has no line because it
    // is the default.
    const std::string text =
        std::string("pduSessId: 5\nqosFlowItem {\n  qfi: 9\n}\n") + (is_default ? "isDefaultChildSA: true\n" : "");
    const std::string wire = req.SerializeAsString();
    // 08 05 is pduSessId 5, 12 02 opens qosFlowItem with two octets, and 08 09 is qfi 9. 18 01 is
    // field 3 set to true and follows only for a default child SA, so the request takes 6 or 8
    // octets.
    EXPECT_EQ(wire, std::string("\x08\x05\x12\x02\x08\x09", 6) + (is_default ? std::string("\x18\x01", 2) : ""));
    EXPECT_EQ(Protoc("--encode=taledgeproto.CreateChildSAReq", text), wire);
    EXPECT_EQ(Protoc("--decode=taledgeproto.CreateChildSAReq", wire), text);
    CreateChildSAReq back;
    ASSERT_TRUE(back.ParseFromString(wire));
    // The mask keeps the low octet of each uint32, which leaves 5 and 9 as they are.
    EXPECT_EQ(back.pdusessid() & 0xff, 5u);
    EXPECT_EQ(back.qosflowitem().qfi() & 0xff, 9u);
  }
}

// Every message with every field set: protoc reads our bytes as our text
// form and writes our bytes from it; protobuf's JSON printer names each field
// as written and its parser gives the same message back.
TEST(TaledgeProtoWire, EveryMessageAgreesWithProtocAndJson) {
  for (const auto& row : kMessages) {
    SCOPED_TRACE(row.name);
    auto m = NewMessage(row.name);
    ASSERT_NE(m, nullptr);
    // Filling matters for the JSON check below, since the printer omits fields at their default
    // value and an unset one would be missing from the keys.
    Fill(m.get(), 2);
    const std::string wire = m->SerializeAsString();
    std::string text;
    // This is protobuf's multi-line text form, the layout that protoc prints, and not the one-line
    // form of String().
    ASSERT_TRUE(pb::TextFormat::PrintToString(*m, &text));
    const std::string type = std::string("--") + "decode=taledgeproto." + row.name;
    EXPECT_EQ(Protoc(type, wire), text);
    // The reverse direction: protoc builds the octets from the text. Equality depends on both
    // sides writing fields in number order, and it covers escaped bytes and enum names in the
    // text.
    EXPECT_EQ(Protoc(std::string("--") + "encode=taledgeproto." + row.name, text), wire);

    std::unique_ptr<pb::Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(wire));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *m));
    EXPECT_EQ(back->ByteSizeLong(), wire.size());

    std::string json;
    ASSERT_TRUE(pb::util::MessageToJsonString(*m, &json).ok());
    // An ordered parser is needed because the default nlohmann type sorts keys by name, and the
    // comparison below is about the order in which the fields were printed.
    auto obj = nlohmann::ordered_json::parse(json);
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> names;
    for (const auto& f : row.fields) names.push_back(f.name);
    EXPECT_EQ(keys, names);
    std::unique_ptr<pb::Message> from_json(m->New());
    ASSERT_TRUE(pb::util::JsonStringToMessage(json, from_json.get()).ok()) << json;
    // Shows that nothing is lost on the way through JSON, where bytes become base64, 64-bit
    // numbers become strings and enum values become names.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*from_json, *m)) << json;
  }
}

// Clear, merge, size and malformed input, as the generated code gives them.
TEST(TaledgeProtoOperations, ClearMergeSizeAndMalformedInput) {
  UpfDeleteSessionRsp a;
  a.set_retval(-1);
  a.set_sessionindex(7);
  a.set_sessionduration("1h0m0s");
  UpfDeleteSessionRsp b;
  b.set_sessionindex(9);
  b.set_ulbytecount(100);
  // Single fields set in b replace those in a, so sessionIndex goes from 7 to 9. Fields that are
  // zero in b count as unset, so retVal stays -1 and the duration is kept. A merge therefore
  // cannot reset a number to zero.
  a.MergeFrom(b);
  EXPECT_EQ(String(a), "retVal: -1 sessionIndex: 9 ulByteCount: 100 sessionDuration: \"1h0m0s\"");
  EXPECT_EQ(a.ByteSizeLong(), a.SerializeAsString().size());
  // A negative int32 takes ten octets on the wire.
  UpfDeleteSessionRsp neg;
  neg.set_retval(-1);
  // The value is sign-extended to 64 bits and split into groups of 7 bits: nine octets ff carry 63
  // ones and the last octet 01 carries the top bit. The leading 08 is the tag.
  EXPECT_EQ(neg.SerializeAsString(), "\x08" + std::string(9, '\xff') + "\x01");

  N3iwfDeletePduReq lists;
  lists.add_deletepduitem()->set_pdusessid(1);
  N3iwfDeletePduReq more;
  more.add_deletepduitem()->set_pdusessid(2);
  // Lists are appended, not replaced, so merging the same message twice would give its items
  // twice.
  lists.MergeFrom(more);
  ASSERT_EQ(lists.deletepduitem_size(), 2);
  EXPECT_EQ(lists.deletepduitem(1).pdusessid(), 2u);
  // Merging encodings is merging messages.
  N3iwfDeletePduReq merged;
  ASSERT_TRUE(merged.ParseFromString(lists.SerializeAsString()));
  // MergeFromString adds to what is there, giving 2 + 1 = 3 items. ParseFromString in its place
  // would clear the message first and leave one.
  ASSERT_TRUE(merged.MergeFromString(more.SerializeAsString()));
  EXPECT_EQ(merged.deletepduitem_size(), 3);

  a.Clear();
  EXPECT_EQ(a.ByteSizeLong(), 0u);
  EXPECT_EQ(a.SerializeAsString(), "");

  struct Bad {
    const char* what;
    // The octets break different rules: 12 05 announces five octets but two follow; ff has its
    // continuation bit set with nothing after it; 00 is a tag for field number 0; and 0c is field
    // 1 with the wire type that ends a group.
    std::string bytes;
  } bad[] = {
      {"length past the end", std::string("\x12\x05\x08\x09", 4)},
      {"varint cut short", std::string("\x08\xff", 2)},
      {"field number 0", std::string("\x00\x01", 2)},
      {"end group without a start", std::string("\x0c", 1)},
  };
  for (const auto& c : bad) {
    // A new message for each case keeps them independent. After a failed parse a message may hold
    // part of the input, so the returned bool must be checked before its content is used.
    CreateChildSAReq r;
    EXPECT_FALSE(r.ParseFromString(c.bytes)) << c.what;
  }
}

// Fields the schema does not know are kept through decode and encode, also
// inside nested messages, until they are dropped.
TEST(TaledgeProtoOperations, UnknownFieldsAreKeptUntilDropped) {
  // status 1, then field 9 (varint 42) and field 15 (text "ab").
  const std::string rsp_wire("\x08\x01\x48\x2a\x7a\x02\x61\x62", 8);
  CreateChildSARsp rsp;
  ASSERT_TRUE(rsp.ParseFromString(rsp_wire));
  EXPECT_EQ(rsp.status(), 1u);
  // Unknown fields are written after the known ones. The input already has that order, with fields
  // 9 and 15 after field 1, so the octets come back identical; in another order the content would
  // be kept but not the exact octets.
  EXPECT_EQ(rsp.SerializeAsString(), rsp_wire);
  rsp.DiscardUnknownFields();
  EXPECT_EQ(rsp.SerializeAsString(), std::string("\x08\x01", 2));

  // pduSessId 5, qosFlowItem {qfi 9, field 6 varint 1}.
  const std::string req_wire("\x08\x05\x12\x04\x08\x09\x30\x01", 8);
  // Here the unknown field is inside qosFlowItem: 12 04 opens four octets, where 08 09 is qfi 9
  // and 30 01 is field 6 with value 1.
  CreateChildSAReq req;
  ASSERT_TRUE(req.ParseFromString(req_wire));
  EXPECT_EQ(req.qosflowitem().qfi(), 9u);
  EXPECT_EQ(req.SerializeAsString(), req_wire);
  // Dropping also reaches nested messages. The inner 30 01 goes, and the length of qosFlowItem
  // shrinks from 4 to 2.
  req.DiscardUnknownFields();
  EXPECT_EQ(req.SerializeAsString(), std::string("\x08\x05\x12\x02\x08\x09", 6));
}

}  // namespace
}  // namespace taledgeproto
