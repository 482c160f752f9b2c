/*
 * Checks subscriber and tracing rows and rewrites the subscriber ones. Each ValidateAndUpdateUUID
 * passes its checks to Frame as the before_nid step, which edits the parsed row in place, so the
 * cleaned lists show up in the returned data. The first failed check ends the step with its text.
 * The subscriber step queries the server only once the user id has matched its pattern, and looks
 * at the remaining fields after that.
 */
#include "common/cfgtables/subscriber.h"

#include <fmt/format.h>

#include <vector>

#include "common/cfgtables/validators.h"

namespace cfgtables {

// The uniqueness of the user id is asked of the rows other than this one:
// the row named by `nid` on an update, else the id the input carries (so an
// update that does not repeat its own id is not compared with itself).

SubsMgmtTable::SubsMgmtTable()
    : RowTable("SubsMgmtTable",
               {.Schema = "(id uuid PRIMARY KEY, user_id text, auth_type text, sess_5qi smallint, sess_mbr_ul int, "
                          "sess_mbr_dl int, traffic_allowed boolean, blocked_sites list<text>, "
                          "firewall_rules list<text>)",
                .CfgPrefix = CfgDataPrefixTalcore,
                .SecIndexes = {"user_id"},
                .RestPath = "/subscriber/mgmt"}) {}

Validated SubsMgmtTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<SubsMgmt> steps;
  steps.before_nid = [this, &nid](SubsMgmt& r) -> base::Status {
    if (!IsValidUserID(r.UserID))
      return Fail(fmt::format("UserID should match the regular expression {}", kUserIDRegexText));
    auto dup = Exists("subs_mgmt", nid.value_or(r.ID), "user_id", r.UserID);
    // A query that failed says nothing about duplicates, so its error is returned instead of
    // letting the row pass.
    if (!dup) return base::Fail(dup.error());
    if (*dup) return Fail("User Id already exists");
    if (!IsValidAuthType(r.AuthType)) return Fail("AuthType should be either EAP_TLS or 5G_AKA");
    std::vector<std::string> sites;
    // An absent list counts as empty. Empty sites are dropped here and repeats below: "a", "",
    // "b", "a" becomes "a", "b".
    for (auto& s : r.BlockedSites.value_or(std::vector<std::string>{}))
      if (!s.empty()) sites.push_back(std::move(s));
    r.BlockedSites = UniqueStrSlice(sites);
    r.Sess5QI = 5;
    std::vector<std::string> rules = r.FirewallRules.value_or(std::vector<std::string>{});
    // Unlike an empty site, an empty rule is not dropped but refused. The first bad rule in input
    // order is the one named.
    for (const auto& rule : rules)
      if (!IsValidFirewallRule(rule)) return Fail(fmt::format("Firewall rule {} is not in format IP/PORT/PROTO", rule));
    r.FirewallRules = UniqueStrSlice(rules);
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

TracingConfigTable::TracingConfigTable()
    : RowTable("TracingConfigTable", {.Schema = "(id uuid PRIMARY KEY, user_id text, tracing_enabled boolean)",
                                      .CfgPrefix = CfgDataPrefixTalcore,
                                      .SecIndexes = {"user_id"},
                                      .RestPath = "/tracing/config"}) {}

Validated TracingConfigTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<TracingConfig> steps;
  steps.before_nid = [this, &nid](TracingConfig& r) -> base::Status {
    // Only uniqueness is checked here; the user id is not matched against the subscriber table's
    // pattern.
    auto dup = Exists("tracing_config", nid.value_or(r.ID), "user_id", r.UserID);
    if (!dup) return base::Fail(dup.error());
    if (*dup) return Fail("User Id already exists");
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

const SubsMgmtTable& SubsMgmtTableInstance() {
  static const SubsMgmtTable t;
  return t;
}
const TracingConfigTable& TracingConfigTableInstance() {
  static const TracingConfigTable t;
  return t;
}

}  // namespace cfgtables
