#include "talmw/mwmain/mwconfig.h"

#include <string>

#include "common/utils/logger/log.h"
#include "talmw/cfglib/pubrow.h"
#include "talmw/utils/env.h"

namespace mwmain {

namespace {

// Takes every field of `row` but the connection settings, which `cfg` keeps.
void TakeRow(cfgtables::TalcGlobal& cfg, cfgtables::TalcGlobal row) {
  row.NatsServer = std::move(cfg.NatsServer);
  row.RedisMaster = std::move(cfg.RedisMaster);
  row.RedisSlave = std::move(cfg.RedisSlave);
  cfg = std::move(row);
}

}  // namespace

base::Status MWConfig::ProcessPubData(const cfgtables::CfgData& data) {
  logger::Trace("Entering MWConfig:ProcessPubData");
  cfgtables::TalcGlobal row;
  if (auto st = cfglib::ReadPubRow(data, row); !st) {
    logger::Errorf("ProcessPubData Unmarshal failed:{}", st.error());
    return st;
  }

  std::lock_guard l(mu_);
  if (data.DataOp == cfgtables::CfgDataOpTypeCreate && row.ID != cfg_.ID) {
    logger::Info("ID not matching. must be initial cfg");
    TakeRow(cfg_, std::move(row));
    cfg_.MetricsPort = mwutils::GetEnvString("METRICS_PORT", ":8080");
    cfg_.MetricsSuffix = mwutils::GetEnvString("METRICS_SUFFIX", "/metrics");
    return base::Ok();
  }
  if (row.LogLevel != cfg_.LogLevel) {
    logger::Infof("LogLevel Changed from:{} to:{}", cfg_.LogLevel, row.LogLevel);
    // A text that names no level leaves the service log as it is: a misspelt
    // level must not silence it.
    if (auto level = cfglib::LogLevelOf(row.LogLevel)) {
      logger::SetLevel(*level);
    } else {
      logger::Errorf("ProcessPubData: log level {} names no level; the log keeps its level", row.LogLevel);
    }
  }
  TakeRow(cfg_, std::move(row));
  return base::Ok();
}

void MWConfig::InitiateRegAndDownloadCfg(cfglib::Subscriber& cfgagent) {
  logger::Trace("Entering MWConfig:InitiateRegAndDownloadCfg");
  (void)cfgagent.RegisterAndDownloadCfgData({cfgtables::CfgDataTypeTalcGlobal},
                                            [this](const cfgtables::CfgData& d) { return ProcessPubData(d); });
}

}  // namespace mwmain
