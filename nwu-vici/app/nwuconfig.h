// The configuration of the VICI session server: it follows the "n3iwf_nwu"
// rows of the configuration tables through the configuration agent. A row
// created or updated names the core the server belongs to (kept here and
// given to the event poster) and the level of the process log.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/base/error.h"
#include "common/cfgtables/cfgdata.h"

namespace cfglib {
class Subscriber;
}
namespace logevt {
class TalLogEvt;
}

namespace vici {

// Sets the process log's level by name, in any case: "panic", "fatal",
// "error", "warn" or "warning", "info", "debug", "trace". Another name is the
// error "Failed to update log level..ERROR: <why>" and leaves the level alone.
base::Status updateLogLevel(const std::string& level);

class NwuConfig {
 public:
  // `poster`: the event poster whose core name follows the rows (may be
  // none).
  explicit NwuConfig(std::shared_ptr<logevt::TalLogEvt> poster = nullptr) : poster_(std::move(poster)) {}

  // Registers ProcessPubData with the agent for the "n3iwf_nwu" rows; the
  // agent downloads the existing rows before it returns. Its error is the
  // result.
  base::Status InitiateRegAndDownloadCfg(cfglib::Subscriber& agent);

  // One row. CREATE and UPDATE take the core name (here and in the poster)
  // and apply the log level, whose error is the result; READ and DELETE
  // change nothing. A row that does not decode is an error and changes
  // nothing. Safe to run on several tasks at once.
  base::Status ProcessPubData(const cfgtables::CfgData& data);

  // The names written into log events and alarms. No row sets the edge
  // name; the server's creator may.
  std::string TalCoreName() const;
  std::string TalEdgeName() const;
  void SetTalEdgeName(std::string name);

 private:
  std::shared_ptr<logevt::TalLogEvt> poster_;
  mutable std::mutex mu_;
  std::string talCoreName_;
  std::string talEdgeName_;
};

}  // namespace vici
