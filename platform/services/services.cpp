/*
 * Keeps service records in the registry hive and runs their programs as background processes. The
 * configuration lives under a registry key, while a state file for each service in dir_ holds the
 * pid, start time, last state and whether a stop was sent. Query, Pid, Start, Stop and Delete hold
 * mu_ and take the same path: Open reads the configuration, Load the state file, and Probe
 * compares both with the live process before anything is decided. Starting and stopping do not
 * wait for their outcome; later queries discover it.
 */
#include "platform/services/services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>
#include <thread>

#include "common/base/json.h"
#include "platform/fs.h"
#include "platform/hostcmd/hostcmd.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace platform::services {

namespace fs = std::filesystem;

const base::Error ErrNotInstalled = base::Error::New("The specified service does not exist as an installed service.");
const base::Error ErrExists = base::Error::New("The specified service already exists.");
const base::Error ErrMarkedForDelete = base::Error::New("The specified service has been marked for deletion.");
const base::Error ErrAlreadyRunning = base::Error::New("An instance of the service is already running.");
const base::Error ErrNotActive = base::Error::New("The service has not been started.");

namespace {

// Both prefixes end in a backslash because names are appended directly. Event sources lie below
// the services key, so once one is registered KeyExists also finds a service named "EventLog".
constexpr const char* kServicesKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kEventLogKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// A name must stay one registry key and one file name.
base::Status CheckName(const std::string& name) {
  // The registry turns '/' into '\\', so either slash would place the record below another key:
  // "a/b" would become key "b" under "a".
  if (name.empty() || name.find_first_of("\\/") != std::string::npos || name == "." || name == "..")
    return base::Failf("invalid service name {:?}", name);
  return base::Ok();
}

// Connects to the readiness endpoint: true when it accepts.
bool Ready(const std::string& check) {
  // Without a check, a service counts as running as soon as its process is alive.
  if (check.empty()) return true;
  if (check.rfind("unix://", 0) == 0) {
    std::string path = check.substr(7);
    sockaddr_un sa{};
    // Leaves room for the terminating zero, which the zeroed sockaddr provides: with a sun_path of
    // 108 bytes, the longest path accepted is 107.
    if (path.size() >= sizeof sa.sun_path) return false;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }
  if (check.rfind("tcp://", 0) == 0) {
    std::string hp = check.substr(6);
    auto colon = hp.rfind(':');
    if (colon == std::string::npos) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hp.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, hp.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;
    // Non-blocking, so that an address that does not answer costs at most the one-second poll
    // below; Probe calls this while its callers hold mu_.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection also wakes the poll, so writability alone proves nothing; SO_ERROR
        // tells whether the connect succeeded.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    if (ok) {
      // A connect to a free port of the ephemeral range can meet itself
      // (TCP simultaneous open from the same port): that is no listener.
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_port == sa.sin_port &&
          local.sin_addr.s_addr == sa.sin_addr.s_addr)
        ok = false;
    }
    ::close(fd);
    return ok;
  }
  // An unknown scheme is never ready: its service stays in StartPending for as long as the process
  // lives.
  return false;
}

}  // namespace

std::string ServiceKey(const std::string& name) { return kServicesKey + name; }
std::string EventSourceKey(const std::string& name) { return kEventLogKey + name; }

// Zero stands for "no live process". A zombie still has a stat entry with its old start time, so
// the state must be checked too, or an ended program would pass for a running one.
uint64_t ProcessStartTime(int pid) {
  const auto st = platform::ReadProcStat(pid);
  return st && st->state != 'Z' && st->state != 'X' ? st->start_time : 0;
}

char ProcessState(int pid) {
  const auto st = platform::ReadProcStat(pid);
  return st ? st->state : '\0';
}

// What the state file holds between calls. The pid alone does not identify a process, as the
// kernel reuses pids; pid and start_time together do. A pid of 0 means nothing was started.
struct Manager::RunState {
  int pid = 0;
  uint64_t start_time = 0;
  State last = State::Stopped;
  bool stop_sent = false;
};

Manager::Manager(std::string dir) : dir_(dir.empty() ? DataDir() + "/services" : std::move(dir)) {}

std::string Manager::LogPath(const std::string& name) const { return dir_ + "/" + name + ".log"; }

// A missing, unreadable or undecodable state file gives the default RunState, a stopped service
// with pid 0, rather than an error. A field absent from the file keeps its default.
base::Result<Manager::RunState> Manager::Load(const std::string& name) {
  RunState st;
  auto text = ReadFile(dir_ + "/" + name + ".state");
  if (!text) return st;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return st;
  base::ReadKey(*j, "pid", st.pid);
  base::ReadKey(*j, "start_time", st.start_time);
  uint32_t last = 1;
  base::ReadKey(*j, "state", last);
  st.last = static_cast<State>(last);
  base::ReadKey(*j, "stop_sent", st.stop_sent);
  return st;
}

base::Status Manager::Save(const std::string& name, const RunState& st) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  base::Json j = {{"pid", st.pid},
                  {"start_time", st.start_time},
                  {"state", static_cast<uint32_t>(st.last)},
                  {"stop_sent", st.stop_sent}};
  return WriteFileAtomic(dir_ + "/" + name + ".state", j.dump(), 0600);
}

// Works out the present state from the process itself, not from st.last, and updates `st` in
// place. A Stopped result leaves st.pid at 0; with the other states st.pid is still the process to
// report or signal.
State Manager::Probe(const std::string& name, RunState& st, const Config& cfg) {
  State now = State::Stopped;
  if (st.pid > 0) {
    // The test for 0 matters: ProcessStartTime gives 0 for a process that is gone, so a recorded 0
    // would otherwise equal it and a dead service would look alive.
    if (st.start_time != 0 && ProcessStartTime(st.pid) == st.start_time) {
      // Tested before readiness, so a stopping service that still accepts connections is not
      // reported as Running again. Without a stop, a service whose endpoint ceases to accept falls
      // back to StartPending.
      if (st.stop_sent)
        now = State::StopPending;
      else
        now = Ready(cfg.ready_check) ? State::Running : State::StartPending;
    } else {
      // Gone or a zombie: reaped when it is a child of this process. (Checked
      // after the start time, so a process that ends between the two steps is
      // never left unreaped.)
      int status = 0;
      // A child whose main thread has ended while its other threads still
      // wind down (a killed daemon's) is a zombie that cannot be reaped yet:
      // it is still stopping, and a later query reaps it. Dropping its pid
      // now would leave the zombie for good.
      if (::waitpid(st.pid, &status, WNOHANG) == 0 && ProcessState(st.pid) == 'Z') now = State::StopPending;
    }
  }
  if (now == State::Stopped && st.pid != 0) st = RunState{};
  // Polling a service whose state has not changed writes nothing.
  if (now != st.last) {
    st.last = now;
    base::IgnoreError(Save(name, st), "the state file is a cache; the next query probes again");
  }
  return now;
}

// Stores the configuration as the registry values that Open reads back. Open insists on ImagePath;
// the rest may be absent.
base::Status Manager::Install(const std::string& name, const Config& cfg) {
  if (auto st = CheckName(name); !st) return st;
  std::lock_guard lk(mu_);
  const std::string key = ServiceKey(name);
  if (registry::KeyExists(key)) {
    // A record marked for deletion goes once its process is gone.
    (void)QueryLocked(name).has_value();
  }
  // Asked a second time because QueryLocked may just have removed the record. One whose process is
  // still alive remains and blocks the new installation.
  if (registry::KeyExists(key)) return base::Fail(ErrExists);
  std::vector<std::string> cmd{cfg.program};
  cmd.insert(cmd.end(), cfg.args.begin(), cfg.args.end());
  // The program is always quoted, as Windows installers write it.
  std::string image = "\"" + cfg.program + "\"";
  // Program and arguments share one string, which Open splits again with ParseCommandLine, so the
  // quoting here has to survive that round trip.
  if (!cfg.args.empty()) image += " " + hostcmd::CommandLine(cfg.args);
  if (auto st = registry::SetString(key, "ImagePath", image); !st) return st;
  if (auto st = registry::SetString(key, "DisplayName", cfg.display_name); !st) return st;
  if (auto st = registry::SetDword(key, "Start", cfg.start_type); !st) return st;
  if (auto st = registry::SetDword(key, "Type", kOwnProcess); !st) return st;
  if (auto st = registry::SetDword(key, "ErrorControl", cfg.error_control); !st) return st;
  if (auto st = registry::SetMultiString(key, "Environment", cfg.env); !st) return st;
  if (!cfg.ready_check.empty())
    if (auto st = registry::SetString(key, "ReadyCheck", cfg.ready_check); !st) return st;
  return base::Ok();
}

base::Result<Config> Manager::Open(const std::string& name) {
  if (auto st = CheckName(name); !st) return base::Fail(st.error());
  // The service's values in one reading of the hive (a status query runs
  // this every poll).
  auto values = registry::ReadKey(ServiceKey(name));
  if (!values) return base::Fail(ErrNotInstalled);
  auto image = values->String("ImagePath");
  // ReadKey succeeds for a missing key and merely reports its values as missing, so this is where
  // a service that was never installed is noticed.
  if (!image) return base::Fail(ErrNotInstalled);
  Config c;
  auto argv = hostcmd::ParseCommandLine(*image);
  if (argv.empty()) return base::Failf("service {}: empty ImagePath", name);
  c.program = argv[0];
  c.args.assign(argv.begin() + 1, argv.end());
  // From here on a value that is missing or of another type is no error: the field keeps the
  // default that Config gives it.
  if (auto v = values->String("DisplayName")) c.display_name = *v;
  if (auto v = values->Dword("Start")) c.start_type = *v;
  if (auto v = values->Dword("ErrorControl")) c.error_control = *v;
  if (auto v = values->MultiString("Environment")) c.env = *v;
  if (auto v = values->String("ReadyCheck")) c.ready_check = *v;
  return c;
}

base::Result<State> Manager::Query(const std::string& name) {
  std::lock_guard lk(mu_);
  return QueryLocked(name);
}

// Expects mu_ to be held; Install calls it directly for that reason. It also completes a deletion
// that Delete had to postpone: the first query to find the process ended removes the record and
// state file, and answers ErrNotInstalled.
base::Result<State> Manager::QueryLocked(const std::string& name) {
  auto cfg = Open(name);
  if (!cfg) return base::Fail(cfg.error());
  auto st = Load(name);
  if (!st) return base::Fail(st.error());
  State s = Probe(name, *st, *cfg);
  const std::string key = ServiceKey(name);
  // The flag is looked up only for a stopped service, which spares polls of a live one another
  // access to the hive. A missing flag counts as 0, not marked.
  if (s == State::Stopped && registry::GetDword(key, "DeletePending").value_or(0) != 0) {
    // The process of a service marked for deletion has ended: the record goes.
    base::IgnoreError(registry::DeleteKey(key), "a record already gone is what is wanted");
    std::error_code ec;
    fs::remove(dir_ + "/" + name + ".state", ec);
    return base::Fail(ErrNotInstalled);
  }
  return s;
}

// Gives 0 for a service that is stopped or not installed, and the pid also while it is starting or
// stopping. Unlike a query, it leaves a record marked for deletion in place.
int Manager::Pid(const std::string& name) {
  std::lock_guard lk(mu_);
  auto cfg = Open(name);
  if (!cfg) return 0;
  auto st = Load(name);
  if (!st) return 0;
  State s = Probe(name, *st, *cfg);
  return s == State::Stopped ? 0 : st->pid;
}

// Returns once the program is launched, with StartPending saved; a later Probe finds out whether
// it became ready. `start_args` follow the configured arguments for this run and are not stored.
base::Status Manager::Start(const std::string& name, const std::vector<std::string>& start_args) {
  std::lock_guard lk(mu_);
  auto cfg = Open(name);
  if (!cfg) return base::Fail(cfg.error());
  if (registry::GetDword(ServiceKey(name), "DeletePending").value_or(0) != 0) return base::Fail(ErrMarkedForDelete);
  auto st = Load(name);
  if (!st) return base::Fail(st.error());
  if (Probe(name, *st, *cfg) != State::Stopped) return base::Fail(ErrAlreadyRunning);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  platform::RunOptions opts;
  for (auto& kv : cfg->env) {
    auto eq = kv.find('=');
    // Splits at the first '=': "A=b=c" sets A to "b=c". Entries without '=' or with nothing before
    // it are skipped.
    if (eq != std::string::npos && eq > 0) opts.env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  opts.output_path = LogPath(name);
  std::vector<std::string> args = cfg->args;
  args.insert(args.end(), start_args.begin(), start_args.end());
  auto pid = Spawn(cfg->program, args, opts);
  if (!pid) return base::Fail(pid.error());
  // A fresh record, so stop_sent from an earlier run cannot make the new process look as if it
  // were stopping.
  RunState now;
  now.pid = *pid;
  // This is 0 when the program has already ended; Probe then treats it as not alive.
  now.start_time = ProcessStartTime(*pid);
  now.last = State::StartPending;
  return Save(name, now);
}

// Asks the program to end with SIGTERM and does not wait or follow up with a stronger signal: a
// program that ignores it stays in StopPending. Stopping again meanwhile succeeds without a second
// signal.
base::Status Manager::Stop(const std::string& name) {
  std::lock_guard lk(mu_);
  auto cfg = Open(name);
  if (!cfg) return base::Fail(cfg.error());
  auto st = Load(name);
  if (!st) return base::Fail(st.error());
  State s = Probe(name, *st, *cfg);
  if (s == State::Stopped) return base::Fail(ErrNotActive);
  if (s == State::StopPending) return base::Ok();
  // Probe has just matched the start time: the pid is still the service's.
  if (::kill(st->pid, SIGTERM) != 0) return base::Failf("could not stop service {}: {}", name, std::strerror(errno));
  // Saved with the state, so that later probes know a stop was requested; the process itself does
  // not show it.
  st->stop_sent = true;
  st->last = State::StopPending;
  return Save(name, *st);
}

base::Status Manager::Delete(const std::string& name) {
  std::lock_guard lk(mu_);
  auto cfg = Open(name);
  if (!cfg) return base::Fail(cfg.error());
  const std::string key = ServiceKey(name);
  if (registry::GetDword(key, "DeletePending").value_or(0) != 0) return base::Fail(ErrMarkedForDelete);
  auto st = Load(name);
  if (!st) return base::Fail(st.error());
  // A live process is neither signalled nor waited for. The record is only marked, which makes
  // Start refuse it, and QueryLocked removes it after the process ends.
  if (Probe(name, *st, *cfg) != State::Stopped) return registry::SetDword(key, "DeletePending", 1);
  std::error_code ec;
  // Removed along with the record, so a later service of the same name does not inherit this pid.
  // A file that does not exist is no error here.
  fs::remove(dir_ + "/" + name + ".state", ec);
  return registry::DeleteKey(key);
}

base::Status Manager::InstallEventSource(const std::string& name, const std::string& message_file, uint32_t types) {
  if (auto st = CheckName(name); !st) return st;
  const std::string key = EventSourceKey(name);
  // An existing source is refused rather than overwritten, so the message file registered first
  // stays in effect.
  if (registry::KeyExists(key)) return base::Failf("{} registry key already exists", key);
  if (auto st = registry::SetString(key, "EventMessageFile", message_file); !st) return st;
  return registry::SetDword(key, "TypesSupported", types);
}

base::Status Manager::RemoveEventSource(const std::string& name) {
  if (auto st = CheckName(name); !st) return st;
  const std::string key = EventSourceKey(name);
  if (!registry::KeyExists(key)) return base::Failf("{} registry key does not exist", key);
  return registry::DeleteKey(key);
}

}  // namespace platform::services
