/*
 * Describes three single-row tables of core network settings and checks a row's fields before it
 * is accepted. Each validation puts its checks into the before_nid step, where the first one that
 * fails ends the step with its message, and then passes the steps to Frame. Whether an id was
 * given decides if the caller gets the input back or a row written anew.
 */
#include "common/cfgtables/nfglobal.h"

#include "common/cfgtables/validators.h"

namespace cfgtables {

AusfGlobalTable::AusfGlobalTable()
    : RowTable("AusfGlobalTable",
               {.Schema = "(id uuid PRIMARY KEY, ausf_name text, ausf_nw_uuid text, allow_any_srv_nw_name boolean, "
                          "supp_srv_nw_names list<text>, subs_key_ttl tinyint, proc_guard_timer int, "
                          "ca_file_name text, cert_file_name text, key_file_name text, min_tls_version text, "
                          "max_tls_version text, eap_frag_size smallint, log_level text)",
                .CfgPrefix = CfgDataPrefixTalcore,
                .SecIndexes = {},
                .RestPath = "/ausf/global",
                .IsSingle = true}) {}

// The checks run from the network UUID through the serving network names and TLS versions to the
// timer, so a row with several mistakes reports only the first.
Validated AusfGlobalTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<AusfGlobal> steps;
  steps.before_nid = [this](AusfGlobal& r) -> base::Status {
    if (!IsValidUUID(r.AusfNwUUID)) return Fail("Ausf NW UUID is not Valid");
    // An absent or empty list passes, and one malformed name refuses the whole row.
    // AllowAnySrvNwName is not consulted, so the names are checked even when it is set.
    if (r.SuppSrvNwNames)
      for (const auto& n : *r.SuppSrvNwNames)
        if (!IsValidSrvNwName(n))
          return Fail("Serving network should be of the form -> 5G:mnc<MNC>.mcc<MCC>.3gppnetwork.org");
    if (!IsValidTLSVersion(r.MinTLSVersion) || !IsValidTLSVersion(r.MaxTLSVersion))
      return Fail("TLS Version is not Valid");
    // The member starts at 0, so a row that leaves the timer unset is refused; 1 is the smallest
    // value accepted.
    if (r.ProcGuardTimer < 1) return Fail("ProcGuardTimer value should be greater than 0");
    return base::Ok();
  };
  // Only without an id can the input go back as it stands, since a new id has to be written into
  // the row.
  steps.return_input = !nid.has_value();
  return Frame(data, nid, steps);
}

UdmGlobalTable::UdmGlobalTable()
    : RowTable(
          "UdmGlobalTable",
          {.Schema = "(id uuid PRIMARY KEY, udm_name text, udm_nw_uuid text, proc_guard_timer int, log_level text)",
           .CfgPrefix = CfgDataPrefixTalcore,
           .SecIndexes = {},
           .RestPath = "/udm/global",
           .IsSingle = true}) {}

// Checks the network UUID alone; a timer of 0, refused for AUSF, passes this step.
Validated UdmGlobalTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<UdmGlobal> steps;
  steps.before_nid = [this](UdmGlobal& r) -> base::Status {
    if (!IsValidUUID(r.UdmNwUUID)) return Fail("UDM NW UUID is not Valid");
    return base::Ok();
  };
  steps.return_input = !nid.has_value();
  return Frame(data, nid, steps);
}

PcfGlobalTable::PcfGlobalTable()
    : RowTable(
          "PcfGlobalTable",
          {.Schema = "(id uuid PRIMARY KEY, pcf_name text, pcf_nw_uuid text, proc_guard_timer int, log_level text)",
           .CfgPrefix = CfgDataPrefixTalcore,
           .SecIndexes = {},
           .RestPath = "/pcf/global",
           .IsSingle = true}) {}

// Follows the same pattern as UDM, with the UUID as the one field checked in this step.
Validated PcfGlobalTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<PcfGlobal> steps;
  steps.before_nid = [this](PcfGlobal& r) -> base::Status {
    if (!IsValidUUID(r.PcfNwUUID)) return Fail("PCF NW UUID is not Valid");
    return base::Ok();
  };
  steps.return_input = !nid.has_value();
  return Frame(data, nid, steps);
}

const AusfGlobalTable& AusfGlobalTableInstance() {
  static const AusfGlobalTable t;
  return t;
}
const UdmGlobalTable& UdmGlobalTableInstance() {
  static const UdmGlobalTable t;
  return t;
}
const PcfGlobalTable& PcfGlobalTableInstance() {
  static const PcfGlobalTable t;
  return t;
}

}  // namespace cfgtables
