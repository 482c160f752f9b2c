/*
 * Describes five edge-node tables by schema, scope, secondary index and REST path, and gives three
 * of them row checks of their own. A check is a lambda placed in a local ValidateSteps, which
 * Frame then applies to the row read from the data. The EAP-5G and NWu tables share one template
 * for their checks and differ in row type, type name and path. Callers reach each table through an
 * accessor that returns one shared constant object.
 */
#include "common/cfgtables/n3iwfnodes.h"

#include <fmt/format.h>

#include "common/cfgtables/upfnodes.h"
#include "common/utils/logger/log.h"

namespace cfgtables {

// The type name given at construction selects the table that is searched for the node name, and
// r.ID is passed along as the row the question is about.
template <typename R>
Validated NodeUniqueTable<R>::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<R> steps;
  steps.before_nid = [this](R& r) -> base::Status {
    auto taken = this->Exists(type_name_, r.ID, "node_name", r.NodeName);
    // A lookup that fails refuses the row with its own error, so a missing answer is not taken for
    // a free name.
    if (!taken) return base::Fail(taken.error());
    if (*taken) {
      // Built once so that the logged text and the returned error are the same.
      base::Error e = base::Error::New(fmt::format("NodeName[{}] already exists", r.NodeName));
      logger::Errorf("Validation Failed: {}", e.Text());
      return base::Fail(e);
    }
    return base::Ok();
  };
  steps.after_nid = [this](R& r) -> base::Status {
    if (r.NodeName.empty()) return this->Fail("TalEdgeName should not be empty");
    return base::Ok();
  };
  return this->Frame(data, nid, steps);
}

// Reads the row just to return its node name, and asks for no dependants. On a read failure the
// name stays empty and the error is set.
template <typename R>
DeleteCheck NodeUniqueTable<R>::CheckDependecyForDelete(std::string_view data) const {
  logger::Tracef("Entering {}:CheckDependecyForDelete", this->cls_);
  logger::Error("This is not parent table. Nothing to check");
  R row{};
  if (auto st = ReadRow(data, row); !st) {
    logger::Errorf("{}:Unmarshal failed:{}", this->cls_, st.error());
    return {{}, st.error()};
  }
  return {row.NodeName, {}};
}

// The template's bodies are in this .cpp, so each further row type needs its own instantiation
// here, or its table will not link.
template class NodeUniqueTable<N3iwfEap5g>;
template class NodeUniqueTable<N3iwfNwu>;

N3iwfSessTable::N3iwfSessTable()
    : EdgeNodeTable("N3iwfSessTable",
                    {.Schema = "(id uuid PRIMARY KEY, node_name text, log_level text, pct_val int, talcore_name text)",
                     .CfgPrefix = CfgDataPrefixTaledge,
                     .SecIndexes = {"node_name"},
                     .RestPath = "/n3iwf/sess"}) {}

// Adds only the percentage check; unlike NodeUniqueTable, this override asks nothing about the
// node name being taken.
Validated N3iwfSessTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<N3iwfSess> steps;
  steps.after_nid = [this](N3iwfSess& r) { return CheckMinPct(cls_, r.PCTVal); };
  return Frame(data, nid, steps);
}

// Column names follow Fields, not the member names: PrimAmfIPPort is stored as amf_ip_port,
// SecAmfIPPort as sec_amf_ip_port.
N3iwfN2CtxtTable::N3iwfN2CtxtTable()
    : EdgeNodeTable("N3iwfN2CtxtTable", {.Schema = "(id uuid PRIMARY KEY, node_name text, log_level text, "
                                                   "talcore_name text, amf_ip_port text, sec_amf_ip_port text, "
                                                   "n3iwf_id int)",
                                         .CfgPrefix = CfgDataPrefixTaledge,
                                         .SecIndexes = {"node_name"},
                                         .RestPath = "/n3iwf/n2ctxt"}) {}

N3iwfN2FeTable::N3iwfN2FeTable()
    : EdgeNodeTable("N3iwfN2FeTable", {.Schema = "(id uuid PRIMARY KEY, node_name text, log_level text, "
                                                 "talcore_name text, n3iwf_sctp_port int)",
                                       .CfgPrefix = CfgDataPrefixTaledge,
                                       .SecIndexes = {"node_name"},
                                       .RestPath = "/n3iwf/n2fe"}) {}

N3iwfEap5gTable::N3iwfEap5gTable()
    : NodeUniqueTable("N3iwfEap5gTable", "n3iwf_eap5g",
                      {.Schema = "(id uuid PRIMARY KEY, node_name text, talcore_name text, log_level text)",
                       .CfgPrefix = CfgDataPrefixTaledge,
                       .SecIndexes = {"node_name"},
                       .RestPath = "/n3iwf/eap5g"}) {}

// The columns equal those of the EAP-5G table, so the type name matters: with the other table's
// name, uniqueness would be checked against the wrong rows.
N3iwfNwuTable::N3iwfNwuTable()
    : NodeUniqueTable("N3iwfNwuTable", "n3iwf_nwu",
                      {.Schema = "(id uuid PRIMARY KEY, node_name text, talcore_name text, log_level text)",
                       .CfgPrefix = CfgDataPrefixTaledge,
                       .SecIndexes = {"node_name"},
                       .RestPath = "/n3iwf/nwu"}) {}

// The local static is built on the first call, once even with several threads, and the reference
// stays good until static objects are destroyed at exit. The accessors below work the same way.
const N3iwfSessTable& N3iwfSessTableInstance() {
  static const N3iwfSessTable t;
  return t;
}
const N3iwfN2CtxtTable& N3iwfN2CtxtTableInstance() {
  static const N3iwfN2CtxtTable t;
  return t;
}
const N3iwfN2FeTable& N3iwfN2FeTableInstance() {
  static const N3iwfN2FeTable t;
  return t;
}
const N3iwfEap5gTable& N3iwfEap5gTableInstance() {
  static const N3iwfEap5gTable t;
  return t;
}
const N3iwfNwuTable& N3iwfNwuTableInstance() {
  static const N3iwfNwuTable t;
  return t;
}

}  // namespace cfgtables
