/*
 * Carries configuration rows into the running process. Registration gives the agent a callback;
 * for each row it decodes the data, stores the core name, hands it to the event poster and sets
 * the log level. Both stored names share one mutex. The callback captures this, so the object must
 * outlive the agent's use of it.
 */
#include "nwu-vici/app/nwuconfig.h"

#include "common/cfgtables/n3iwfnodes.h"
#include "common/utils/logger/log.h"
#include "talmw/cfglib/pubrow.h"
#include "talmw/cfglib/subscriber.h"
#include "talmw/logevt/logevt.h"

namespace vici {

base::Status updateLogLevel(const std::string& level) {
  logger::Trace("Entering updateLogLevel");
  auto parsed = cfglib::LogLevelOf(level);
  if (!parsed) {
    logger::Trace("Exiting updateLogLevel");
    return base::Failf("Failed to update log level..ERROR: not a valid log level: \"{}\"", level);
  }
  logger::SetLevel(*parsed);
  logger::Trace("Exiting updateLogLevel");
  return {};
}

base::Status NwuConfig::InitiateRegAndDownloadCfg(cfglib::Subscriber& agent) {
  logger::Trace("Entering NwuConfig:InitiateRegAndDownloadCfg");
  base::Status st = agent.RegisterAndDownloadCfgData({cfgtables::CfgDataTypeN3iwfNwu},
                                                     [this](const cfgtables::CfgData& d) { return ProcessPubData(d); });
  logger::Trace("Exiting NwuConfig:InitiateRegAndDownloadCfg");
  return st;
}

base::Status NwuConfig::ProcessPubData(const cfgtables::CfgData& data) {
  logger::Trace("Entering NwuConfig:ProcessPubData");
  cfgtables::N3iwfNwu row;
  // Decoding into a local row comes first, so a failed decode leaves name, poster and level
  // untouched.
  if (auto st = cfglib::ReadPubRow(data, row); !st) {
    logger::Trace("Exiting NwuConfig:ProcessPubData");
    return base::Failf("ProcessPubData Unmarshal failed:{}", st.error());
  }
  base::Status result;
  if (data.DataOp == cfgtables::CfgDataOpTypeCreate || data.DataOp == cfgtables::CfgDataOpTypeUpdate) {
    {
      // The block ends the lock before the poster and the logger are called.
      std::lock_guard l(mu_);
      talCoreName_ = row.TalCoreName;
    }
    logevt::TalLogEvt::SetTalcoreName(poster_.get(), row.TalCoreName);
    // Applied last: a row with core "c1" and level "verbose" returns an error, yet "c1" is already
    // in place.
    result = updateLogLevel(row.LogLevel);
  }
  logger::Trace("Exiting NwuConfig:ProcessPubData");
  return result;
}

std::string NwuConfig::TalCoreName() const {
  std::lock_guard l(mu_);
  return talCoreName_;
}

std::string NwuConfig::TalEdgeName() const {
  std::lock_guard l(mu_);
  return talEdgeName_;
}

void NwuConfig::SetTalEdgeName(std::string name) {
  std::lock_guard l(mu_);
  talEdgeName_ = std::move(name);
}

}  // namespace vici
