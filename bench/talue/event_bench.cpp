// Event sends to the UI on loopback: the service's own send (a socket of its
// own for every message, to 127.0.0.1 and the event port) beside one socket
// kept for all messages, in the same run. Counters: events per second and,
// where the kernel's syscall tracepoint can be counted (root, tracefs), the
// system calls made per event by the sending thread. Bounded by the
// benchmark's own iteration count; only 127.0.0.1.
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/utils/logger/log.h"
#include "talue/common/events.h"

namespace {

// A UDP socket on a free loopback port with a thread that drains it.
struct Sink {
  int fd = -1;
  sockaddr_in addr{};
  std::thread drain;
  Sink() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    drain = std::thread([f = fd] {
      char buf[2048];
      while (::recv(f, buf, sizeof buf, 0) > 0) {
      }
    });
  }
  ~Sink() {
    ::shutdown(fd, SHUT_RDWR);
    drain.join();
    ::close(fd);
  }
};

// Counts the system calls the calling thread enters, through the
// raw_syscalls:sys_enter tracepoint; nothing where that cannot be opened.
class SyscallCounter {
 public:
  SyscallCounter() {
    std::ifstream idFile("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
    uint64_t id = 0;
    if (!(idFile >> id)) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = id;
    attr.disabled = 1;
    attr.exclude_kernel = 0;
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~SyscallCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  void Start() {
    if (fd_ < 0) return;
    ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
  }
  std::optional<uint64_t> Stop() {
    if (fd_ < 0) return std::nullopt;
    ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    uint64_t n = 0;
    if (::read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return std::nullopt;
    return n;
  }

 private:
  int fd_ = -1;
};

const std::string& Message() {
  static const std::string m =
      tcommon::EventMessage(tcommon::EventObject("GetStatusSuccess", "", "", 200, {{"State", "SessionConnected"}}));
  return m;
}

void Report(benchmark::State& state, SyscallCounter& counter) {
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (auto n = counter.Stop(); n && state.iterations() > 0) {
    state.counters["syscalls_per_event"] = static_cast<double>(*n) / static_cast<double>(state.iterations());
  } else {
    state.SetLabel("syscall count unavailable");
  }
}

void BM_EventSendNewSocketEach(benchmark::State& state) {
  logger::SetLevel(logger::PanicLevel);
  Sink sink;
  ::setenv("CORVANTA_EVENT_PORT", std::to_string(ntohs(sink.addr.sin_port)).c_str(), 1);
  const std::string& msg = Message();
  SyscallCounter counter;
  counter.Start();
  for (auto _ : state) tcommon::sendMessage(msg);
  Report(state, counter);
}
BENCHMARK(BM_EventSendNewSocketEach)->UseRealTime();

void BM_EventSendKeptSocket(benchmark::State& state) {
  Sink sink;
  const std::string& msg = Message();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SyscallCounter counter;
  counter.Start();
  for (auto _ : state) {
    ssize_t n =
        ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&sink.addr), sizeof sink.addr);
    benchmark::DoNotOptimize(n);
  }
  Report(state, counter);
  ::close(fd);
}
BENCHMARK(BM_EventSendKeptSocket)->UseRealTime();

}  // namespace
