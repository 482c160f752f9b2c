// The frame of a table class over one row record: its description, the
// common EncodeAsArray and, unless the table overrides it, the common
// CheckDependecyForDelete without dependants. A table class gives its name
// (for the log lines), its description and its ValidateAndUpdateUUID.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/cfgtables/cfgdata.h"
#include "common/cfgtables/shapes.h"

namespace cfgtables {

template <typename R>
class RowTable : public CfgBaseTable {
 public:
  using Row = R;

  DeleteCheck CheckDependecyForDelete(std::string_view data) const override {
    return NoDependants<R>(cls_, desc_.CfgPrefix, data);
  }
  std::string EncodeAsArray(const std::vector<std::string>& jsonstrs) const override {
    return EncodeRows<R>(cls_, jsonstrs);
  }
  CfgTableData GetCfgTableData() const override { return desc_; }

 protected:
  RowTable(std::string_view cls, CfgTableData desc) : cls_(cls), desc_(std::move(desc)) {}

  // The frame with this table's name and scope.
  Validated Frame(std::string_view data, const std::optional<Uuid>& nid, const ValidateSteps<R>& steps) const {
    return ValidateFrame<R>(cls_, desc_.CfgPrefix, data, nid, steps);
  }
  // A failed check: the error line naming the class and the check, and the
  // failure with the check's error.
  std::unexpected<base::Error> Fail(std::string text) const { return CheckFailed(cls_, std::move(text)); }
  // RowExists of the configuration server (see CfgServerRowExists).
  base::Result<bool> Exists(const std::string& table, std::optional<Uuid> id, const std::string& column,
                            const std::string& value) const {
    return CfgServerRowExists(cls_, table, id, column, value);
  }
  // GetRowByID and GetAllRows of the configuration server.
  base::Result<std::string> RowByID(const std::string& table, const Uuid& id) const {
    return CfgServerRowByID(cls_, table, id);
  }
  base::Result<std::vector<std::string>> AllRows(const std::string& table) const {
    return CfgServerAllRows(cls_, table);
  }

  std::string_view cls_;
  CfgTableData desc_;
};

}  // namespace cfgtables
