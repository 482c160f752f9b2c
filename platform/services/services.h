// The service manager: services installed, started, stopped, queried and
// deleted with the Windows service control manager's meaning, and the
// wrapper that runs the service program itself.
//
// Records live where Windows keeps them, in the registry hive:
//   HKLM\SYSTEM\CurrentControlSet\Services\<name>
//     ImagePath (the quoted program and its arguments), DisplayName, Start 3
//     (demand), Type 16 (own process), ErrorControl, Environment (multi-string
//     "K=V"), and ReadyCheck (this layer's readiness check, see Config)
//   HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\<name>
//     EventMessageFile, TypesSupported
// The run state of a service is one file per service in the manager's folder
// (<name>.state: pid, process start time, last state) with the program's
// output beside it (<name>.log). Every record and state file is written by
// temporary file and rename.
//
// State is polled: Running while the process lives and its readiness check
// passes, start pending before; Stop sends SIGTERM, stop pending until the
// process is gone, then Stopped. A process that dies by itself reads
// Stopped: this layer never restarts a service and never sleeps. A pid is
// reported running, or signalled, only while its start time (from
// /proc/<pid>/stat) still matches the recorded one, so a reused pid is never
// taken for the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace platform::services {

// Service states, numbered as Windows numbers them.
enum class State : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

inline constexpr uint32_t kStartDemand = 3;
inline constexpr uint32_t kOwnProcess = 16;

struct Config {
  std::string display_name;
  std::string program;            // absolute path of the program
  std::vector<std::string> args;  // its command-line arguments
  std::vector<std::string> env;   // "K=V", added to the process environment
  uint32_t start_type = kStartDemand;
  uint32_t error_control = 0;
  // Running only once this endpoint accepts a connection:
  // "tcp://127.0.0.1:4502" or "unix:///path/sock"; empty: once started.
  std::string ready_check;
};

// The errors a caller can tell apart (compared by identity).
extern const base::Error ErrNotInstalled;     // "The specified service does not exist as an installed service."
extern const base::Error ErrExists;           // "The specified service already exists."
extern const base::Error ErrMarkedForDelete;  // "The specified service has been marked for deletion."
extern const base::Error ErrAlreadyRunning;   // "An instance of the service is already running."
extern const base::Error ErrNotActive;        // "The service has not been started."

// Registry keys of a service and of its event-log source.
std::string ServiceKey(const std::string& name);
std::string EventSourceKey(const std::string& name);

class Manager {
 public:
  // `dir`: folder of the state and output files; empty: <data folder>/services.
  explicit Manager(std::string dir = "");

  // Creates the record. A name that exists (also one marked for deletion
  // whose process still runs) gives ErrExists.
  base::Status Install(const std::string& name, const Config& cfg);
  // The stored record; ErrNotInstalled when there is none.
  base::Result<Config> Open(const std::string& name);
  // Starts the program with the record's arguments followed by `start_args`.
  base::Status Start(const std::string& name, const std::vector<std::string>& start_args = {});
  // Sends SIGTERM; ErrNotActive when the service does not run.
  base::Status Stop(const std::string& name);
  base::Result<State> Query(const std::string& name);
  // Removes the record at once when the service is stopped; else marks it for
  // deletion, and it goes when its process is found gone.
  base::Status Delete(const std::string& name);
  // The pid of a running service; 0 when none.
  int Pid(const std::string& name);

  // Event-log source in the Application log.
  base::Status InstallEventSource(const std::string& name, const std::string& message_file, uint32_t types = 7);
  base::Status RemoveEventSource(const std::string& name);

  std::string Dir() const { return dir_; }
  std::string LogPath(const std::string& name) const;

 private:
  struct RunState;
  base::Result<State> QueryLocked(const std::string& name);
  base::Result<RunState> Load(const std::string& name);
  base::Status Save(const std::string& name, const RunState& st);
  // The state of a recorded process; reaps it when it is a child of ours.
  State Probe(const std::string& name, RunState& st, const Config& cfg);

  std::string dir_;
  std::mutex mu_;
};

// Start time of a process in clock ticks since boot (field 22 of
// /proc/<pid>/stat); 0 when the process is gone or a zombie.
uint64_t ProcessStartTime(int pid);

// The state letter of a process (field 3 of /proc/<pid>/stat: 'R', 'S',
// 'Z', ...); '\0' when there is no such process.
char ProcessState(int pid);

// ---- ending the process ----

// Every end of the process goes through here. The default flushes the
// standard streams and ends the process at once (no destructors run, as
// other tasks are still working); tests install a function that records
// the status and returns, and so must the callers then go on as if ended.
void Exit(int status);
using ExitFunc = std::function<void(int)>;
// Installs a replacement; nullptr restores the default. Returns the old one.
ExitFunc SetExitFunc(ExitFunc f);

// ---- signals as queues ----

// Subscribes to SIGTERM and SIGINT: each arrival is sent to every open
// subscription (buffer of one per subscription). The handlers are installed
// at the first subscription and stay.
class SignalSubscription {
 public:
  virtual ~SignalSubscription() = default;
  // Waits for a signal; its number, or 0 after Close.
  virtual int Wait() = 0;
  // Like Wait with a limit of real time; 0 on timeout.
  virtual int WaitFor(std::chrono::milliseconds limit) = 0;
  virtual void Close() = 0;
};
std::shared_ptr<SignalSubscription> SubscribeSignals();
// "terminated", "interrupt", as Go names them.
std::string SignalName(int sig);

// ---- running as a service ----

// The object the wrapper runs: Init, then Start; Stop on SIGTERM or SIGINT.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Status Init(bool is_service) = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

struct RunOptions {
  // Console mode: the service runs in this process, without the manager.
  bool console = false;
  // Service mode: delay before the manager starts the service process again
  // after a non-zero exit or a signal.
  std::chrono::milliseconds restart_delay{5000};
};

// The restart delay setting (CORVANTA_RESTART_DELAY_MS, default 5000) and the
// mode ("--console" among the arguments).
RunOptions OptionsFromEnvironment(int argc, char** argv);

// Runs `svc` to its end and returns the exit status: Init (its error: 1),
// Start (its failure: 1), then waits for SIGTERM/SIGINT and runs Stop (0, or
// 2 when Stop fails).
//
// In service mode this process becomes the manager: a child subreaper that
// runs the service as a copy of this program (/proc/self/exe with the same
// arguments) and starts it again after a non-zero exit or a signal, after
// the delay; it ends with 0 when the service ends with 0. SIGTERM or SIGINT
// to the manager is passed to the service process as Stop. Inside that copy
// the service runs as in console mode with `is_service` true.
int Run(Service& svc, int argc, char** argv, const RunOptions& opts);

// Whether this process is the service process started by the manager.
bool IsServiceProcess();

}  // namespace platform::services
