// The service program's life cycle: the folders and paths it settles at
// start, the service object the wrapper runs (Init, Start, Stop), the daemon
// core that opens the UI command socket and brings the UE application up,
// and the process clock setting for tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "platform/services/services.h"
#include "talue/common/userconfig.h"

namespace talue {

// The folders and files of one start.
struct Paths {
  std::string dataDir, appDir;
  std::string logFile;             // data/log/talvo.log
  std::string confFile;            // data/conf/talclient.conf
  std::string servicePath;         // app/bin/charon-svc
  std::string strongswanConfFile;  // data/conf/charon/strongswan.conf
  bool defaulted = false;          // TALVO_DATA or TALVO_APP empty or missing
};
// Derives the paths from the two variables' values (empty: the defaults).
Paths DerivePaths(const std::string& envData, const std::string& envApp);
// The paths settled by Start.
Paths CurrentPaths();

// The log folder of a log file path: the path without "/talvo.log".
std::string LogDirOf(const std::string& logFile);

// The service state record (the connection as the UI sees it).
struct ServiceState {
  std::string State = "SessionDisconnected";
  int64_t StartTime = 0;
  int64_t TotalTime = 0;
  std::string ServerName;
  std::string ServerIp;
  bool InitComplete = false;
};
extern std::mutex gsLock;
extern std::shared_ptr<ServiceState> currState;

// The one configuration record of the process.
std::shared_ptr<tcommon::UserConfig> GetUserConfig();

// Start-up completions of the record's nested settings.
void loggerInit();
void upgradeInit();
void mtuInit();

// The UI command port (CORVANTA_CMD_PORT, default 9483), on 127.0.0.1.
inline constexpr int kDefaultCmdPort = 9483;
int CmdPort();

// Opens the UI command socket: UDP on 127.0.0.1 and the command port.
base::Result<int> startUdpServer();

class TalueService : public platform::services::Service {
 public:
  base::Status Init(bool is_service) override;
  base::Status Start() override;
  base::Status Stop() override;
};

// The daemon core, run as a task by Start.
void StartTalue();

// The program entry's work: runs TalueService under the wrapper and ends the
// process through the exit function with the wrapper's status.
int setup(int argc, char** argv);

// A clock that runs `scale` times faster than real time (CORVANTA_TIME_SCALE,
// for tests only); installed as the process clock by the program when the
// setting is above 1.
std::shared_ptr<base::Clock> NewScaledClock(double scale);
double TimeScaleSetting();

}  // namespace talue
