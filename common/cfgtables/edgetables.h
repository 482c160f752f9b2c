// The tables of the edge nodes, of scope taledge: the edge health component
// of each node and the accelerator node's settings. Both return the row's
// node name, and a delete is always allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cfgtables/rowjson.h"
#include "common/cfgtables/tablebase.h"

namespace cfgtables {

struct TaleHealth {
  Uuid ID;
  std::string NodeName;
  std::string LogLevel;
  std::string TalCoreName;
  std::string TopsHttpUrl;               // the operations component's HTTP URL
  uint16_t TopsTedgeStatusInterval = 0;  // interval of the node's status reports

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("node_name", r.NodeName);
    f("log_level", r.LogLevel);
    f("talcore_name", r.TalCoreName);
    f("talops_http_url", r.TopsHttpUrl);
    f("talops_taledge_status_interval", r.TopsTedgeStatusInterval);
  }
};

struct Tler {
  Uuid ID;
  std::string NodeName;
  std::string LogLevel;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("node_name", r.NodeName);
    f("log_level", r.LogLevel);
  }
};

// A delete of an edge node's row: allowed, with the node name as far as the
// row could be read (a row that cannot be read is no error here).
template <typename R>
class EdgeNodeTable : public RowTable<R> {
 public:
  DeleteCheck CheckDependecyForDelete(std::string_view data) const override {
    DeleteCheck d = NoDependants<R>(this->cls_, this->desc_.CfgPrefix, data);
    d.err = {};
    return d;
  }
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override {
    return this->Frame(data, nid, {});
  }

 protected:
  using RowTable<R>::RowTable;
};

class TaleHealthTable final : public EdgeNodeTable<TaleHealth> {
 public:
  TaleHealthTable();
};

class TlerTable final : public EdgeNodeTable<Tler> {
 public:
  TlerTable();
};

const TaleHealthTable& TaleHealthTableInstance();
const TlerTable& TlerTableInstance();

}  // namespace cfgtables
