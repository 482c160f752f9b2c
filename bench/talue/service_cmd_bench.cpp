// The command channel of the running service: the `talue` program, started
// as a service manager starts it (its restart manager, the service process
// it runs), each in a network namespace of its own with the product's
// default ports, answering GetVersion requests from one client, one request
// at a time. Beside it, in the same run, a bare UDP echo process that answers
// the same datagram, in a network namespace of its own as each service is (a
// second echo in this process's namespace, "echo_host", is asked too and
// "ratio_default_to_echo_host" is the default service's rate over it). Two
// services run at once: one at the default log level
// (a record without "loglevel": error) and one at the info level, where each
// request writes its three lines to the service log.
//
// The four peers are asked in turns of SERVICE_CMD_BENCH_BATCH requests,
// SERVICE_CMD_BENCH_ROUNDS turns each, so that the machine's load meets them
// alike; "ratio_default" and "ratio_info" are each service's request rate
// over the echo's (1.0: as fast as the echo). The turns of one round are
// paired too: "ratio_default_round_median" (and _p10, _p90) are the
// default service's turn rate over the echo's turn of the same round, which
// shows how far one turn's luck (where the scheduler put each side) moves the
// figure. "load1" is the machine's one-minute load average at the end.
//
// It runs twice: "pinned:0" leaves every process where the scheduler puts
// it; "pinned:1" keeps the client's thread on one CPU and every server
// (each echo, each service with all its threads) on another, the same for
// every peer, so that a turn's rate no longer depends on where the
// scheduler put each side and the ratio shows what a request costs the
// service beyond what it costs the echo.
// Needs root (network namespaces) and sends only to 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_stats.h"
#include "bench/exit_janitor.h"

#ifndef TALUE_PROGRAM
#error "TALUE_PROGRAM names the service program"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCmdPort = 9483;

std::string NetNs(pid_t pid) {
  std::error_code ec;
  auto link = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
  return ec ? "" : link.string();
}

// Every process in the network namespace `ns` is killed until none is left.
void KillNetNs(const std::string& ns) {
  for (int pass = 0; pass < 100; ++pass) {
    bool found = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (NetNs(pid) != ns) continue;
      found = true;
      ::kill(pid, SIGKILL);
    }
    if (!found) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The CPU of every server process (each echo, each service with all its
// threads) in the pinned run; -1: not pinned.
int g_serverCpu = -1;

void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// A UDP socket made inside the network namespace of `pid`, connected to
// 127.0.0.1:port there; -1 when that failed.
int ClientIn(pid_t pid, int port) {
  int fd = -1;
  std::thread t([&] {
    int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    const bool in = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    if (!in) return;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
    timeval tv{2, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  });
  t.join();
  return fd;
}

// One round trip of `req` on the connected socket; false when no answer came.
bool RoundTrip(int fd, const std::string& req) {
  char buf[2048];
  if (::send(fd, req.data(), req.size(), 0) < 0) return false;
  return ::recv(fd, buf, sizeof buf, 0) > 0;
}

// The running service: talue with its own data and application folders in a
// network namespace of its own.
class Service {
 public:
  explicit Service(const std::string& conf) {
    char tmpl[] = "/tmp/corvanta-cmdbench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    root_ = tmpl;
    benchjanitor::ExitJanitor::Get().RemoveFolderAtExit(root_);
    fs::create_directories(root_ + "/app/bin");
    fs::create_directories(root_ + "/data/conf");
    std::ofstream(root_ + "/data/conf/talclient.conf") << conf;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      PinTo(g_serverCpu);
      ::setenv("TALVO_DATA", (root_ + "/data").c_str(), 1);
      ::setenv("TALVO_APP", (root_ + "/app").c_str(), 1);
      ::setenv("CORVANTA_RESTART_DELAY_MS", "0", 1);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("unshare", "unshare", "--net", "sh", "-c", "ip link set lo up && exec \"$0\"", TALUE_PROGRAM,
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Service() {
    if (pid_ > 0) {
      const std::string ns = NetNs(pid_);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      if (!ns.empty() && ns != NetNs(::getpid())) KillNetNs(ns);
    }
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Waits until the command loop answers GetVersion with the token of the
  // conf folder; the request text then.
  bool Ready(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::string tok;
      std::ifstream(root_ + "/data/conf/cmd.token") >> tok;
      if (tok.size() == 64) {
        if (fd_ < 0) fd_ = ClientIn(pid_, kCmdPort);
        req_ = R"({"action":"GetVersion","token":")" + tok + "\"}";
        if (fd_ >= 0 && RoundTrip(fd_, req_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int Fd() const { return fd_; }
  const std::string& Request() const { return req_; }
  std::string LogFile() const { return root_ + "/data/log/talvo.log"; }

 private:
  std::string root_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string req_;
};

// Brings this namespace's loopback up.
bool LoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A bare UDP echo process on 127.0.0.1. In a network namespace of its own
// (as each service is; port `port` there) or in this process's namespace
// (an ephemeral port).
class Echo {
 public:
  explicit Echo(bool ownNetNs, int port = kCmdPort) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      PinTo(g_serverCpu);
      if (ownNetNs && (::unshare(CLONE_NEWNET) != 0 || !LoopbackUp())) ::_exit(1);
      int srv = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(static_cast<uint16_t>(ownNetNs ? port : 0));
      if (::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(1);
      socklen_t len = sizeof sa;
      ::getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
      const uint16_t bound = ntohs(sa.sin_port);
      if (::write(ready[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(srv, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        ::sendto(srv, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
    ::close(ready[1]);
    uint16_t bound = 0;
    const bool up = ::read(ready[0], &bound, sizeof bound) == sizeof bound;
    ::close(ready[0]);
    if (!up) return;
    fd_ = ownNetNs ? ClientIn(pid_, bound) : ClientIn(::getpid(), bound);
  }
  ~Echo() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int Fd() const { return fd_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

double Load1() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

std::uintmax_t FileSize(const std::string& f) {
  std::error_code ec;
  auto n = fs::file_size(f, ec);
  return ec ? 0 : n;
}

void BM_RunningServiceCommands(benchmark::State& state) {
  const int batch = benchstats::EnvInt("SERVICE_CMD_BENCH_BATCH", 2000);
  const int rounds = benchstats::EnvInt("SERVICE_CMD_BENCH_ROUNDS", 10);
  // Pinned (the argument 1): the client's thread on the second last CPU this
  // process may use, every server on the last.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  int clientCpu = -1;
  g_serverCpu = -1;
  if (state.range(0) != 0) {
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    if (cpus.size() < 2) return state.SkipWithError("pinning needs two CPUs");
    clientCpu = cpus[cpus.size() - 2];
    g_serverCpu = cpus.back();
  }
  PinTo(clientCpu);
  struct Unpin {
    cpu_set_t set;
    ~Unpin() { ::sched_setaffinity(0, sizeof set, &set); }
  } unpin{allowed};
  for (auto _ : state) {
    Service def("{}");
    Service info(R"({"loglevel":4})");
    if (!def.Ready(std::chrono::seconds(60)) || !info.Ready(std::chrono::seconds(60)))
      return state.SkipWithError("the service never answered (needs root and unshare)");
    Echo echo(true), hostEcho(false);
    if (echo.Fd() < 0 || hostEcho.Fd() < 0) return state.SkipWithError("the echo did not start");
    const std::string req = def.Request();  // the same size for every peer
    struct Peer {
      const char* name;
      int fd;
      const std::string* req;
      double seconds = 0;
      long requests = 0;
      std::vector<double> batchRates;
    };
    Peer peers[] = {{"echo", echo.Fd(), &req},
                    {"default", def.Fd(), &def.Request()},
                    {"info", info.Fd(), &info.Request()},
                    {"echo_host", hostEcho.Fd(), &req}};
    const std::uintmax_t infoLog0 = FileSize(info.LogFile());
    for (int r = 0; r < rounds; ++r) {
      for (auto& p : peers) {
        const auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
          if (!RoundTrip(p.fd, *p.req)) return state.SkipWithError((std::string(p.name) + ": no answer").c_str());
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        p.seconds += s;
        p.requests += batch;
        p.batchRates.push_back(batch / s);
      }
    }
    const double echoRate = peers[0].requests / peers[0].seconds;
    for (auto& p : peers) {
      const double rate = p.requests / p.seconds;
      state.counters[std::string(p.name) + "_req_per_s"] = rate;
      state.counters[std::string(p.name) + "_batch_median_req_per_s"] = benchstats::Quantile(p.batchRates, 0.5);
    }
    state.counters["ratio_default"] = peers[1].requests / peers[1].seconds / echoRate;
    std::vector<double> roundRatios;
    for (std::size_t r = 0; r < peers[0].batchRates.size(); ++r)
      roundRatios.push_back(peers[1].batchRates[r] / peers[0].batchRates[r]);
    state.counters["ratio_default_round_median"] = benchstats::Quantile(roundRatios, 0.5);
    state.counters["ratio_default_round_p10"] = benchstats::Quantile(roundRatios, 0.1);
    state.counters["ratio_default_round_p90"] = benchstats::Quantile(roundRatios, 0.9);
    state.counters["ratio_info"] = peers[2].requests / peers[2].seconds / echoRate;
    state.counters["ratio_default_to_echo_host"] = peers[1].requests / peers[1].seconds / (peers[3].requests / peers[3].seconds);
    state.counters["info_log_bytes_per_req"] =
        static_cast<double>(FileSize(info.LogFile()) - infoLog0) / static_cast<double>(peers[2].requests);
    state.counters["load1"] = Load1();
  }
}
BENCHMARK(BM_RunningServiceCommands)->ArgName("pinned")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
