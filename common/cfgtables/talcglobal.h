// The middleware's global settings that every cloud-side component uses:
// data servers, tracer, metrics, publish/subscribe messaging, configuration
// agent and log collector. One row, of scope talcore, without dependants.
// The middleware configuration receives this record for table type 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/cfgtables/rowjson.h"
#include "common/cfgtables/tablebase.h"

namespace cfgtables {

struct TalcGlobal {
  Uuid ID;
  std::string RedisMaster;   // host:port of the master data server
  std::string RedisSlave;    // host:port of its replica
  std::string JeagerServer;  // host:port of the tracing collector
  std::string LogLevel;
  bool TracerEnabled = false;
  bool MetricsEnabled = false;
  std::string MetricsSuffix;
  std::string MetricsPort;
  bool NatsEnabled = false;
  bool CfgMgrEnabled = false;  // set by the table
  std::string NatsServer;      // URL of the messaging server
  std::string FluentServer;    // URL of the log collector

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("redis_master", r.RedisMaster);
    f("redis_slave", r.RedisSlave, OmitEmpty);
    f("jeager_server", r.JeagerServer, OmitEmpty);
    f("log_level", r.LogLevel);
    f("tracer_enabled", r.TracerEnabled);
    f("metrics_enabled", r.MetricsEnabled);
    f("metrics_suffix", r.MetricsSuffix, OmitEmpty);
    f("metrics_port", r.MetricsPort, OmitEmpty);
    f("nats_enabled", r.NatsEnabled);
    f("config_enabled", r.CfgMgrEnabled);
    f("nats_server", r.NatsServer, OmitEmpty);
    f("fluent_server", r.FluentServer, OmitEmpty);
  }
};

class TalcGlobalTable final : public RowTable<TalcGlobal> {
 public:
  TalcGlobalTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

const TalcGlobalTable& TalcGlobalTableInstance();

}  // namespace cfgtables
