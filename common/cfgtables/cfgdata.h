// The shared model of the core network's configuration: the numbering of the
// configuration tables, of the operations on their rows and of their scopes,
// with the name tables that go with them; one configuration change
// (`CfgData`); the interface of a table (`CfgBaseTable`), its description
// (`CfgTableData`); the registry of tables by name (`CfgTables`) and the
// configuration server's query interface (`CfgBaseServer`, `CfgServer`).
//
// Every name table is built once, before the first reader can see it, and is
// only read afterwards: any number of tasks may use them at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/cfgtables/uuid.h"

namespace cfgtables {

// The table type of a row: 30 tables, numbered 0..29.
enum CfgDataType : uint8_t {
  CfgDataTypeTalcGlobal = 0,
  CfgDataTypeAmfGlobal = 1,
  CfgDataTypeAmfPlmn = 2,
  CfgDataTypeAmfPlmnSlice = 3,
  CfgDataTypeAmfANInfo = 4,
  CfgDataTypePcfGlobal = 5,
  CfgDataTypeSmfGlobal = 6,
  CfgDataTypeSmfDnn = 7,
  CfgDataTypeSmfIPRange = 8,
  CfgDataTypeSmfUpfInfo = 9,
  CfgDataTypeSmfUpfSelection = 10,
  CfgDataTypeAusfGlobal = 11,
  CfgDataTypeSmfDnnIPPoolMap = 12,
  CfgDataTypeSubsMgmt = 13,
  CfgDataTypeTracingConfig = 14,
  CfgDataTypeUpfFpm = 15,
  CfgDataTypeUpfSess = 16,
  CfgDataTypeUpfN4fe = 17,
  CfgDataTypeN3iwfSess = 18,
  CfgDataTypeN3iwfN2Ctxt = 19,
  CfgDataTypeN3iwfN2fe = 20,
  CfgDataTypeN3iwfEap5g = 21,
  CfgDataTypeN3iwfNwu = 22,
  CfgDataTypeUdmGlobal = 23,
  CfgDataTypeAmfTnla = 24,
  CfgDataTypeTaleHealth = 25,
  CfgDataTypeTler = 26,
  CfgDataTypeTalopsGlobal = 27,
  CfgDataTypeTalOpsUsers = 28,
  CfgDataTypeTalOpsSessions = 29,
};
inline constexpr int kCfgDataTypeCount = 30;

// What happened to a row.
enum CfgDataOpType : uint8_t {
  CfgDataOpTypeCreate = 0,
  CfgDataOpTypeRead = 1,
  CfgDataOpTypeUpdate = 2,
  CfgDataOpTypeDelete = 3,
};

// The scope of a table.
enum CfgDataPrefix : uint8_t {
  CfgDataPrefixGlobal = 0,
  CfgDataPrefixTalcore = 1,
  CfgDataPrefixTaledge = 2,
  CfgDataPrefixTalOps = 3,
};

// The configuration manager's messages.
enum TalcCfgMgrMsgType : uint8_t {
  TalcCfgMgrMsgTypeReadAll = 0,
};
enum TalcRestMsgType : uint8_t {
  TalcRestMsgTypeCreate = 0,
  TalcRestMsgTypeUpdate = 1,
  TalcRestMsgTypeDelete = 2,
};

// A table's name text ("amf_plmn") and an operation's name ("CREATE").
struct CfgDataStr {
  std::string text;
};
struct CfgDataOpStr {
  std::string text;
};

// The name tables.
const std::map<CfgDataType, std::string>& CfgDataTypeToStr();
const std::map<std::string, CfgDataType>& cfgDataStrToType();
const std::map<CfgDataOpType, std::string>& cfgDataOpTypeToStr();
const std::map<std::string, CfgDataOpType>& cfgDataOpStrToType();
const std::map<CfgDataPrefix, std::string>& CfgDataPrefixToStr();
// Only "talcore" and "taledge": no table of this package has another scope
// that a text names.
const std::map<std::string, CfgDataPrefix>& CfgDataPrefixStrToType();
const std::map<TalcCfgMgrMsgType, std::string>& talcCfgMgrMsgTypeToStrings();
const std::map<TalcRestMsgType, std::string>& talcRestMsgTypeToStrings();
const std::map<TalcRestMsgType, std::string>& talcRestMsgTypeToCfgDataOp();

// Name of a number; the empty text for a number the table does not hold.
std::string S(CfgDataType t);
std::string S(CfgDataOpType t);
std::string S(TalcCfgMgrMsgType t);
std::string S(TalcRestMsgType t);
// The operation name of a REST message type ("" when unknown).
std::string GetCfgDataOpStr(TalcRestMsgType t);
// Number of a name; 0 for a name the table does not hold.
CfgDataType T(const CfgDataStr& s);
CfgDataOpType T(const CfgDataOpStr& s);

// One configuration change, as the configuration agent hands it on.
struct CfgData {
  CfgDataType DataType = CfgDataTypeTalcGlobal;
  CfgDataOpType DataOp = CfgDataOpTypeCreate;
  std::string DataJSON;  // the row, in the form of the table's row record
};

// The description of one table.
struct CfgTableData {
  std::string Schema;  // "(id uuid PRIMARY KEY, name text, ...)"
  CfgDataPrefix CfgPrefix = CfgDataPrefixGlobal;
  std::vector<std::string> SecIndexes;
  std::string RestPath;
  bool IsSingle = false;
  bool IsParent = false;
  bool IsNodeCommon = false;
};

// What ValidateAndUpdateUUID gives: on success the row as JSON and, for the
// tables of the edge scope, its node name; on failure no bytes, an empty node
// name and the error.
struct Validated {
  std::string data;
  std::string node_name;
  base::Error err;
};

// What CheckDependecyForDelete gives: the row's node name (tables of the
// edge scope) and an error when the row may not be deleted.
struct DeleteCheck {
  std::string node_name;
  base::Error err;
};

// A configuration table: stateless; any number of tasks may call it.
class CfgBaseTable {
 public:
  virtual ~CfgBaseTable() = default;
  virtual DeleteCheck CheckDependecyForDelete(std::string_view data) const = 0;
  // The rows as one JSON array; no bytes at all when one cannot be read.
  virtual std::string EncodeAsArray(const std::vector<std::string>& jsonstrs) const = 0;
  // A new description on every call, owned by the caller.
  virtual CfgTableData GetCfgTableData() const = 0;
  virtual Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const = 0;
};

// The query interface of the configuration server that hosts the tables.
class CfgBaseServer {
 public:
  virtual ~CfgBaseServer() = default;
  // Every stored row of the table, each one JSON text.
  virtual std::vector<std::string> GetAllRows(const std::string& table) = 0;
  // The stored JSON of the row with that id; "" when there is none.
  virtual std::string GetRowByID(const std::string& table, const Uuid& id) = 0;
  // Whether the table holds a row, other than the row with `id`, whose
  // `column` has `value`:
  //   id and column given: another row already has the value (uniqueness);
  //   no id: some row refers to the value (dependency);
  //   id, empty column and value: some row other than `id` exists.
  virtual bool RowExists(const std::string& table, std::optional<Uuid> id, const std::string& column,
                         const std::string& value) = 0;
};

// The configuration server the tables ask; empty until the host sets it,
// which it does once before any table operation that consults it.
extern CfgBaseServer* CfgServer;

// The tables by name text. Holds the tables this package defines.
const std::map<std::string, const CfgBaseTable*>& CfgTables();

}  // namespace cfgtables
