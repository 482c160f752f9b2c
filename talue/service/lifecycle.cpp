/*
 * Turns the two folder variables into a set of paths, completes the configuration record from
 * them, and then runs a daemon that answers commands on a loopback UDP socket. Start does the
 * ordered set-up itself and leaves the daemon core to a background task, which waits for a signal
 * and then closes the socket. The nested settings follow one pattern: take the stored object or a
 * fresh one, make it the live instance, put it back in the record and save. The paths must be
 * settled before the record is read, and the log folder before the logger opens. A scaled clock
 * that stretches elapsed time closes the code.
 */
#include "talue/service/lifecycle.h"
#include "talue/service/policycmds.h"
#include "talue/service/root.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/base/task.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "common/utils/logger/logger.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/netif/netif.h"
#include "platform/netstate/netstate.h"
#include "platform/paths.h"
#include "talue/common/diagnostics.h"
#include "talue/common/hooks.h"
#include "talue/common/upgrade.h"
#include "talue/service/bringup.h"
#include "talue/service/commands.h"
#include "talue/service/ikedaemon.h"
#include "talue/service/portrewrite.h"
#include "talue/service/sessionctl.h"
#include "talue/service/status.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/alwaysconnected.h"
#include "ueapp/common/state.h"
#include "ueapp/common/tpm/tpm.h"

namespace talue {

namespace fs = std::filesystem;

// Held while Start replaces the pointer below, which is null until then.
std::mutex gsLock;
std::shared_ptr<ServiceState> currState;

namespace {

// Guards g_paths. The g_config pointer needs no lock because it is set once at static
// initialization and not reassigned; access to the record's fields goes through its With.
std::mutex g_mu;
Paths g_paths;
std::shared_ptr<tcommon::UserConfig> g_config = std::make_shared<tcommon::UserConfig>();
// -1 means that no command socket is open.
std::atomic<int> g_cmdSock{-1};

// A missing variable and an empty one both give "", so callers treat the two alike.
std::string Env(const char* name) { return platform::EnvVar(name).value_or(""); }

}  // namespace

// Each folder falls back on its own. With "/d" and "", the configuration file is
// /d/conf/talclient.conf while servicePath stays under the default application folder, and
// `defaulted` is true because one value was missing.
Paths DerivePaths(const std::string& envData, const std::string& envApp) {
  Paths p;
  p.dataDir = envData.empty() ? platform::kDefaultDataDir : envData;
  p.appDir = envApp.empty() ? platform::kDefaultAppDir : envApp;
  p.defaulted = envData.empty() || envApp.empty();
  p.logFile = p.dataDir + "/log/talvo.log";
  p.confFile = p.dataDir + "/conf/talclient.conf";
  p.servicePath = p.appDir + "/bin/charon-svc";
  p.strongswanConfFile = p.dataDir + "/conf/charon/strongswan.conf";
  return p;
}

// Returns a copy made under the lock, so the caller can keep it without locking. Before Start has
// stored the paths, its strings are empty.
Paths CurrentPaths() {
  std::lock_guard lk(g_mu);
  return g_paths;
}

std::string LogDirOf(const std::string& logFile) {
  const std::string tail = "/talvo.log";
  // The size test comes first because the unsigned subtraction would wrap on a path shorter than
  // the tail. "/d/log/talvo.log" has 16 characters and the tail 10, which leaves "/d/log"; a path
  // with another ending comes back whole.
  if (logFile.size() >= tail.size() && logFile.compare(logFile.size() - tail.size(), tail.size(), tail) == 0)
    return logFile.substr(0, logFile.size() - tail.size());
  return logFile;
}

std::shared_ptr<tcommon::UserConfig> GetUserConfig() { return g_config; }

int CmdPort() { return platform::EnvPort("CORVANTA_CMD_PORT", kDefaultCmdPort); }

// Needs LogFile set in the record beforehand, since the log folder is cut from it.
void loggerInit() {
  utils::Guarded(true, [] {
    auto cfg = GetUserConfig();
    std::string logDir = LogDirOf(cfg->With([](auto& c) { return c.LogFile; }));
    // The callbacks hold their own shared pointer to the record, so it lives as long as they do.
    tcommon::SetLogUploaderFunc([cfg] { return cfg->handleLogUpload(); });
    tcommon::SetUpdateLocalConfFunc([cfg] { return cfg->updateConfig(); });
    auto saved = cfg->With([](auto& c) { return c.LoggerConfig; });
    std::shared_ptr<logger::LoggerConfig> lc;
    // One day, unless the stored settings carry an upload interval. That value is read under the
    // stored object's own mutex, which is released before the object is handed to the logger.
    int64_t uploadSec = 86400;
    if (saved) {
      {
        std::lock_guard l(saved->mu);
        if (saved->LogUploadConfig) uploadSec = saved->LogUploadConfig->DurationSec;
      }
      lc = logger::SetLoggerConfigInstance(saved);
    } else {
      lc = logger::newLoggerConfig();
      lc->WithLogRotate(true).WithLogCleanup(true).WithLogDir(logDir).WithLogFilePrefix("talvo");
    }
    // The record shares the live object, so the save at the end writes the settings applied below
    // as well.
    cfg->With([&](auto& c) { c.LoggerConfig = lc; });
    // Applied to stored and fresh settings alike: what an earlier run saved for these fields is
    // overwritten, except the upload interval, which was carried over in uploadSec.
    lc->WithLogRotate(true)
        .WithLogCleanup(true)
        .WithLogDir(logDir)
        .WithLogFilePrefix("talvo")
        .WithLogFileTimeFormat(logger::ServiceLogFileTimeFormat)
        .WithLogRotateVersion(logger::LogRotateVersion1)
        .WithMaxNumOfLogFiles(5)
        .WithLogCleanupOlderThan(base::Hour * 24)
        .WithLogRotationDuration(base::Hour * 24 * 7)
        .WithCompressionType(logger::ZipCompressionType)
        .WithLogUploadDurationSec(uploadSec)
        .WithLogUploadFunc([cfg] { return cfg->handleLogUpload(); })
        .WithLogUploadAuto(false);
    lc->Init();
    base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
  });
}

void upgradeInit() {
  utils::Guarded(true, [] {
    auto cfg = GetUserConfig();
    auto saved = cfg->With([](auto& c) { return c.UpgradeConfig; });
    std::shared_ptr<tcommon::UpgradeConfig> u;
    if (saved) {
      u = tcommon::SetUpgradeConfigInstance(saved);
    } else {
      u = tcommon::GetUpgradeConfigInstance();
      // Defaults for a record without upgrade settings; stored ones are taken as they are.
      u->WithUpgradeDurationSec(86400).WithAutoUpgrade(false).WithVersionCheck(true);
    }
    cfg->With([&](auto& c) { c.UpgradeConfig = u; });
    // Init runs in a task so that the start need not wait for it. The save comes after Init so
    // that what Init fills in reaches the file too.
    utils::GoGuarded([u, cfg] {
      u->Init();
      base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
    });
  });
}

void mtuInit() {
  utils::Guarded(true, [] {
    auto cfg = GetUserConfig();
    cfg->With([](auto& c) {
      if (c.TunMTU != 0) common::TunMTU.Set(c.TunMTU);
      // Reading the value back catches a stored MTU that left the shared setting at zero. A stored
      // 1400 is kept; a stored 0 becomes 1280 with IPv6 on and 1252 with it off. The default goes
      // to both the record and the shared setting, so the two agree.
      if (c.TunMTU == 0 || common::TunMTU.Get() == 0) {
        uint32_t mtu = c.IPv6 ? 1280 : 1252;
        c.TunMTU = mtu;
        common::TunMTU.Set(mtu);
      }
    });
  });
}

// On success the caller owns the descriptor and has to close it.
base::Result<int> startUdpServer() {
  auto fd = platform::BindLoopbackUdp(static_cast<uint16_t>(CmdPort()));
  if (!fd) return base::Failf("listen udp 127.0.0.1:{}: bind: {}", CmdPort(), fd.error());
  SizeCommandSocket(*fd);  // requests wait in it until the loop runs
  return *fd;
}


// The addresses a former run left on the two adapters (a crash skips the
// teardown): the adapters are the service's own, so every address but an
// IPv6 link-local one goes.
static void RemoveAdapterAddresses() {
  namespace netif = platform::netif;
  std::vector<netif::Interface> list;
  if (netif::ListInterfaces(AF_UNSPEC, &list) != 0) {
    logger::Error("adapters: the interfaces could not be listed");
    return;
  }
  for (const auto& itf : list) {
    // The adapters are recognized by their description, not by the interface name.
    if (itf.description != "TalvoVirtualAdapter-1" && itf.description != "TalvoVirtualAdapter-2") continue;
    for (const auto& u : itf.unicast) {
      const auto& a = u.address;
      // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10. For
      // fe80 the mask gives 0x80 and the address stays; for fec0 it gives 0xc0 and the address is
      // removed.
      if (a.family == AF_INET6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80) continue;
      // A failed removal is logged and the loop goes on to the next address.
      uint32_t rc = netif::DeleteAddress(itf.index, a, u.prefix);
      if (rc == 0)
        logger::Errorf("adapters: removed {}/{} from {}, left by a former run", a.ToString(), u.prefix, itf.name);
      else
        logger::Errorf("adapters: {}/{} on {} could not be removed: {}", a.ToString(), u.prefix, itf.name, rc);
    }
  }
}

base::Status TalueService::Init(bool is_service) {
  logger::Errorf("is win service? {}\n", is_service);
  return base::Ok();
}

base::Status TalueService::Start() {
  utils::Guarded(true, [] {
    auto cfg = GetUserConfig();
    // 1. Every other part reaches the record through UserConfiger.
    common::userConfig.Set(cfg);

    // 2. The folders.
    std::string envData = Env("TALVO_DATA"), envApp = Env("TALVO_APP");
    logger::Errorf("EnvDataPath [{}],AppEnvPath [{}]", envData, envApp);
    Paths p = DerivePaths(envData, envApp);
    if (p.defaulted) {
      logger::Error("Environment Variable for Data and Application is not set !!!");
      logger::Errorf("Default path = logFile = [{}],confFile = [{}], servicePath [{}]", p.logFile, p.confFile,
                     p.servicePath);
    }
    {
      // Stored before the daemon task is launched, because StartTalue takes the token folder from
      // CurrentPaths.
      std::lock_guard lk(g_mu);
      g_paths = p;
    }
    // Has to precede ReadConfig, which is given no path of its own.
    cfg->SetConfFile(p.confFile);

    // 3. Certificate paths; 4. the service state.
    common::SetCertPath(p.dataDir, p.appDir);
    {
      std::lock_guard lk(gsLock);
      currState = std::make_shared<ServiceState>();
    }
    // 5. and 6. The configuration.
    if (cfg->ReadConfig()) {
      std::error_code ec;
      fs::create_directories(fs::path(p.logFile).parent_path(), ec);
      // The derived path replaces any stored one, so a record that names a log file elsewhere is
      // brought back to the data folder. loggerInit reads this field next.
      cfg->With([&](auto& c) { c.LogFile = p.logFile; });
      loggerInit();
      cfg->LogReadNotices();  // read before the log was open
      int64_t stored = cfg->With([](auto& c) { return c.LogLevel; });
      // Levels 0 and 1 are raised to 2, which keeps error lines on; 4 stays 4. The stored LogLevel
      // itself is not changed here.
      uint32_t level = static_cast<uint32_t>(stored) <= 2 ? 2u : static_cast<uint32_t>(stored);
      if (auto lc = logger::GetLoggerConfigInstance()) lc->WithLogLevel(level);
      logger::SetLevel(level);

      common::AlwaysConnectInit();
      upgradeInit();

      cfg->With([&](auto& c) {
        logger::Errorf("AlwaysOn: {}", c.AlwaysOn);
        logger::Errorf("Logdir = [{}], LogFile = [{}]", LogDirOf(c.LogFile), c.LogFile);
        logger::Infof("Workspace: {}, UserName: {}, Server: {}, LogFile: {}, LogLevel: {}, Supi: {}", c.Workspace,
                      c.UserName, c.DefaultServer, c.LogFile, c.LogLevel, c.Supi);
      });
      mtuInit();
      // A run that ended without its teardown (a crash) may have left the
      // session's DNS servers in the host resolver and the tunnel's routes.
      if (platform::netstate::RecoverHostResolver() != 0)
        logger::Error("DNS: the host resolver's former settings could not be put back");
      if (platform::netif::DeleteServiceRoutes() != 0)
        logger::Error("routes: the routes a former run left could not all be removed");
      RemoveAdapterAddresses();
      tcommon::DumpSystemDetailsInfo();

      // 10. TPM settings.
      auto saved = cfg->With([](auto& c) { return c.TpmRead; });
      if (saved) {
        logger::Errorf("tpm config: {}", saved->String());
        // The stored fields are copied into a new object because LoadTpmConfig takes ownership of
        // what it is given, while the record keeps its own.
        auto copy = tpm::newTpmConfig();
        copy->Enabled = saved->Enabled;
        copy->Pcrs = saved->Pcrs;
        copy->SRKHandle = saved->SRKHandle;
        copy->ObjectHandle = saved->ObjectHandle;
        if (auto st = tpm::LoadTpmConfig(std::move(copy)); !st)
          logger::Errorf("Failed to load tpm config..ERROR: {}", st.error());
      } else {
        auto& t = tpm::GetTpmConf(true);
        t.WithEnabled(false);
        base::IgnoreError(t.Init(), "a turned-off TPM opens no device, so its Init has nothing to fail on");
      }
      // Taken after both branches, so the record points at the process-wide TPM settings whichever
      // way they were set. It is a plain pointer that the record does not own.
      auto* inUse = &tpm::GetTpmConf(true);
      cfg->With([&](auto& c) {
        c.TpmInUse = inUse;
        c.AlwaysOn = true;  // 11.
      });
      // 12. The access lists are never stored: bound to the process-wide, empty lists.
      auto* acl = common::GetAccessControlInstance();
      cfg->With([&](auto& c) { c.AccessControl = acl; });
      // Saves what the steps above changed in memory, such as the MTU and AlwaysOn. The upgrade
      // task saves on its own, and either write may come first.
      base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");  // 13.
    }
    // 7. The port rewrite of the IKE daemon's configuration.
    utils::GoGuarded([path = p.strongswanConfFile] {
      if (auto st = PrepareStrongswanConf(); !st) logger::Errorf("strongswan.conf: {}", st.error());
      UpdateStrongswanConfFile(path);
    });
    // 8.
    common::PreparePrivarteIpList();
    // 9.
    utils::GoGuarded([] { StartTalue(); });
  });
  return base::Ok();
}

void StartTalue() {
  utils::Guarded(true, [] {
    // Subscribed before the socket and the bring-up, although the wait comes last, so that a
    // subscriber exists during the whole start.
    auto sigs = platform::services::SubscribeSignals();
    auto sock = startUdpServer();
    // Without the command socket the daemon has no use, so a port already taken ends the process
    // with status 1.
    if (!sock) {
      logger::Log(logger::FatalLevel, fmt::format("Failed to start daemon..ERROR: {}", sock.error()));
      platform::services::Exit(1);
      return;
    }
    logger::Errorf("UDP server up and listening on port {}", CmdPort());
    g_cmdSock = *sock;
    // The command token every request must carry.
    const std::string tokenDir = fs::path(CurrentPaths().confFile).parent_path().string();
    // A failure here does not stop the start.
    if (auto tok = LoadOrCreateToken(tokenDir)) {
      SetCommandToken(*tok);
    } else {
      logger::Errorf("command token: {}; made again at the next request", tok.error());
    }
    SetCommandTokenDir(tokenDir);
    LoadPolicySettings();
    // The UE application comes up before the first command is read; requests
    // that arrive meanwhile wait in the socket and are answered in order.
    base::IgnoreError(InitTalUe(), "InitTalUe reports no error: each of its steps logs its own");
    int fd = *sock;
    utils::GoGuarded([fd] { startReceving(fd); });
    int sig = sigs->Wait();
    logger::Errorf("{}", platform::services::SignalName(sig));
    // The exchange takes the descriptor and leaves -1 in one step, so no other user of g_cmdSock
    // can take the same one and close it twice.
    int open_fd = g_cmdSock.exchange(-1);
    if (open_fd >= 0) {
      ::shutdown(open_fd, SHUT_RDWR);
      ::close(open_fd);
    }
    sigs->Close();
  });
}

base::Status TalueService::Stop() {
  utils::Guarded(true, [] {
    logger::Error("Received Ctl C Calling disconnect()");
    std::string value = tcommon::checkUninstallRegistry();
    if (value == "true") {
      if (auto logout = CurrentRoot()->logout) logout(true);
      base::IgnoreError(GetUserConfig()->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
    } else {
      logger::Errorf("UnInstall => {}", value);
    }
    // Either way the machine is left as a disconnect leaves it.
    StopTeardown();
  });
  return base::Ok();
}

int setup(int argc, char** argv) {
  TalueService svc;
  // The service object lives on this stack frame, so it must outlast Run.
  int code = platform::services::Run(svc, argc, argv, platform::services::OptionsFromEnvironment(argc, argv));
  if (code == 1) logger::Log(logger::FatalLevel, "service wrapper ended with an error");
  platform::services::Exit(code);
  return code;
}

// ---- the scaled clock ----

namespace {

// Readings are multiplied by the scale and waits divided by it, so the two stay consistent. At
// scale 100, Sleep of one second takes 10 ms of real time, and Now then shows at least one second
// more.
class ScaledClock : public base::Clock {
 public:
  // start_ is read from real_, which works because members are built in declaration order and
  // real_ is declared first.
  explicit ScaledClock(double scale) : scale_(scale), start_(real_.Now()) {}
  base::TimePoint Now() override {
    // Only the time since construction is stretched, so the clock begins at the real time and runs
    // ahead from there.
    auto real = real_.Now();
    return start_ + std::chrono::duration_cast<base::Duration>((real - start_) * scale_);
  }
  void Sleep(base::Duration d) override { real_.Sleep(Shrink(d)); }
  // The id comes from the real clock, which is why Cancel can pass it on unchanged.
  uint64_t Schedule(base::Duration d, std::function<void()> fn) override {
    return real_.Schedule(Shrink(d), std::move(fn));
  }
  bool Cancel(uint64_t id) override { return real_.Cancel(id); }

 private:
  // Needs a nonzero scale. The cast truncates, so a wait shorter than one tick after the division
  // becomes zero.
  base::Duration Shrink(base::Duration d) const { return std::chrono::duration_cast<base::Duration>(d / scale_); }
  double scale_;
  base::RealClock real_;
  base::TimePoint start_;
};

}  // namespace

std::shared_ptr<base::Clock> NewScaledClock(double scale) { return std::make_shared<ScaledClock>(scale); }

double TimeScaleSetting() {
  std::string v = Env("CORVANTA_TIME_SCALE");
  if (v.empty()) return 1;
  char* end = nullptr;
  double s = std::strtod(v.c_str(), &end);
  // The whole text must be a number from 1 to 1e6, otherwise the scale is 1. "50" gives 50, while
  // "x" and "0.5" give 1. Writing the test as !(s >= 1) also turns away NaN, which s < 1 would let
  // through.
  if (!end || *end != '\0' || !(s >= 1) || s > 1e6) return 1;
  return s;
}

}  // namespace talue
