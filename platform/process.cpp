/*
 * Runs external programs through posix_spawn and reads process facts from /proc. Run and
 * Process::Start both go through StartPiped and then Pump, which moves stdin, stdout and stderr in
 * one poll loop. Run does this on the calling thread and gathers the output, while Process::Start
 * uses a thread that passes output to sinks and then reaps the child. That thread shares a
 * mutex-guarded State with Signal and Wait, and the destructor joins it. Spawn skips the pipes and
 * returns a bare pid, leaving the wait to its caller.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// One pipe, with fd[0] the read end and fd[1] the write end. The value -1 marks an end as closed,
// so whoever closes an end directly must also set it to -1, or a later Close could hit a
// descriptor number that has been reused. There is no destructor, so the owner must call Close.
struct Pipe {
  int fd[2] = {-1, -1};
  bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void Close() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

// Returns this process's environment with the entries of extra replacing those of the same name.
// With PATH=/bin inherited and PATH set to /x in extra, the inherited entry is skipped and PATH=/x
// is appended, so the name appears once. An inherited entry without an equals sign is kept as it
// is.
std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    if (eq != std::string::npos && extra.count(s.substr(0, eq))) continue;
    env.push_back(std::move(s));
  }
  for (auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Starts the program; the child gets the given descriptors as 0/1/2.
// Returns the pid. The child is made with posix_spawn, which shares the
// parent's memory until the exec (no copy of this process's page tables, no
// copy-on-write faults in its threads afterwards), and reports a failed exec
// or working-folder change as its error.
base::Result<int> Start(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts,
                        int in_fd, int out_fd, int err_fd) {
  std::vector<std::string> envs = BuildEnv(opts.env);
  // argv and envp hold bare pointers into program, args and envs, so none of these may change
  // before the spawn call returns. Both arrays must end in a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) return base::Failf("fork: {}", std::strerror(e));
  if (int e = ::posix_spawnattr_init(&attr); e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return base::Failf("fork: {}", std::strerror(e));
  }
  // These calls return the error number instead of setting errno, so e carries the first failure
  // and the later steps are skipped. The dup2 steps must come before the close of everything from
  // 3 up, which would otherwise close their sources. The copies at 0, 1 and 2 do not inherit the
  // close-on-exec flag and so survive the exec.
  int e = ::posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // No descriptor of this process crosses into the program but 0, 1 and 2,
  // so a socket or file opened without the close-on-exec flag cannot leak
  // into it either.
  if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The folder change takes place in the child before the exec, so a relative program path
  // containing a slash is resolved against workdir.
  if (e == 0 && !opts.workdir.empty()) e = ::posix_spawn_file_actions_addchdir_np(&actions, opts.workdir.c_str());
  // A program starts with no signal blocked, whatever the caller's thread
  // blocks, and with SIGPIPE at its default.
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  if (e == 0) e = ::posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &pipe);
  if (e == 0) e = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Tells a failure while preparing the spawn from a failure of the spawn itself, which is
  // reported with the program's name.
  bool spawned = false;
  if (e == 0) {
    e = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    spawned = true;
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    if (!spawned) return base::Failf("fork: {}", std::strerror(e));
    return base::Failf("exec: \"{}\": {}", program, std::strerror(e));
  }
  return static_cast<int>(pid);
}

// Turns a wait status into a shell-style code: exit 3 gives 3, and death by SIGKILL (9) gives 128
// + 9 = 137.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

namespace {

// Feeds stdin and drains stdout/stderr until both outputs are closed or the
// deadline passes (then the program is killed). Returns true on time-out.
bool Pump(int pid, Pipe& in, Pipe& out, Pipe& err, const std::string& stdin_data,
          std::optional<std::chrono::steady_clock::time_point> deadline, const Process::Sink& on_out,
          const Process::Sink& on_err) {
  std::size_t in_off = 0;
  // With nothing to send, closing the write end at once lets the program read end-of-file instead
  // of waiting for input.
  if (stdin_data.empty()) {
    if (in.fd[1] >= 0) ::close(in.fd[1]);
    in.fd[1] = -1;
  } else {
    ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  }
  bool timed_out = false;
  char buf[16384];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int nf = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    // Closed ends are left out of the poll set, and an index of -1 records that, so the slots
    // shift: with stdout closed, stderr takes slot 0.
    if (out.fd[0] >= 0) fds[idx_out = nf++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[idx_err = nf++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[idx_in = nf++] = {in.fd[1], POLLOUT, 0};
    // A wait of -1 means no limit. With a deadline, a poll that runs out leaves all revents at
    // zero, and the next pass finds no time left and kills the program.
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int r = ::poll(fds, nf, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Reads at most one buffer per pass; poll reports whatever remains again next time. A hang-up
    // may still have bytes queued behind it, so the end is closed only when read returns 0 or a
    // real error. An empty sink still has its data read and dropped, which keeps the program from
    // blocking.
    auto drain = [&](int idx, Pipe& p, const Process::Sink& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t n = ::read(p.fd[0], buf, sizeof buf);
      if (n > 0) {
        if (sink) sink(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        ::close(p.fd[0]);
        p.fd[0] = -1;
      }
    };
    drain(idx_out, out, on_out);
    drain(idx_err, err, on_err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in.fd[1], stdin_data.data() + in_off, stdin_data.size() - in_off);
      if (n > 0) in_off += static_cast<std::size_t>(n);
      // An error such as EPIPE means the rest cannot be delivered, so it is treated as sent and
      // the end is closed below. EAGAIN and EINTR leave the offset alone for another try.
      if (n < 0 && errno != EAGAIN && errno != EINTR) in_off = stdin_data.size();
      if (in_off >= stdin_data.size()) {
        ::close(in.fd[1]);
        in.fd[1] = -1;
      }
    }
  }
  return timed_out;
}

// Starts the program on three new pipes (stderr into stdout when asked).
base::Result<int> StartPiped(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts,
                             Pipe& in, Pipe& out, Pipe& err) {
  if (!in.Open() || !out.Open() || !err.Open()) return base::Failf("pipe: {}", std::strerror(errno));
  // When stderr is merged, the child has no copy of the err pipe's write end, so Pump sees
  // end-of-file there on its first read. The parent must close its copies of the child's ends
  // below, because a pipe reports end-of-file only once every write end is closed.
  auto pid = Start(program, args, opts, in.fd[0], out.fd[1], opts.merge_stderr ? out.fd[1] : err.fd[1]);
  ::close(in.fd[0]);
  in.fd[0] = -1;
  ::close(out.fd[1]);
  out.fd[1] = -1;
  ::close(err.fd[1]);
  err.fd[1] = -1;
  if (!pid) {
    in.Close();
    out.Close();
    err.Close();
  }
  return pid;
}

}  // namespace

base::Result<RunResult> Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  Pipe in, out, err;
  auto pid = StartPiped(program, args, opts, in, out, err);
  if (!pid) return std::unexpected(pid.error());
  RunResult res;
  auto deadline = opts.timeout ? std::optional(std::chrono::steady_clock::now() + *opts.timeout) : std::nullopt;
  res.timed_out = Pump(
      *pid, in, out, err, opts.stdin_data, deadline, [&](std::string_view d) { res.out.append(d); },
      [&](std::string_view d) { res.err.append(d); });
  // Closed before the wait, so that a program still writing gets an error rather than blocking on
  // a full pipe while this thread waits for it.
  in.Close();
  out.Close();
  err.Close();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.exit_code = ExitCode(status);
  return res;
}

// Shared by the Process and its pump thread. The mutex guards reaped and result, and cv announces
// the change of reaped to true.
struct Process::State {
  std::mutex mu;
  std::condition_variable cv;
  bool reaped = false;
  RunResult result;
  std::thread pump;
};

base::Result<std::unique_ptr<Process>> Process::Start(const std::string& program, const std::vector<std::string>& args,
                                                      const RunOptions& opts, Sink on_out, Sink on_err) {
  auto pipes = std::make_shared<std::array<Pipe, 3>>();
  auto pid = StartPiped(program, args, opts, (*pipes)[0], (*pipes)[1], (*pipes)[2]);
  if (!pid) return std::unexpected(pid.error());
  std::unique_ptr<Process> p(new Process());
  p->pid_ = *pid;
  p->st_ = std::make_shared<State>();
  auto deadline = opts.timeout ? std::optional(std::chrono::steady_clock::now() + *opts.timeout) : std::nullopt;
  // The thread captures its own copies and shared pointers, not the Process. Output goes only to
  // the sinks, so result.out and result.err stay empty.
  p->st_->pump = std::thread([st = p->st_, pipes, pid = *pid, input = opts.stdin_data, deadline,
                              on_out = std::move(on_out), on_err = std::move(on_err)] {
    bool timed_out = Pump(pid, (*pipes)[0], (*pipes)[1], (*pipes)[2], input, deadline, on_out, on_err);
    for (auto& pp : *pipes) pp.Close();
    // Wait for the end without reaping, so that Signal never reaches a
    // recycled process id; reap under the lock.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // The lock covers both the reaping and the flag, so Signal sees either a pid that still
    // belongs to this child or reaped set to true. The child has already ended, so waitpid does
    // not hold the lock for long.
    std::lock_guard l(st->mu);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    st->reaped = true;
    st->result.exit_code = ExitCode(status);
    st->result.timed_out = timed_out;
    st->cv.notify_all();
  });
  return p;
}

Process::~Process() {
  // Blocks until the program ends, as nothing here kills it. Destroying a std::thread that is
  // still joinable would terminate the whole process.
  if (st_ && st_->pump.joinable()) st_->pump.join();
}

base::Status Process::Signal(int sig) {
  std::lock_guard l(st_->mu);
  if (st_->reaped) return base::Failf("os: process already finished");
  if (::kill(pid_, sig) != 0) return base::Failf("kill {}: {}", pid_, std::strerror(errno));
  return {};
}

// Waits for the pump thread to reap the child, then copies the result under the lock. A later call
// finds reaped already set and the thread joined, and returns the same result.
RunResult Process::Wait() {
  std::unique_lock l(st_->mu);
  st_->cv.wait(l, [&] { return st_->reaped; });
  RunResult r = st_->result;
  l.unlock();
  if (st_->pump.joinable() && st_->pump.get_id() != std::this_thread::get_id()) st_->pump.join();
  return r;
}

// Starts a program with stdin on /dev/null and both outputs appended to output_path, or discarded
// when that is empty. Of the options, timeout, stdin_data and merge_stderr play no part here.
base::Result<int> Spawn(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int out = devnull;
  if (!opts.output_path.empty()) {
    out = ::open(opts.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(devnull);
      return base::Failf("open {}: {}", opts.output_path, std::strerror(e));
    }
  }
  auto pid = Start(program, args, opts, devnull, out, out);
  if (out != devnull) ::close(out);
  ::close(devnull);
  return pid;
}

bool HaveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  std::size_t start = 0;
  // Walks PATH piece by piece and skips empty ones: "/a::/b" tests /a, passes over the empty piece
  // and then tests /b.
  while (start <= p.size()) {
    auto colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

std::optional<ProcStat> ReadProcStat(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name, in parentheses, may hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;  // from field 3 (the state) on
  for (std::string field; f.size() < 20 && rest >> field;) f.push_back(field);
  if (f.size() < 20) return std::nullopt;
  // Takes the field number counted from 1 over the whole line. The list begins at field 3, so
  // field 22 is f[19], which is why 20 entries are required above.
  auto num = [&](int field) { return std::strtoull(f[static_cast<std::size_t>(field - 3)].c_str(), nullptr, 10); };
  ProcStat st;
  st.state = f[0][0];
  st.ppid = static_cast<int>(num(4));
  st.utime = num(14);
  st.stime = num(15);
  st.start_time = num(22);
  return st;
}

}  // namespace platform
