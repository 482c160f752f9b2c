/*
 * Describes the one-row table of global settings and validates a new row: the checks are packed
 * into one step, which goes with the data to the inherited frame.
 */
#include "common/cfgtables/talcglobal.h"

#include "common/cfgtables/validators.h"

namespace cfgtables {

TalcGlobalTable::TalcGlobalTable()
    : RowTable("TalcGlobalTable",
               // The store's columns: fluent_server stands before nats_server,
               // unlike the record.
               {.Schema = "(id uuid PRIMARY KEY, redis_master text, redis_slave text, jeager_server text, "
                          "log_level text, tracer_enabled boolean, metrics_enabled boolean, metrics_suffix text, "
                          "metrics_port text, nats_enabled boolean, config_enabled boolean, fluent_server text, "
                          "nats_server text)",
                .CfgPrefix = CfgDataPrefixTalcore,
                .SecIndexes = {},
                .RestPath = "/talc/global",
                .IsSingle = true}) {}

Validated TalcGlobalTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<TalcGlobal> steps;
  steps.before_nid = [this](TalcGlobal& r) -> base::Status {
    // The master is required; the replica may be empty. The first failing check decides the error.
    if (!IsHostPort(r.RedisMaster)) return Fail("Redis Master is not Valid");
    if (!r.RedisSlave.empty() && !IsHostPort(r.RedisSlave)) return Fail("Redis Slave is not Valid");
    // The address matters only while the tracer is on: with tracer_enabled false this step accepts
    // whatever jeager_server holds.
    if (r.TracerEnabled && (r.JeagerServer.empty() || !IsHostPort(r.JeagerServer)))
      return Fail("Jaeger Server is not Valid");
    if (r.NatsEnabled && (r.NatsServer.empty() || !IsValidURL(r.NatsServer))) return Fail("Nats Server is not Valid");
    if (!r.FluentServer.empty() && !IsValidURL(r.FluentServer)) return Fail("Fluent Server is not Valid");
    // Overrides the input: config_enabled false becomes true. As r is a reference, the change
    // reaches the caller's record.
    r.CfgMgrEnabled = true;
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

// Built on the first call; later calls return the same object.
const TalcGlobalTable& TalcGlobalTableInstance() {
  static const TalcGlobalTable t;
  return t;
}

}  // namespace cfgtables
