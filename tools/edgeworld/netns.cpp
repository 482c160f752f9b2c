/*
 * Runs work inside named network namespaces and drives ip and tc against them. RunIn is the base:
 * it enters on a short-lived thread, and the socket and TUN openers (through CallIn) and SetSysctl
 * build on it. StartThreadIn instead gives the caller a thread that stays in the namespace. Ip, Tc
 * and IpBatch enter nothing themselves but pass the name on with `-n`.
 */
#include "tools/edgeworld/netns.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace edgeworld {

namespace {

// Moves the calling thread into `netns`.
base::Status Enter(const std::string& netns) {
  if (netns.empty()) return {};
  // The name becomes the last part of a path, so a slash or a dot name would lead out of
  // kNetnsDir.
  if (netns.find('/') != std::string::npos || netns == "." || netns == "..") {
    return base::Failf("netns {:?}: not a namespace name", netns);
  }
  std::string path = fmt::format("{}/{}", kNetnsDir, netns);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Failf("netns {}: open: {}", netns, std::strerror(errno));
  // CLONE_NEWNET makes the kernel refuse a descriptor of any other kind of namespace. The thread
  // stays inside after the descriptor is closed.
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved at once, because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Failf("netns {}: setns: {}", netns, std::strerror(err));
  return {};
}

// Returns the tool's standard output. Netns "a" with args {"link", "show"} runs `ip -n a link
// show`; the option has to stand before the object.
base::Result<std::string> RunTool(const std::string& tool, const std::string& netns,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> full;
  if (!netns.empty()) full = {"-n", netns};
  full.insert(full.end(), args.begin(), args.end());
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(20);
  auto r = platform::Run(tool, full, o);
  if (!r) return base::Fail(r.error());
  if (r->exit_code != 0) {
    std::string cmd = tool;
    for (const auto& a : full) cmd += " " + a;
    std::string err = r->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return base::Failf("{}: exit status {}: {}", cmd, r->exit_code, err);
  }
  return std::move(r->out);
}

}  // namespace

base::Status EnterNamespace(const std::string& netns) { return Enter(netns); }

// The lambda can hold `st` and `fn` by reference because join comes before the return; join also
// makes the result visible here. `fn` must not throw: an exception leaving a thread ends the
// process.
base::Status RunIn(const std::string& netns, const std::function<void()>& fn) {
  base::Status st;
  std::thread t([&] {
    st = Enter(netns);
    if (st) fn();
  });
  t.join();
  return st;
}

// The thread is returned even when entering failed, and the caller must join or detach it either
// way, since destroying a joinable std::thread ends the process.
std::thread StartThreadIn(const std::string& netns, std::function<void()> fn, bool* entered) {
  // The caller learns whether entering worked before the thread runs on.
  struct Hand {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  // Shared, because the new thread may still be inside notify_all when this function has returned
  // and its locals are gone.
  auto hand = std::make_shared<Hand>();
  std::thread t([netns, fn = std::move(fn), hand] {
    bool ok = static_cast<bool>(Enter(netns));
    {
      std::lock_guard l(hand->mu);
      hand->ok = ok;
      hand->done = true;
    }
    hand->cv.notify_all();
    if (ok) fn();
  });
  std::unique_lock l(hand->mu);
  // The predicate covers a thread that reported before this wait began.
  hand->cv.wait(l, [&] { return hand->done; });
  if (entered) *entered = hand->ok;
  return t;
}

base::Result<int> OpenSocketIn(const std::string& netns, int domain, int type, int protocol) {
  return CallIn<int>(netns, [&]() -> base::Result<int> {
    int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
    // errno belongs to the thread that made the call, so the message is built here and not after
    // the join.
    if (fd < 0) return base::Failf("socket: {}", std::strerror(errno));
    return fd;
  });
}

base::Result<int> OpenTunIn(const std::string& netns, const std::string& name) {
  // IFNAMSIZ counts the closing zero, which leaves 15 characters on Linux. The zeroed ifreq below
  // supplies that zero, as memcpy copies the name alone.
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Failf("TUN {:?}: bad name", name);
  return CallIn<int>(netns, [&]() -> base::Result<int> {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return base::Failf("open /dev/net/tun: {}", std::strerror(errno));
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int err = errno;
      ::close(fd);
      return base::Failf("TUN {}: {}", name, std::strerror(err));
    }
    return fd;
  });
}

base::Result<std::string> Ip(const std::string& netns, const std::vector<std::string>& args) {
  return RunTool("ip", netns, args);
}

base::Result<std::string> Tc(const std::string& netns, const std::vector<std::string>& args) {
  return RunTool("tc", netns, args);
}

// Each command becomes one line of the script, its arguments set apart by blanks. All arguments
// are checked before ip starts, so a refused one means that nothing was changed.
base::Status IpBatch(const std::string& netns, const std::vector<std::vector<std::string>>& commands) {
  std::string script;
  for (const auto& c : commands) {
    for (const auto& a : c) {
      // The batch reader splits at blanks and ends a command at a line end.
      if (a.empty() || a.find_first_of(" \t\r\n\"'#\\") != std::string::npos) {
        return base::Failf("ip batch: argument {:?} cannot be written", a);
      }
      script += a;
      script += ' ';
    }
    script += '\n';
  }
  std::vector<std::string> full;
  if (!netns.empty()) full = {"-n", netns};
  full.insert(full.end(), {"-batch", "-"});
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(20);
  o.stdin_data = script;
  auto r = platform::Run("ip", full, o);
  if (!r) return base::Fail(r.error());
  // Commands ahead of the failing one stay in effect; nothing is rolled back.
  if (r->exit_code != 0) {
    std::string err = r->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return base::Failf("ip -n {} -batch: exit status {}: {}", netns, r->exit_code, err);
  }
  return {};
}

base::Status SetSysctl(const std::string& netns, const std::string& key, const std::string& value) {
  if (key.find("..") != std::string::npos) return base::Failf("sysctl {:?}: not a key", key);
  base::Status out;
  auto st = RunIn(netns, [&] {
    // /proc/sys/net shows the namespace of the thread that opens it.
    std::ofstream f("/proc/sys/" + key);
    f << value;
    // The stream buffers the value, so a refusal by the kernel shows in its state only after the
    // flush.
    f.flush();
    if (!f) out = base::Failf("sysctl {} = {}: write failed", key, value);
  });
  // Checked first: when entering failed, the lambda never ran and `out` still says success.
  if (!st) return st;
  return out;
}

std::vector<std::string> ListNamespaces() {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives an empty list instead of an exception. The
  // order of the names is not specified.
  for (const auto& e : std::filesystem::directory_iterator(kNetnsDir, ec)) out.push_back(e.path().filename());
  return out;
}

bool NamespaceExists(const std::string& netns) {
  std::error_code ec;
  // An empty name would otherwise test the folder itself.
  return !netns.empty() && std::filesystem::exists(fmt::format("{}/{}", kNetnsDir, netns), ec);
}

}  // namespace edgeworld
