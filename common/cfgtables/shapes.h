// The shapes every configuration table shares: the frame of
// ValidateAndUpdateUUID, EncodeAsArray, and CheckDependecyForDelete of a
// table that no other table refers to. A table class calls these with its
// row record, its class name (for the log lines) and its scope.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/cfgtables/cfgdata.h"
#include "common/cfgtables/rowjson.h"
#include "common/utils/logger/log.h"

namespace cfgtables {

// The failure of a row that cannot be read.
const base::Error& ErrBadJSONRequest();

// A failed check of a table: writes the error line "<class>:<text>" and
// gives the failure with the error `text`.
std::unexpected<base::Error> CheckFailed(std::string_view cls, std::string text);

// RowExists of CfgServer. With no server set the question cannot be
// answered: the error line "<class>:Configuration server is not set" and
// that error, instead of a crash.
base::Result<bool> CfgServerRowExists(std::string_view cls, const std::string& table, std::optional<Uuid> id,
                                      const std::string& column, const std::string& value);
// GetRowByID and GetAllRows of CfgServer, with the same error when no server
// is set.
base::Result<std::string> CfgServerRowByID(std::string_view cls, const std::string& table, const Uuid& id);
base::Result<std::vector<std::string>> CfgServerAllRows(std::string_view cls, const std::string& table);

// The row's key: `SessionID` where the record has one, else `ID`.
template <typename R>
Uuid& RowKey(R& row) {
  if constexpr (requires { row.SessionID; }) {
    return row.SessionID;
  } else {
    return row.ID;
  }
}

// The node name a table of the edge scope returns; "" for the others.
template <typename R>
std::string NodeNameOf(const R& row, CfgDataPrefix scope) {
  if constexpr (requires { row.NodeName; }) {
    if (scope == CfgDataPrefixTaledge) return row.NodeName;
  }
  return {};
}

// A table's own steps of ValidateAndUpdateUUID. Each returns Ok to go on; a
// failing step writes its own error line (naming the class and the check)
// and its error ends the operation.
template <typename R>
struct ValidateSteps {
  // Checks and derived fields on the row as read, before `nid` is applied.
  std::function<base::Status(R&)> before_nid;
  // Checks that run once `nid` is in the row's key (a table's uniqueness
  // checks that must see the row's final id).
  std::function<base::Status(R&)> after_nid;
  // The table answers with the input itself rather than the written row.
  bool return_input = false;
  // The operation the entry line names, where a table's differs.
  std::string_view entry_op = "ValidateAndUpdateUUID";
};

// ValidateAndUpdateUUID's frame: the entry line; the row read, or the
// class's ":Unmarshal failed:" line and ErrBadJSONRequest(); the steps before
// `nid`; `nid` copied into the row's key when given; the steps after; the row
// written (or `data` returned) with the node name of an edge-scope row.
template <typename R>
Validated ValidateFrame(std::string_view cls, CfgDataPrefix scope, std::string_view data,
                        const std::optional<Uuid>& nid, const ValidateSteps<R>& steps) {
  logger::Tracef("Entering {}:{}", cls, steps.entry_op);
  R row{};
  if (auto st = ReadRow(data, row); !st) {
    logger::Errorf("{}:Unmarshal failed:{}", cls, st.error());
    return {{}, {}, ErrBadJSONRequest()};
  }
  if (steps.before_nid) {
    if (base::Status st = steps.before_nid(row); !st) return {{}, {}, st.error()};
  }
  if (nid) RowKey(row) = *nid;
  if (steps.after_nid) {
    if (base::Status st = steps.after_nid(row); !st) return {{}, {}, st.error()};
  }
  std::string out = steps.return_input ? std::string(data) : WriteRow(row);
  return {std::move(out), NodeNameOf(row, scope), {}};
}

// The rows as one JSON array, each in its record's normalised form; "[]"
// for none; no bytes at all as soon as one text cannot be read.
template <typename R>
std::string EncodeRows(std::string_view cls, const std::vector<std::string>& jsonstrs) {
  logger::Tracef("Entering {}:EncodeAsArray", cls);
  std::string out = "[";
  for (const auto& text : jsonstrs) {
    R row{};
    if (auto st = ReadRow(text, row); !st) {
      logger::Errorf("{}:Unmarshal failed:{}", cls, st.error());
      return {};
    }
    if (out.size() > 1) out += ',';
    out += WriteRow(row);
  }
  out += ']';
  return out;
}

// CheckDependecyForDelete of a table no other table refers to: always
// allowed. A table of the edge scope reads the row for its node name; a row
// it cannot read fails with ErrBadJSONRequest(), giving the node name as far
// as it was read.
template <typename R>
DeleteCheck NoDependants(std::string_view cls, CfgDataPrefix scope, std::string_view data) {
  logger::Tracef("Entering {}:CheckDependecyForDelete", cls);
  logger::Error("This is not parent table. Nothing to check");
  if (scope != CfgDataPrefixTaledge) return {};
  R row{};
  if (auto st = ReadRow(data, row); !st) {
    logger::Errorf("{}:Unmarshal failed:{}", cls, st.error());
    return {NodeNameOf(row, scope), ErrBadJSONRequest()};
  }
  return {NodeNameOf(row, scope), {}};
}

}  // namespace cfgtables
