/*
 * Turns the configuration's enum numbers into their texts and back, and finds tables by name. The
 * maps are function-local statics handed out by const reference, so one can be built from another
 * without relying on initialisation order. The reverse maps for types and operations are derived
 * from the forward ones, and S, T and GetCfgDataOpStr are lookups over them. An unknown number
 * gives the empty text and an unknown text gives 0, with no exception.
 */
#include "common/cfgtables/cfgdata.h"

#include <utility>

#include "common/cfgtables/registry.h"

namespace cfgtables {

// Null is a constant initialiser, so the pointer is in place before any dynamic initialisation
// runs. Nothing here allocates or deletes the server.
CfgBaseServer* CfgServer = nullptr;

namespace {

// Needs distinct values to keep every entry: emplace does not overwrite, so of two keys with the
// same name the lower one, visited first, would win.
template <typename K, typename V>
std::map<V, K> Inverse(const std::map<K, V>& m) {
  std::map<V, K> out;
  for (const auto& [k, v] : m) out.emplace(v, k);
  return out;
}

template <typename K>
std::string NameOf(const std::map<K, std::string>& m, K k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

// Must hold one entry for each enumerator, 0 to 29. The text cannot be worked out from the
// enumerator: CfgDataTypeSmfDnn is "smf_ip_dnn". A type left out would get the empty text from S
// and have no way back through T.
const std::map<CfgDataType, std::string>& CfgDataTypeToStr() {
  static const std::map<CfgDataType, std::string> m = {
      {CfgDataTypeTalcGlobal, "talc_global"},
      {CfgDataTypeAmfGlobal, "amf_global"},
      {CfgDataTypeAmfPlmn, "amf_plmn"},
      {CfgDataTypeAmfPlmnSlice, "amf_plmn_slice"},
      {CfgDataTypeAmfANInfo, "amf_aninfo"},
      {CfgDataTypePcfGlobal, "pcf_global"},
      {CfgDataTypeSmfGlobal, "smf_global"},
      {CfgDataTypeSmfDnn, "smf_ip_dnn"},
      {CfgDataTypeSmfIPRange, "smf_ip_range"},
      {CfgDataTypeSmfUpfInfo, "smf_upf_info"},
      {CfgDataTypeSmfUpfSelection, "smf_upf_selection"},
      {CfgDataTypeAusfGlobal, "ausf_global"},
      {CfgDataTypeSmfDnnIPPoolMap, "smf_dnn_ip_pool_map"},
      {CfgDataTypeSubsMgmt, "subs_mgmt"},
      {CfgDataTypeTracingConfig, "tracing_config"},
      {CfgDataTypeUpfFpm, "upf_fpm"},
      {CfgDataTypeUpfSess, "upf_sess"},
      {CfgDataTypeUpfN4fe, "upf_n4fe"},
      {CfgDataTypeN3iwfSess, "n3iwf_sess"},
      {CfgDataTypeN3iwfN2Ctxt, "n3iwf_n2ctxt"},
      // Without the "w" of the other N3IWF names: the stored tables and the
      // published subjects use this name.
      {CfgDataTypeN3iwfN2fe, "n3if_n2fe"},
      {CfgDataTypeN3iwfEap5g, "n3iwf_eap5g"},
      {CfgDataTypeN3iwfNwu, "n3iwf_nwu"},
      {CfgDataTypeUdmGlobal, "udm_global"},
      {CfgDataTypeAmfTnla, "amf_tnla"},
      {CfgDataTypeTaleHealth, "tale_health"},
      {CfgDataTypeTler, "tler"},
      {CfgDataTypeTalopsGlobal, "talops_global"},
      {CfgDataTypeTalOpsUsers, "talops_users"},
      {CfgDataTypeTalOpsSessions, "talops_sessions"},
  };
  return m;
}

const std::map<std::string, CfgDataType>& cfgDataStrToType() {
  static const auto m = Inverse(CfgDataTypeToStr());
  return m;
}

const std::map<CfgDataOpType, std::string>& cfgDataOpTypeToStr() {
  static const std::map<CfgDataOpType, std::string> m = {
      {CfgDataOpTypeCreate, "CREATE"},
      {CfgDataOpTypeRead, "READ"},
      {CfgDataOpTypeUpdate, "UPDATE"},
      {CfgDataOpTypeDelete, "DELETE"},
  };
  return m;
}

const std::map<std::string, CfgDataOpType>& cfgDataOpStrToType() {
  static const auto m = Inverse(cfgDataOpTypeToStr());
  return m;
}

const std::map<CfgDataPrefix, std::string>& CfgDataPrefixToStr() {
  static const std::map<CfgDataPrefix, std::string> m = {
      {CfgDataPrefixGlobal, "global"},
      {CfgDataPrefixTalcore, "talcore"},
      {CfgDataPrefixTaledge, "taledge"},
      {CfgDataPrefixTalOps, "talops"},
  };
  return m;
}

// Written out rather than inverted, because "global" and "talops" are left out on purpose of the
// lookup; a caller must expect find to miss for them.
const std::map<std::string, CfgDataPrefix>& CfgDataPrefixStrToType() {
  static const std::map<std::string, CfgDataPrefix> m = {
      {"talcore", CfgDataPrefixTalcore},
      {"taledge", CfgDataPrefixTaledge},
  };
  return m;
}

const std::map<TalcCfgMgrMsgType, std::string>& talcCfgMgrMsgTypeToStrings() {
  static const std::map<TalcCfgMgrMsgType, std::string> m = {
      {TalcCfgMgrMsgTypeReadAll, "CfgMgrMsgTypeReadAll"},
  };
  return m;
}

const std::map<TalcRestMsgType, std::string>& talcRestMsgTypeToStrings() {
  static const std::map<TalcRestMsgType, std::string> m = {
      {TalcRestMsgTypeCreate, "RestMsgTypeCreate"},
      {TalcRestMsgTypeUpdate, "RestMsgTypeUpdate"},
      {TalcRestMsgTypeDelete, "RestMsgTypeDelete"},
  };
  return m;
}

// Goes through the name because the numbers differ: a REST delete is 2, while CfgDataOpTypeDelete
// is 3 and 2 means update. The texts must stay equal to those of cfgDataOpTypeToStr for T to read
// them back.
const std::map<TalcRestMsgType, std::string>& talcRestMsgTypeToCfgDataOp() {
  static const std::map<TalcRestMsgType, std::string> m = {
      {TalcRestMsgTypeCreate, "CREATE"},
      {TalcRestMsgTypeUpdate, "UPDATE"},
      {TalcRestMsgTypeDelete, "DELETE"},
  };
  return m;
}

std::string S(CfgDataType t) { return NameOf(CfgDataTypeToStr(), t); }
std::string S(CfgDataOpType t) { return NameOf(cfgDataOpTypeToStr(), t); }
std::string S(TalcCfgMgrMsgType t) { return NameOf(talcCfgMgrMsgTypeToStrings(), t); }
std::string S(TalcRestMsgType t) { return NameOf(talcRestMsgTypeToStrings(), t); }
std::string GetCfgDataOpStr(TalcRestMsgType t) { return NameOf(talcRestMsgTypeToCfgDataOp(), t); }

// The 0 for an unknown name is also CfgDataTypeTalcGlobal. A caller that must tell the two apart
// has to search cfgDataStrToType itself.
CfgDataType T(const CfgDataStr& s) {
  const auto& m = cfgDataStrToType();
  auto it = m.find(s.text);
  return it == m.end() ? CfgDataType{0} : it->second;
}

// The match is exact, case included: "DELETE" gives 3, while "delete" gives 0, the same number as
// CREATE.
CfgDataOpType T(const CfgDataOpStr& s) {
  const auto& m = cfgDataOpStrToType();
  auto it = m.find(s.text);
  return it == m.end() ? CfgDataOpType{0} : it->second;
}

// Filled once from what RegisteredTables gives on the first call; later changes there are not
// seen. It stores pointers, so the tables must outlive the map.
const std::map<std::string, const CfgBaseTable*>& CfgTables() {
  static const std::map<std::string, const CfgBaseTable*> m = [] {
    std::map<std::string, const CfgBaseTable*> out;
    for (const auto& [type, table] : RegisteredTables()) out.emplace(S(type), table);
    return out;
  }();
  return m;
}

namespace {

// Builds every table when the library's objects are initialised, before
// main runs, so that no reader is ever the first (each table is also safe
// to build on first use, for readers that run during static initialisation).
[[maybe_unused]] const bool kTablesBuilt = [] {
  CfgDataTypeToStr();
  cfgDataStrToType();
  cfgDataOpTypeToStr();
  cfgDataOpStrToType();
  CfgDataPrefixToStr();
  CfgDataPrefixStrToType();
  talcCfgMgrMsgTypeToStrings();
  talcRestMsgTypeToStrings();
  talcRestMsgTypeToCfgDataOp();
  CfgTables();
  return true;
}();

}  // namespace

}  // namespace cfgtables
