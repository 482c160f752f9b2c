// The IKE daemon under the service's supervisor: the service "charon-svc"
// (the daemon's program, charon-systemd, linked as app/bin/charon-svc)
// installed, started, watched every 30 s, checked on demand and restarted
// with the tunnel after a crash; the one-shot daemon-started signal that
// the monitor and every connect wait for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/base/error.h"
#include "platform/services/services.h"

namespace vici {
class ViciEventManager;
}

namespace talue {

// The daemon's service name; also its display name and event-log source.
inline constexpr const char* talvoIPSecSvc = "charon-svc";
// The event-log message file recorded with the source.
inline constexpr const char* kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
// This platform's program suffix (none).
inline constexpr const char* kExeSuffix = "";

extern std::atomic<bool> monIpSecCheckOn;
extern std::atomic<bool> viciErrorEventCheckOn;
extern std::atomic<bool> isResetService;
extern std::atomic<bool> isGetIkeConnFail;
// The control adapter's interface index (the data adapter's is
// tcommon::DataAdpIndex).
extern std::atomic<uint32_t> CtlAdpIndex;

// Friendly names of the data and control adapters, read at bring-up.
std::string TalvoDataAdpName();
std::string TalvoCtlAdpName();

// ---- settings ----

// The daemon's VICI endpoint (CORVANTA_CHARON_VICI): the socket the daemon's
// configuration names and the readiness check of its service. Default:
// unix://<data>/run/charon.vici (a folder only root can enter).
std::string CharonViciUri();
// The endpoint the service's VICI client uses (CORVANTA_VICI_URI), with the
// same default. Tests point it at the edge simulator's pass-through.
std::string ClientViciUri();
// The run folder of the default socket: <data>/run.
std::string RunDir();

// The daemon's configuration: the template shipped in the application
// folder (conf/strongswan.conf) copied to <data>/conf/charon/strongswan.conf
// when that file is missing, with "@DATA@" replaced by the data folder and
// "@VICI_SOCKET@" by CharonViciUri(). Also makes the run and log folders.
base::Status PrepareStrongswanConf();

// ---- the daemon-started signal ----

// Waits for the signal while it exists; returns at once after the release.
void WaitIpsecStarted();
// Logs "IPSec Started"; when the signal exists: hands one value to one
// waiter (waiting for one), closes it so every other waiter passes, drops it.
void ReleaseIpsecStarted();
// Whether the signal still exists.
bool IpsecStartedPending();
// How many callers wait for the signal now.
std::size_t IpsecStartedWaiters();
// A new signal, as at process start (tests).
void ResetIpsecStarted();

// ---- service control ----

void StartIPSec();
void StopIPSec();
void ReStartIpSec();
void KillIpSec();
base::Status installService(const std::string& name, const std::string& desc);
base::Status removeService(const std::string& name);
base::Status startService(const std::string& name);
base::Status controlService(const std::string& name, uint32_t control, platform::services::State wanted);
// The state of "charon-svc".
base::Result<platform::services::State> checkCharonSvcStatus();
base::Result<std::string> exePath(const std::string& path);
base::Status deleteIPSecSvcRegistry();
// The program file and the configuration record of charon-svc.
std::string ServicePath();
platform::services::Config CharonServiceConfig(const std::string& program);

// Returns true once the service runs (polled at once and then every 10 s);
// after the 7th failed poll marks the configuration connected and resets the
// service (the process ends).
bool CharonInRuningState();
void MonitorCharonSvcStatus();
void CheckIpSecStatus();
void CheckViciErrorEventCheckOn();
void UpdateViciErrorEventFlag();

// The event manager the bring-up made (null before), and its end at process
// end (tests).
vici::ViciEventManager* IkeEventManager();
void ShutdownIkeEventListeners();

}  // namespace talue
