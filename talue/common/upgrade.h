// The upgrade settings: whether the service checks for a new version of
// itself, whether it would upgrade on its own and how often, the installed
// version, the state of an upgrade and the times of the last and next check.
// One record per process, stored inside the user configuration under
// "upgrade_config". The check itself finds nothing to install here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/base/json.h"

namespace tcommon {

enum class UpgradeStatus : uint8_t { None = 0, InProgress = 1, Done = 2 };
// "None", "InProgress", "Done"; "" for any other value.
std::string String(UpgradeStatus s);

using UpgradeFunc = std::function<base::Status()>;

class UpgradeConfig : public std::enable_shared_from_this<UpgradeConfig> {
 public:
  UpgradeConfig& WithVersionCheck(bool on);
  UpgradeConfig& WithAutoUpgrade(bool on);
  UpgradeConfig& WithUpgradeDurationSec(int64_t seconds);
  UpgradeConfig& WithUpgradeFunc(UpgradeFunc f);

  void Init();
  // {"upgrade_config": {"auto","candidate","duration","installed","last_trigger","next_trigger","running"}}
  base::Result<std::string> ToJSONSlice();
  // Changes the settings from a map ("instant", "duration", "auto") and
  // applies them; writes the configuration whenever a map is given.
  base::Status HandleUpgradeConfig(const base::Json* settings);
  void HandleUpgradeConfigTOps(const base::Json* settings);

  void EnablePeriodicUpgrade();
  void DisablePeriodicUpgrade();
  void StopPeriodicUpgrade();
  void resetUpgradeTimer(int64_t seconds);
  void StartPeriodicUpgrade();

  // The saved form (keys in their fixed order) and its reader.
  base::Json ToJson();
  static std::shared_ptr<UpgradeConfig> FromJson(const base::Json& j);

  // Snapshots for tests and the status.
  bool IsRunning();
  int64_t GetDurationSec();
  bool GetAuto();
  bool GetVersionCheck();
  std::string GetInstalled();
  UpgradeStatus GetStatus();
  std::string GetNextTrigger();
  std::string GetLastTrigger();
  void SetInstalledForTest(const std::string& v);
  void SetStatusForTest(UpgradeStatus s);
  void SetNextTriggerForTest(const std::string& v);

  // Real time EnablePeriodicUpgrade waits for the task (tests shorten it).
  std::chrono::milliseconds startPoll{500};
  std::chrono::milliseconds startLimit{10000};

 private:
  void WithAutoUpgradeLocked(bool on);
  void WithUpgradeDurationSecLocked(int64_t seconds);

  std::mutex mu_;
  std::condition_variable stopped_;  // the task has cleared its state after a stop
  bool VersionCheck = false;
  bool Auto = false;
  int64_t DurationSec = 0;
  bool instantUpgrade = false;
  bool resetTimer = false;
  bool running = false;
  std::shared_ptr<base::Chan<bool>> stopChan;
  std::shared_ptr<base::Timer> timer;
  UpgradeFunc upgradeFunc;
  std::string Installed;
  std::string Candidate;
  UpgradeStatus Status = UpgradeStatus::None;
  std::string NextUpgradeTriggerTime;
  std::string LastUpgradeTriggerTime;
};

// The process-wide instance: the first of these two calls decides it.
std::shared_ptr<UpgradeConfig> GetUpgradeConfigInstance();
std::shared_ptr<UpgradeConfig> SetUpgradeConfigInstance(std::shared_ptr<UpgradeConfig> saved);
// Forgets the instance (tests).
void ResetUpgradeConfigInstanceForTest();

// The platform's upgrade and disable steps: nothing on this platform.
base::Status doUpgrade();
void disableUpgradeService();

}  // namespace tcommon
