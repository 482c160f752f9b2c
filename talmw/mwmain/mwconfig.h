// The middleware's global configuration record: where the session store, the
// tracing collector, the messaging server and the log collector are, the
// service log's level and the component switches. It follows the one row of
// the table talc_global that the configuration manager publishes.
//
// The first CREATE row with another id is the initial configuration: every
// field is taken but the connection settings, and the metrics port and path
// come from METRICS_PORT and METRICS_SUFFIX (defaults ":8080", "/metrics").
// Any later row first applies its log level to the service log when the text
// changed, then every field but the connection settings, the metrics values
// included. The connection settings (NatsServer, RedisMaster, RedisSlave)
// are never changed by a row. Rows are applied one at a time under the
// record's lock.
#pragma once

#include <mutex>

#include "common/base/error.h"
#include "common/cfgtables/cfgdata.h"
#include "common/cfgtables/talcglobal.h"
#include "talmw/cfglib/subscriber.h"

namespace mwmain {

class MWConfig {
 public:
  // `initial` holds the connection settings the owner knows (the rest is
  // usually empty until the first row).
  explicit MWConfig(cfgtables::TalcGlobal initial = {}) : cfg_(std::move(initial)) {}

  // The callback for the rows of talc_global. A row that cannot be read is
  // logged and returned as an error; the record is unchanged.
  base::Status ProcessPubData(const cfgtables::CfgData& data);
  // Registers ProcessPubData with the agent for talc_global, which downloads
  // the row. A failed registration is not reported (the agent logged it).
  void InitiateRegAndDownloadCfg(cfglib::Subscriber& cfgagent);

  // The record's fields as they now are.
  cfgtables::TalcGlobal Values() const {
    std::lock_guard l(mu_);
    return cfg_;
  }

 private:
  mutable std::mutex mu_;
  cfgtables::TalcGlobal cfg_;
};

}  // namespace mwmain
