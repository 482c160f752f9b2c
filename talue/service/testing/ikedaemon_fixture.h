// The test world of the IKE daemon's tests and the session control's tests:
// a private data and application folder, hive, event port, network
// namespace and pumped manual clock, with the real charon as charon-svc.
#pragma once
#include <optional>
#include "talue/service/ikedaemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "common/base/json.h"
#include "nwu-vici/app/events.h"
#include "nwu-vici/app/testing/fake_vici_server.h"
#include "nwu-vici/app/testing/test_util.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "talue/service/commands.h"
#include "talue/service/lifecycle.h"
#include "talue/service/reset.h"
#include "talue/service/root.h"
#include "talue/service/status.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testpeers.h"
#include "ueapp/app/server.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"

namespace fs = std::filesystem;
namespace svc = platform::services;
using namespace std::chrono_literals;

namespace ikedaemon_testing {

// Polls `f` (real time, at most `limit`).
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  return base::Eventually(std::move(f), limit, 5ms);
}

inline int FreeTcpPort() { return testpeers::FreePort(); }

// A UDP socket on 127.0.0.1 standing for the UI's event port.
struct EventPort {
  int fd = -1;
  int port = 0;
  EventPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~EventPort() { ::close(fd); }
  std::optional<std::string> Next(int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    char buf[65536];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, n);
  }
};

// Moves the manual clock by `step` whenever a task waits on it.
class Pump {
 public:
  Pump(std::shared_ptr<base::ManualClock> c, base::Duration step) : c_(std::move(c)), step_(step) {
    t_ = std::thread([this] {
      while (!stop_) {
        if (!paused_ && c_->Pending() > 0) c_->Advance(step_);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Pump() {
    stop_ = true;
    t_.join();
  }
  void Pause(bool p) { paused_ = p; }

 private:
  std::shared_ptr<base::ManualClock> c_;
  base::Duration step_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::thread t_;
};

struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return calls;
  }
  int Count(const std::string& s) {
    auto c = Get();
    return static_cast<int>(std::count(c.begin(), c.end(), s));
  }
};

// A private data and application folder, hive, event port and network
// namespace; the application folder laid out by the install step.
class IkeDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(::geteuid() == 0, "root (network namespaces)");
    REQUIRE_PEER(fs::exists("/usr/sbin/charon-systemd"), "charon-systemd");
    REQUIRE_PEER(platform::HaveProgram("swanctl"), "swanctl");
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    ASSERT_TRUE(platform::Run("ip", {"link", "set", "lo", "up"}));
    events_ = std::make_unique<EventPort>();
    char tmpl[] = "/tmp/corvanta-ike-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "data/conf");
    ::setenv("TALVO_DATA", (root_ / "data").c_str(), 1);
    ::setenv("TALVO_APP", (root_ / "app").c_str(), 1);
    ::setenv("CORVANTA_REGISTRY", (root_ / "hive.json").c_str(), 1);
    ::setenv("CORVANTA_EVENT_PORT", std::to_string(events_->port).c_str(), 1);
    ::setenv("CORVANTA_TRAY_PORT", std::to_string(FreeTcpPort()).c_str(), 1);
    ::unsetenv("CORVANTA_CHARON_VICI");
    ::unsetenv("CORVANTA_VICI_URI");
    Install(program_);
    auto cfg = talue::GetUserConfig();
    cfg->SetConfFile((root_ / "data/conf/talclient.conf").string());
    cfg->With([](auto& c) {
      c.Connected = false;
      c.AlwaysConnected = false;
      c.EnableAutoLogUpload = false;
      c.EnableIkeExtSvc = false;
    });
    talue::isResetService = false;
    talue::monIpSecCheckOn = false;
    talue::viciErrorEventCheckOn = false;
    talue::isGetIkeConnFail = false;
    talue::servicesIsReady = false;
    talue::ResetIpsecStarted();
    base::SetClock(clock_);
    oldExit_ = svc::SetExitFunc([this](int c) { exits_.Add(std::to_string(c)); });
    talue::Root h = talue::Root::Program();
    h.tryReconnect = [this] { rec_.Add("TryReconnect"); };
    h.restartAdapater = [this](const std::string& n) { rec_.Add("RestartAdapater " + n); };
    h.disconnect = [this] {
      rec_.Add("Disconnect");
      return base::Result<std::string>("PDU Release Sent");
    };
    h.closeCheckInternetStatus = [this] { rec_.Add("CloseCheckInternetStatus"); };
    h.dumpRouteAndDnsInfo = [this] { rec_.Add("DumpRouteAndDnsInfo"); };
    h.getDniDneStatus = [](const std::string&) {};
    // The status stays "SessionDisconnected" unless a test says otherwise.
    h.connStatus = nullptr;
    talue::InstallRoot(std::move(h));
  }
  void TearDown() override {
    if (restorer_.joinable()) restorer_.join();
    talue::ShutdownIkeEventListeners();  // while the clock still moves: a listener may be waiting on it
    pump_.reset();
    app::server.Set(nullptr);
    if (!root_.empty()) {
      svc::Manager m;
      if (int pid = m.Pid(talue::talvoIPSecSvc); pid > 0) ::kill(pid, SIGKILL);
      base::IgnoreError(platform::Run("pkill", {"-KILL", "-f", (root_ / "app/bin/charon-svc").string()}),
                        "no daemon may be left to end");
    }
    svc::SetExitFunc(oldExit_);
    talue::InstallRoot(talue::Root::Program());  // nothing of this test's stays bound
    base::SetClock(nullptr);
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void Install(const std::string& program) {
    const char* src = std::getenv("TALUE_APP_SRC");
    ASSERT_NE(src, nullptr);
    auto r = platform::Run("/bin/sh", {std::string(src) + "/install-app.sh", (root_ / "app").string()},
                           {.env = {{"CHARON_PROGRAM", program}}});
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Text());
  }
  void StartPump(base::Duration step = 20 * base::Millisecond) { pump_ = std::make_unique<Pump>(clock_, step); }
  // The bring-up on the pumped clock, to its end. The release hands the
  // signal to one waiter (the monitor in the program): a waiter stands in
  // for it unless the test has its own.
  // Returns whether the signal was released.
  bool BringUp(bool waiter = true) {
    if (!pump_) StartPump();
    std::thread w;
    if (waiter) w = std::thread([] { talue::WaitIpsecStarted(); });
    std::thread t([] { talue::StartIPSec(); });
    t.join();
    bool released = !talue::IpsecStartedPending();
    if (w.joinable()) {
      if (!released) talue::ReleaseIpsecStarted();  // the process "ended" at step 6: let the stand-in go
      w.join();
    }
    return released;
  }
  std::string Uri() { return "unix://" + (root_ / "data/run/charon.vici").string(); }
  bool Answers() {
    auto r = platform::Run("swanctl", {"--version", "--daemon", "--uri", Uri()});
    return r && r->exit_code == 0;
  }
  int Pid() { return svc::Manager().Pid(talue::talvoIPSecSvc); }
  bool Running() {
    auto s = talue::checkCharonSvcStatus();
    return s && *s == svc::State::Running;
  }
  base::Json ConfFile() {
    auto t = platform::ReadFile((root_ / "data/conf/talclient.conf").string());
    if (!t) return {};
    auto j = base::ParseJson(*t);
    return j ? *j : base::Json{};
  }
  // The position of a message in the log, or -1.
  int IndexOf(const std::string& msg) {
    auto m = log_.Messages();
    for (std::size_t i = 0; i < m.size(); ++i)
      if (m[i] == msg) return static_cast<int>(i);
    return -1;
  }
  // Points the service's VICI client at a closed port until the check
  // starts the daemon again (the listeners then reconnect to it).
  void ClosedUntilRestart() {
    vici::SetViciUri("tcp://127.0.0.1:" + std::to_string(FreeTcpPort()));
    restorer_ = std::thread([this] {
      Eventually([&] { return IndexOf("Starting charon service again") >= 0; }, 60s);
      vici::SetViciUri(Uri());
    });
  }
  // Subscriptions of the event listeners so far (four at a bring-up that starts them).
  int Registrations() {
    int n = 0;
    for (auto& m : log_.Messages()) n += m.starts_with("EventListener[") && m.ends_with("] registered successfully");
    return n;
  }
  // The service's log messages so far, one a line, for a failure's message.
  std::string LogText() {
    std::string all;
    for (auto& m : log_.Messages()) all += m + "\n";
    return all;
  }
  int CountPrefix(const std::string& prefix) {
    int n = 0;
    for (auto& m : log_.Messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }

  fs::path root_;
  std::string program_ = "/usr/sbin/charon-systemd";
  std::unique_ptr<EventPort> events_;  // opened inside the namespace
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::unique_ptr<Pump> pump_;
  std::thread restorer_;
  vici::testing::LogCapture log_;
  Recorder rec_, exits_;
  svc::ExitFunc oldExit_;
};

}  // namespace ikedaemon_testing
