// The non-3GPP interworking function's tables on each edge node, of scope
// taledge, one per component: sessions, the N2 context with its AMF
// addresses, the N2 front end with its SCTP port, EAP-5G and NWu. Each
// returns the row's node name. The EAP-5G and NWu rows are one per node.
//
// `N3iwfNwu` is also the row the VICI session server's configuration reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cfgtables/edgetables.h"
#include "common/cfgtables/rowjson.h"

namespace cfgtables {

struct N3iwfSess {
  Uuid ID;
  std::string LogLevel;
  int64_t PCTVal = 0;
  std::string TalCoreName;
  std::string NodeName;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("log_level", r.LogLevel);
    f("pct_val", r.PCTVal);
    f("talcore_name", r.TalCoreName);
    f("node_name", r.NodeName);
  }
};

struct N3iwfN2Ctxt {
  Uuid ID;
  std::string LogLevel;
  std::string TalCoreName;
  std::string NodeName;
  std::string PrimAmfIPPort;  // the primary AMF's address and port
  std::string SecAmfIPPort;   // the secondary AMF's
  int64_t N3iwfID = 0;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("log_level", r.LogLevel);
    f("talcore_name", r.TalCoreName);
    f("node_name", r.NodeName);
    f("amf_ip_port", r.PrimAmfIPPort);
    f("sec_amf_ip_port", r.SecAmfIPPort);
    f("n3iwf_id", r.N3iwfID);
  }
};

struct N3iwfN2Fe {
  Uuid ID;
  std::string LogLevel;
  std::string TalCoreName;
  std::string NodeName;
  int64_t N3iwfSctpPort = 0;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("log_level", r.LogLevel);
    f("talcore_name", r.TalCoreName);
    f("node_name", r.NodeName);
    f("n3iwf_sctp_port", r.N3iwfSctpPort);
  }
};

struct N3iwfEap5g {
  Uuid ID;
  std::string NodeName;
  std::string TalCoreName;
  std::string LogLevel;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("node_name", r.NodeName);
    f("talcore_name", r.TalCoreName);
    f("log_level", r.LogLevel);
  }
};

struct N3iwfNwu {
  Uuid ID;
  std::string NodeName;
  std::string TalCoreName;
  std::string LogLevel;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("node_name", r.NodeName);
    f("talcore_name", r.TalCoreName);
    f("log_level", r.LogLevel);
  }
};

// A table with one row per edge node: the node name is unique among the
// table's rows (asked of the configuration server under the id as read,
// before `nid`) and must not be empty; a delete of a row that cannot be read
// fails with the reader's error.
template <typename R>
class NodeUniqueTable : public RowTable<R> {
 public:
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
  DeleteCheck CheckDependecyForDelete(std::string_view data) const override;

 protected:
  NodeUniqueTable(std::string_view cls, std::string type_name, CfgTableData desc)
      : RowTable<R>(cls, std::move(desc)), type_name_(std::move(type_name)) {}

 private:
  std::string type_name_;
};

class N3iwfSessTable final : public EdgeNodeTable<N3iwfSess> {
 public:
  N3iwfSessTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

class N3iwfN2CtxtTable final : public EdgeNodeTable<N3iwfN2Ctxt> {
 public:
  N3iwfN2CtxtTable();
};

class N3iwfN2FeTable final : public EdgeNodeTable<N3iwfN2Fe> {
 public:
  N3iwfN2FeTable();
};

class N3iwfEap5gTable final : public NodeUniqueTable<N3iwfEap5g> {
 public:
  N3iwfEap5gTable();
};

class N3iwfNwuTable final : public NodeUniqueTable<N3iwfNwu> {
 public:
  N3iwfNwuTable();
};

const N3iwfSessTable& N3iwfSessTableInstance();
const N3iwfN2CtxtTable& N3iwfN2CtxtTableInstance();
const N3iwfN2FeTable& N3iwfN2FeTableInstance();
const N3iwfEap5gTable& N3iwfEap5gTableInstance();
const N3iwfNwuTable& N3iwfNwuTableInstance();

}  // namespace cfgtables
