// The per-subscriber tables: the management row (authentication type,
// session QoS and rates, traffic permission, blocked sites, firewall rules)
// and the tracing switch. Both of scope talcore, unique by user id, without
// dependants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cfgtables/rowjson.h"
#include "common/cfgtables/tablebase.h"

namespace cfgtables {

struct SubsMgmt {
  Uuid ID;
  std::string UserID;
  std::string AuthType;
  uint8_t Sess5QI = 0;  // set by the table
  uint64_t SessMbrUl = 0;
  uint64_t SessMbrDl = 0;
  bool IsTrafficAllowed = false;
  TextList BlockedSites;
  TextList FirewallRules;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("user_id", r.UserID);
    f("auth_type", r.AuthType);
    f("sess_5qi", r.Sess5QI);
    f("sess_mbr_ul", r.SessMbrUl);
    f("sess_mbr_dl", r.SessMbrDl);
    f("traffic_allowed", r.IsTrafficAllowed);
    f("blocked_sites", r.BlockedSites);
    f("firewall_rules", r.FirewallRules);
  }
};

struct TracingConfig {
  Uuid ID;
  std::string UserID;
  bool IsTracingEnabled = false;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("user_id", r.UserID);
    f("tracing_enabled", r.IsTracingEnabled);
  }
};

// The subscriber row: the user id checked and unique, the blocked sites and
// firewall rules cleaned of empties and repeats, the session 5QI set to 5.
class SubsMgmtTable final : public RowTable<SubsMgmt> {
 public:
  SubsMgmtTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

class TracingConfigTable final : public RowTable<TracingConfig> {
 public:
  TracingConfigTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

const SubsMgmtTable& SubsMgmtTableInstance();
const TracingConfigTable& TracingConfigTableInstance();

}  // namespace cfgtables
