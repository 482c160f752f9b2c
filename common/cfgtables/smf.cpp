/*
 * Validates rows posted as JSON for five tables and decides whether a stored row may be deleted.
 * Each validation fills a ValidateSteps and hands it to Frame: the before_nid step checks what the
 * row alone can show, and the after_nid step queries the configuration server once the row carries
 * its final id. Delete checks read the row themselves and then look for rows of other tables that
 * refer to it. Both return the first failure they meet, so the order of the checks decides which
 * message a caller sees and which queries are made. The table objects are const and keep no state
 * between calls.
 */
#include "common/cfgtables/smf.h"

#include <fmt/format.h>

#include <utility>

#include "common/cfgtables/validators.h"
#include "common/utils/logger/log.h"

namespace cfgtables {

// The column names repeat the keys in SmfGlobal::Fields, so a rename has to be made in both
// places.
SmfGlobalTable::SmfGlobalTable()
    : RowTable("SmfGlobalTable",
               {.Schema = "(id uuid PRIMARY KEY, smf_name text, smf_nw_uuid text, pfcp_retrns_count tinyint, "
                          "pfcp_retrns_timer int, pfcp_assoc_retry int, pfcp_hb_interval int, pfcp_smf_node_ip text, "
                          "proc_guard_timer int, log_level text, lgw_res_ip int)",
                .CfgPrefix = CfgDataPrefixTalcore,
                .SecIndexes = {},
                .RestPath = "/smf/global",
                .IsSingle = true}) {}

Validated SmfGlobalTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<SmfGlobal> steps;
  // This check needs neither the id nor the server, so a bad UUID is refused before either
  // matters.
  steps.before_nid = [this](SmfGlobal& r) -> base::Status {
    if (!IsValidUUID(r.SmfNwUUID)) return Fail("SMF NW UUID is not Valid");
    return base::Ok();
  };
  // Without a nid the checks still run, but the caller gets its own text back, unknown keys
  // included. With a nid the row is written out anew, and fields that were not sent appear with
  // their defaults, for example "pfcp_assoc_retry":0.
  steps.return_input = !nid.has_value();
  return Frame(data, nid, steps);
}

// The index is on dnn because the duplicate check below looks rows up by that column. IsParent
// goes together with the override of CheckDependecyForDelete, here and in the two other tables
// that set it.
SmfDnnTable::SmfDnnTable()
    : RowTable("SmfDnnTable", {.Schema = "(id uuid PRIMARY KEY, dnn text, pcf_enabled boolean, dns_v4 text, "
                                         "dns_v6 text, ladn_enabled boolean, plmn_id text)",
                               .CfgPrefix = CfgDataPrefixTalcore,
                               .SecIndexes = {"dnn"},
                               .RestPath = "/smf/dnn",
                               .IsParent = true}) {}

Validated SmfDnnTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<SmfDnn> steps;
  // Runs after the nid is applied because the query passes r.ID to leave the row itself out; with
  // the old id, saving a row again under its nid would find itself as a duplicate.
  steps.after_nid = [this](SmfDnn& r) -> base::Status {
    auto dup = Exists("smf_ip_dnn", r.ID, "dnn", r.Dnn);
    // A failed query is passed on as its own error and is not taken for "no duplicate".
    if (!dup) return base::Fail(dup.error());
    // The name comes before the addresses, so a taken name is reported even when a DNS field is
    // bad too.
    if (*dup) return Fail(fmt::format("Dnn '{}' already exists", r.Dnn));
    // Either field takes an address of either family.
    if (!r.DNSV4.empty() && !IsValidIP(r.DNSV4)) return Fail("Invalid DNS v4 Ip");
    if (!r.DNSV6.empty() && !IsValidIP(r.DNSV6)) return Fail("Invalid DNS v6 Ip");
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

DeleteCheck SmfDnnTable::CheckDependecyForDelete(std::string_view data) const {
  logger::Tracef("Entering {}:CheckDependecyForDelete", cls_);
  SmfDnn row{};
  // A row that cannot be parsed ends the check here, before any query.
  if (auto st = ReadRow(data, row); !st) {
    logger::Errorf("{}:Unmarshal failed:{}", cls_, st.error());
    return {{}, ErrBadJSONRequest()};
  }
  // The pools name no DNN column; the server answers for the column as it
  // sees fit (none of its rows has it, so no pool uses the DNN).
  auto used = Exists("smf_ip_range", std::nullopt, "dnn", row.Dnn);
  // A failed query is returned as an error, so it is not mistaken for an unused DNN.
  if (!used) return {{}, used.error()};
  if (*used) return {{}, Fail("Dnn used in IP Range. Cannot be deleted").error()};
  return {};
}

SmfDnnIPPoolMapTable::SmfDnnIPPoolMapTable()
    : RowTable("SmfDnnIPPoolMapTable",
               {.Schema = "(id uuid PRIMARY KEY, dnn_name text, ip_pool text, dnn_ip_pool text)",
                .CfgPrefix = CfgDataPrefixTalcore,
                .SecIndexes = {"dnn_ip_pool"},
                .RestPath = "/smf/dnn-ippool-map",
                .IsParent = true}) {}

Validated SmfDnnIPPoolMapTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<SmfDnnIPPoolMap> steps;
  steps.after_nid = [this](SmfDnnIPPoolMap& r) -> base::Status {
    // Overwrites whatever the caller sent, and must come before the query, which looks for the
    // joined value: "internet" and "pool1" give "internet-pool1".
    r.DnnIPPool = r.Dnn + "-" + r.IPPool;
    auto dup = Exists("smf_dnn_ip_pool_map", r.ID, "dnn_ip_pool", r.DnnIPPool);
    if (!dup) return base::Fail(dup.error());
    if (*dup) return Fail(fmt::format("Entry '{}' already exists", r.DnnIPPool));
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

// The row is not even parsed, so malformed text gets the same empty result.
DeleteCheck SmfDnnIPPoolMapTable::CheckDependecyForDelete(std::string_view) const {
  logger::Tracef("Entering {}:CheckDependecyForDelete", cls_);
  logger::Tracef("Exiting {}:CheckDependecyForDelete", cls_);
  return {};
}

SmfUpfInfoTable::SmfUpfInfoTable()
    : RowTable("SmfUpfInfoTable", {.Schema = "(id uuid PRIMARY KEY, upf_ip_port text, upf_fqdn text, upf_name text, "
                                             "dns_v4 list<text>, dns_v6 list<text>)",
                                   .CfgPrefix = CfgDataPrefixTalcore,
                                   .SecIndexes = {"upf_ip_port", "upf_fqdn"},
                                   .RestPath = "/smf/upf",
                                   .IsParent = true}) {}

Validated SmfUpfInfoTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  // At most two entries, counted before any is parsed; empty entries pass
  // and stay.
  auto dns = [this](const TextList& list, std::string_view max_text, std::string_view bad_text) -> base::Status {
    // An absent list differs from an empty one: it passes here and is written back as null.
    if (!list) return base::Ok();
    if (list->size() > 2) return Fail(std::string(max_text));
    for (const auto& ip : *list)
      if (!ip.empty() && !IsValidIP(ip)) return Fail(std::string(bad_text));
    return base::Ok();
  };
  ValidateSteps<SmfUpfInfo> steps;
  // Capturing dns by reference holds because dns and steps both outlive the call to Frame below.
  steps.before_nid = [this, &dns](SmfUpfInfo& r) -> base::Status {
    // The address is checked before the lists, so its message wins when both are bad. A bracketed
    // form such as [2001:db8::1]:8805 passes as well.
    if (!IsIpv4Port(r.IPPort)) return Fail("IPPort is not Valid");
    if (base::Status st = dns(r.DNSV4, "Max 2 DNS v4 ips allowed", "DNSV4 IP validation failed"); !st) return st;
    return dns(r.DNSV6, "Max 2 DNS v6 ips allowed", "DNSV6 IP validation failed");
  };
  // Two separate lookups, so a row clashes if either value is taken by another id. A hit on the
  // address returns before the FQDN is queried.
  steps.after_nid = [this](SmfUpfInfo& r) -> base::Status {
    auto port = Exists("smf_upf_info", r.ID, "upf_ip_port", r.IPPort);
    if (!port) return base::Fail(port.error());
    if (*port) return Fail("IPPort already exists");
    auto fqdn = Exists("smf_upf_info", r.ID, "upf_fqdn", r.Fqdn);
    if (!fqdn) return base::Fail(fqdn.error());
    if (*fqdn) return Fail("FQDN already exists");
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

DeleteCheck SmfUpfInfoTable::CheckDependecyForDelete(std::string_view data) const {
  logger::Tracef("Entering {}:CheckDependecyForDelete", cls_);
  logger::Error("This is not parent table. Nothing to check");
  SmfUpfInfo row{};
  if (auto st = ReadRow(data, row); !st) {
    logger::Errorf("{}:Unmarshal failed:{}", cls_, st.error());
    return {{}, ErrBadJSONRequest()};
  }
  // No id is left out of this search or the next, because the matches are rows of other tables.
  // They name the UPF by address and port, so row.IPPort is the value compared, not row.ID.
  auto sel = Exists("smf_upf_selection", std::nullopt, "upf_id", row.IPPort);
  if (!sel) return {{}, sel.error()};
  if (*sel) return {{}, Fail("mfUpfInfoTable:Upf already in use in Upf Selection").error()};
  auto pool = Exists("smf_ip_range", std::nullopt, "upf_id", row.IPPort);
  if (!pool) return {{}, pool.error()};
  if (*pool) return {{}, Fail("mfUpfInfoTable:Upf already in use in IP POOL").error()};
  return {};
}

SmfUpfSelectionInfoTable::SmfUpfSelectionInfoTable()
    : RowTable("SmfUpfSelectionInfoTable", {.Schema = "(id uuid PRIMARY KEY, an_type text, an_id text, upf_id text)",
                                            .CfgPrefix = CfgDataPrefixTalcore,
                                            .SecIndexes = {"an_type", "an_id", "upf_id"},
                                            .RestPath = "/smf/upf-selection"}) {}

Validated SmfUpfSelectionInfoTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<SmfUpfSelectionInfo> steps;
  steps.after_nid = [this](SmfUpfSelectionInfo& r) -> base::Status {
    // An empty text means that no row has this id, which makes the rule new. Under a fresh nid an
    // already completed "5gaccess-17" therefore counts as new and becomes "5gaccess-5gaccess-17".
    auto stored = RowByID("smf_upf_selection", r.ID);
    if (!stored) return base::Fail(stored.error());
    logger::Debugf("jsonStr : {}", *stored);
    // A new rule's id is qualified by its type ("default" always has id 0);
    // a stored rule's already is and stays as sent, the default rule's too
    // (were it set back to "0", a second default rule would pass as new).
    if (stored->empty()) {
      // Whatever id was sent with "default" is dropped: 42 becomes 0, then "default-0" below. A
      // second default rule thus ends in the same an_id and is refused by the duplicate check.
      if (r.AnType == "default") r.AnID = "0";
      r.AnID = r.AnType + "-" + r.AnID;
    }
    // Must follow the completion above, since stored rows hold the completed form.
    auto dup = Exists("smf_upf_selection", r.ID, "an_id", r.AnID);
    if (!dup) return base::Fail(dup.error());
    if (*dup) return Fail("Entry already exists");
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

// Built on the first call and shared from then on; the language makes that first call safe across
// threads. The same holds for the accessors below.
const SmfGlobalTable& SmfGlobalTableInstance() {
  static const SmfGlobalTable t;
  return t;
}
const SmfDnnTable& SmfDnnTableInstance() {
  static const SmfDnnTable t;
  return t;
}
const SmfDnnIPPoolMapTable& SmfDnnIPPoolMapTableInstance() {
  static const SmfDnnIPPoolMapTable t;
  return t;
}
const SmfUpfInfoTable& SmfUpfInfoTableInstance() {
  static const SmfUpfInfoTable t;
  return t;
}
const SmfUpfSelectionInfoTable& SmfUpfSelectionInfoTableInstance() {
  static const SmfUpfSelectionInfoTable t;
  return t;
}

}  // namespace cfgtables
