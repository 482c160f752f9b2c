// Ending the process, signals as queues, and the service wrapper.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/chan.h"
#include "platform/services/services.h"

namespace platform::services {

namespace {

std::mutex g_exit_mu;
ExitFunc g_exit;

constexpr const char* kChildEnv = "CORVANTA_SERVICE_PROCESS";

// ---- signal hub: the handlers write the number into a pipe; one thread
// hands each arrival to every open subscription.
int g_sig_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_sig_pipe[1], &b, 1);
  errno = saved;
}

class Sub : public SignalSubscription {
 public:
  int Wait() override {
    auto v = ch_.Recv();
    return v ? *v : 0;
  }
  int WaitFor(std::chrono::milliseconds limit) override {
    auto v = ch_.RecvFor(limit);
    return v ? *v : 0;
  }
  void Close() override { ch_.Close(); }
  base::Chan<int> ch_{1};
};

struct Hub {
  std::mutex mu;
  std::vector<std::weak_ptr<Sub>> subs;
  bool started = false;

  void Start() {
    if (started) return;
    started = true;
    if (::pipe2(g_sig_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    std::thread([this] {
      for (;;) {
        unsigned char b;
        ssize_t n = ::read(g_sig_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard lk(mu);
        for (auto it = subs.begin(); it != subs.end();) {
          if (auto s = it->lock()) {
            s->ch_.TrySend(b);
            ++it;
          } else {
            it = subs.erase(it);
          }
        }
      }
    }).detach();
  }
};

Hub& GetHub() {
  static Hub* hub = new Hub;  // lives to the end of the process
  return *hub;
}

// Runs the service in this process: the common part of console mode and of
// the service process.
int RunHere(Service& svc, bool is_service) {
  auto sigs = SubscribeSignals();
  if (auto st = svc.Init(is_service); !st) {
    std::fprintf(stderr, "service init failed: %s\n", st.error().Text().c_str());
    return 1;
  }
  if (auto st = svc.Start(); !st) {
    std::fprintf(stderr, "service start failed: %s\n", st.error().Text().c_str());
    return 1;
  }
  sigs->Wait();
  sigs->Close();
  if (auto st = svc.Stop(); !st) {
    std::fprintf(stderr, "service stop failed: %s\n", st.error().Text().c_str());
    return 2;
  }
  return 0;
}

// The manager: runs the service process and starts it again after a failure.
int Manage(int argc, char** argv, const RunOptions& opts) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // SIGTERM and SIGINT wake the manager through a pipe; SIGCHLD too.
  static int pipefd[2] = {-1, -1};
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = [](int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(pipefd[1], &b, 1);
    errno = saved;
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGCHLD, &sa, nullptr);

  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  // The service process runs the program by its own path, so it keeps the
  // program's name ("/proc/self/exe" would name it "exe" in the process list).
  std::string self = "/proc/self/exe";
  std::error_code ec;
  if (auto real = std::filesystem::read_symlink("/proc/self/exe", ec); !ec && std::filesystem::exists(real, ec))
    self = real.string();
  bool stopping = false;
  // The service process starts with the signals held until its handlers are
  // the default ones: a stop sent to it while it still had the manager's
  // handler would only wake the manager, and the service would run on.
  sigset_t held, before;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGCHLD);
  for (;;) {
    ::pthread_sigmask(SIG_BLOCK, &held, &before);
    pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kChildEnv, "1", 1);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGTERM, &dfl, nullptr);
      ::sigaction(SIGINT, &dfl, nullptr);
      ::sigaction(SIGCHLD, &dfl, nullptr);
      // A stop that came meanwhile ends it here.
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      // Nothing of the manager's but 0, 1 and 2 crosses into the service.
      ::close_range(3, ~0U, 0);
      ::execv(self.c_str(), args.data());
      ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (child < 0) return 1;
    int status = -1;
    bool ended = false;
    while (!ended) {
      pollfd p{pipefd[0], POLLIN, 0};
      ::poll(&p, 1, -1);
      unsigned char b;
      while (::read(pipefd[0], &b, 1) == 1) {
        if ((b == SIGTERM || b == SIGINT) && !stopping) {
          stopping = true;
          ::kill(child, SIGTERM);
        }
      }
      // Reaps the service process and every orphan handed to us.
      for (;;) {
        int st;
        pid_t pid = ::waitpid(-1, &st, WNOHANG);
        if (pid <= 0) break;
        if (pid == child) {
          status = st;
          ended = true;
        }
      }
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (stopping || code == 0) {
      // Orphans of the service keep running (its daemons outlive it, as a
      // service's do); those that end before us are reaped above.
      return code;
    }
    std::fprintf(stderr, "service process ended with status %d; starting it again in %lld ms\n", code,
                 static_cast<long long>(opts.restart_delay.count()));
    // The delay, cut short by a stop request; children ending meanwhile are reaped.
    auto until = std::chrono::steady_clock::now() + opts.restart_delay;
    while (!stopping) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{pipefd[0], POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      unsigned char b;
      while (::read(pipefd[0], &b, 1) == 1)
        if (b == SIGTERM || b == SIGINT) stopping = true;
      int st;
      while (::waitpid(-1, &st, WNOHANG) > 0) {
      }
    }
    if (stopping) return 0;
  }
}

}  // namespace

void Exit(int status) {
  ExitFunc f;
  {
    std::lock_guard lk(g_exit_mu);
    f = g_exit;
  }
  if (f) {
    f(status);
    return;
  }
  std::fflush(nullptr);
  ::_exit(status);
}

ExitFunc SetExitFunc(ExitFunc f) {
  std::lock_guard lk(g_exit_mu);
  std::swap(f, g_exit);
  return f;
}

std::shared_ptr<SignalSubscription> SubscribeSignals() {
  auto& hub = GetHub();
  auto s = std::make_shared<Sub>();
  std::lock_guard lk(hub.mu);
  hub.Start();
  hub.subs.push_back(s);
  return s;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGKILL: return "killed";
    default: return "signal " + std::to_string(sig);
  }
}

RunOptions OptionsFromEnvironment(int argc, char** argv) {
  RunOptions o;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--console") o.console = true;
  if (const char* d = std::getenv("CORVANTA_RESTART_DELAY_MS"); d && *d) {
    char* end = nullptr;
    long long v = std::strtoll(d, &end, 10);
    if (end && *end == '\0' && v >= 0) o.restart_delay = std::chrono::milliseconds(v);
  }
  return o;
}

bool IsServiceProcess() {
  const char* v = std::getenv(kChildEnv);
  return v && std::string(v) == "1";
}

int Run(Service& svc, int argc, char** argv, const RunOptions& opts) {
  if (opts.console) return RunHere(svc, false);
  if (IsServiceProcess()) return RunHere(svc, true);
  return Manage(argc, argv, opts);
}

}  // namespace platform::services
