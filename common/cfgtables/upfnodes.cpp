/*
 * Checks the rows of three edge node tables and gives each table its fixed schema, key prefix,
 * index column and REST path. Each ValidateAndUpdateUUID only fills a ValidateSteps with its own
 * rules and hands it, with the row text and the node id, to the shared Frame, whose result it
 * returns. The rules that more than one table can use are free functions taking the class name, so
 * a failure is reported under the calling table. The tables are reached through accessor functions
 * that each hold one constant object.
 */
#include "common/cfgtables/upfnodes.h"

#include <fmt/format.h>

#include "common/cfgtables/validators.h"
#include "common/utils/logger/log.h"

namespace cfgtables {

base::Status CheckPfcpIPv4(std::string_view cls, std::string_view what, const std::string& addr) {
  if (!IsValidIP(addr)) return CheckFailed(cls, fmt::format("{} is not valid IP", what));
  if (addr.find('.') == std::string::npos) return CheckFailed(cls, fmt::format("{} is not valid IPV4 address", what));
  return base::Ok();
}

// The bound is inclusive: 4999 is refused and 5000 passes.
base::Status CheckMinPct(std::string_view cls, int64_t pct) {
  if (pct < 5000) return CheckFailed(cls, "Minimum PCT VALUE allowed is 5000");
  return base::Ok();
}

UpfFpmTable::UpfFpmTable()
    : EdgeNodeTable("UpfFpmTable",
                    {.Schema = "(id uuid PRIMARY KEY, node_name text, log_level text, talcore_name text, "
                               "upf_dpi_enabled boolean, upf_nta_enabled boolean, upf_gtpu_dscp text)",
                     .CfgPrefix = CfgDataPrefixTaledge,
                     .SecIndexes = {"node_name"},
                     .RestPath = "/upf/fpm"}) {}

Validated UpfFpmTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  bool read = false;
  ValidateSteps<UpfFpm> steps;
  // This table's entry line has always read so; log readers match it.
  steps.entry_op = "ValidateAndUpdateUUI";
  // Changes nothing in the row; it only records that Frame got as far as this step. The flag is
  // captured by reference, so the steps must not outlive this call.
  steps.before_nid = [&read](UpfFpm&) -> base::Status {
    read = true;
    return base::Ok();
  };
  // Only NTA without DPI is refused; DPI alone, both or neither pass.
  steps.after_nid = [this](UpfFpm& r) -> base::Status {
    if (r.UpfNtaEnabled && !r.UpfDpiEnabled) return Fail("DPI should be enabled for NTA");
    return base::Ok();
  };
  Validated v = Frame(data, nid, steps);
  // Depends on the step having run, not on the outcome, so a row refused by a later step still
  // gets this line.
  if (read) logger::Trace("Leaving UpfFpmTable:ValidateAndUpdateUUID");
  return v;
}

UpfSessTable::UpfSessTable()
    : EdgeNodeTable("UpfSessTable", {.Schema = "(id uuid PRIMARY KEY, node_name text, log_level text, "
                                               "upf_pfcp_ip_addr text, talcore_name text, pct_val int)",
                                     .CfgPrefix = CfgDataPrefixTaledge,
                                     .SecIndexes = {"node_name"},
                                     .RestPath = "/upf/sess"}) {}

Validated UpfSessTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<UpfSess> steps;
  steps.after_nid = [this](UpfSess& r) -> base::Status {
    // The first failure ends the step, so a row with a bad address and a low PCT value reports
    // only the address.
    if (base::Status st = CheckPfcpIPv4(cls_, "Upf SESS PFCP IP", r.PfcpIPAddr); !st) return st;
    return CheckMinPct(cls_, r.PctVal);
  };
  return Frame(data, nid, steps);
}

UpfN4FeTable::UpfN4FeTable()
    : EdgeNodeTable("UpfN4FeTable",
                    {.Schema = "(id uuid PRIMARY KEY, node_name text, log_level text, talcore_name text, "
                               "upf_pfcp_ip_addr text, upf_pfcp_port int, upf_n1_retry_cnt int, "
                               "upf_init_hb_enabled boolean, upf_hb_timer_val int, upf_t1_timer_val int, "
                               "upf_wl_enabled boolean)",
                     .CfgPrefix = CfgDataPrefixTaledge,
                     .SecIndexes = {"node_name"},
                     .RestPath = "/upf/n4fe"}) {}

Validated UpfN4FeTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<UpfN4Fe> steps;
  steps.after_nid = [this](UpfN4Fe& r) -> base::Status {
    return CheckPfcpIPv4(cls_, "Upf N4fe PFCP IP", r.PfcpIPAddr);
  };
  return Frame(data, nid, steps);
}

// Built on the first call and shared by all callers; the language makes that first construction
// thread-safe, and the object is const afterwards.
const UpfFpmTable& UpfFpmTableInstance() {
  static const UpfFpmTable t;
  return t;
}
const UpfSessTable& UpfSessTableInstance() {
  static const UpfSessTable t;
  return t;
}
const UpfN4FeTable& UpfN4FeTableInstance() {
  static const UpfN4FeTable t;
  return t;
}

}  // namespace cfgtables
