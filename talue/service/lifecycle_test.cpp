// The service program's life cycle: path derivation in-process, the program
// itself started as a new user would, with fresh data and application folders.
#include "talue/service/lifecycle.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/utils/logger/testing/log_capture.h"

#include "common/base/eventually.h"
#include "common/base/json.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tools/testpeers/testpeers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(Paths, DefaultsAndEnvironment) {
  auto p = talue::DerivePaths("", "");
  EXPECT_TRUE(p.defaulted);
  EXPECT_EQ(p.confFile, "/var/lib/corvanta/conf/talclient.conf");
  EXPECT_EQ(p.logFile, "/var/lib/corvanta/log/talvo.log");
  EXPECT_EQ(p.strongswanConfFile, "/var/lib/corvanta/conf/charon/strongswan.conf");
  EXPECT_EQ(p.servicePath, "/opt/corvanta/bin/charon-svc");
  auto q = talue::DerivePaths("/d", "");
  EXPECT_TRUE(q.defaulted);
  EXPECT_EQ(q.confFile, "/d/conf/talclient.conf");
  EXPECT_EQ(q.servicePath, "/opt/corvanta/bin/charon-svc");
  auto r = talue::DerivePaths("/d", "/a");
  EXPECT_FALSE(r.defaulted);
  EXPECT_EQ(r.servicePath, "/a/bin/charon-svc");
  EXPECT_EQ(talue::LogDirOf("/d/log/talvo.log"), "/d/log");
  EXPECT_EQ(talue::LogDirOf("/d/log/other.log"), "/d/log/other.log");
}

TEST(ScaledClock, RunsFasterThanRealTime) {
  auto c = talue::NewScaledClock(100);
  auto t0 = c->Now();
  auto r0 = std::chrono::steady_clock::now();
  c->Sleep(base::Second);  // 10 ms of real time
  auto real = std::chrono::steady_clock::now() - r0;
  EXPECT_GE(c->Now() - t0, base::Second);
  EXPECT_LT(real, 900ms);
  ::setenv("CORVANTA_TIME_SCALE", "50", 1);
  EXPECT_EQ(talue::TimeScaleSetting(), 50);
  ::setenv("CORVANTA_TIME_SCALE", "x", 1);
  EXPECT_EQ(talue::TimeScaleSetting(), 1);
  ::unsetenv("CORVANTA_TIME_SCALE");
}

// A real start of the program: on a loaded two-core machine the sanitized
// program can take half a minute to reach its first milestone, and more than
// a minute when the disk is busy too (every record it writes is synced to
// the disk before it is renamed into place). The limit only bounds how long
// a start that never comes is waited for.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 150s) {
  return base::Eventually(std::move(f), limit, 20ms);
}

// The program with fresh folders.
struct Program {
  fs::path root;
  std::unique_ptr<platform::Process> proc;
  std::string out;
  std::mutex mu;
  // Run before the program in its namespace's shell (a umask, say).
  std::string shellPrefix;
  Program() {
    char tmpl[] = "/tmp/corvanta-talue-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "app/bin");
  }
  ~Program() {
    if (proc) {
      // The manager's service process (and what it started) outlive a killed
      // manager and hold its output open: everything in the program's own
      // network namespace goes with it.
      std::string ns = NetNs(proc->Pid());
      base::IgnoreError(proc->Signal(SIGKILL), "the process may have ended already");
      if (!ns.empty() && ns != NetNs(::getpid())) KillNetNs(ns);
      proc->Wait();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static std::string NetNs(pid_t pid) {
    std::error_code ec;
    auto link = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
    return ec ? "" : link.string();
  }
  // Kills every process in the network namespace `ns` until none is left
  // (a killed one leaves it as it ends).
  static void KillNetNs(const std::string& ns) {
    for (bool found = true; found;) {
      found = false;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        if (NetNs(pid) != ns) continue;
        found = true;
        ::kill(pid, SIGKILL);
      }
    }
  }
  std::string Conf() const { return (root / "data/conf/talclient.conf").string(); }
  std::string Hive() const { return (root / "data/registry/hive.json").string(); }
  void Start(std::vector<std::string> args, std::map<std::string, std::string> env, bool netns) {
    env["TALVO_DATA"] = (root / "data").string();
    env["TALVO_APP"] = (root / "app").string();
    env["CORVANTA_RESTART_DELAY_MS"] = "0";
    std::string prog = std::getenv("TALUE_PROGRAM");
    std::vector<std::string> argv;
    std::string cmd = prog;
    if (netns) {
      // A network namespace of its own, loopback up, default ports.
      std::string line = shellPrefix + "ip link set lo up && exec \"$0\"";
      for (auto& a : args) line += " " + a;
      argv = {"--net", "sh", "-c", line, prog};
      cmd = "unshare";
    } else {
      argv = args;
    }
    auto sink = [this](std::string_view s) {
      std::lock_guard lk(mu);
      out.append(s);
    };
    auto p = platform::Process::Start(cmd, argv, {.env = env, .merge_stderr = true}, sink, sink);
    ASSERT_TRUE(p) << p.error().Text();
    proc = std::move(*p);
  }
  std::optional<base::Json> ReadConf() {
    std::ifstream in(Conf());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto j = base::ParseJson(text);
    if (!j || !j->is_object()) return std::nullopt;
    return *j;
  }
  std::string Log() {
    std::ifstream in(root / "data/log/talvo.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::lock_guard lk(mu);
    return text + out;
  }
  // The start-up has written the complete record (upgrade task included).
  bool Settled() {
    auto j = ReadConf();
    return j && (*j)["always_on"] == true && j->contains("upgrade_config") &&
           !(*j)["upgrade_config"]["installed"].get<std::string>().empty();
  }
};

TEST(Program, FirstStartWritesCompleteRecordAndStopsOnSigterm) {
  Program p;
  p.Start({}, {}, true);
  ASSERT_TRUE(Eventually([&] { return p.Settled(); })) << p.Log();
  auto j = *p.ReadConf();
  EXPECT_EQ(j["always_on"], true);
  EXPECT_EQ(j["tun_mtu"], 1252);
  EXPECT_EQ(j["tpm_config"]["enabled"], false);
  EXPECT_EQ(j["logger_config"]["log_file_prefix"], "talvo");
  EXPECT_EQ(j["logger_config"]["log_rotation_config"]["max_num_files"], 5);
  EXPECT_EQ(j["upgrade_config"]["version_check"], true);
  EXPECT_EQ(j["upgrade_config"]["auto"], false);
  EXPECT_EQ(j["upgrade_config"]["duration_sec"], 86400);
  EXPECT_EQ(j["always_connected_config"]["duration_sec"], 180);
  EXPECT_EQ(j["always_connected_config"]["vpn_check"], true);
  EXPECT_EQ(j["uninstallcode"], 0);
  // The test-timer record is null until the background tests store theirs.
  // They start beside the upgrade task whose write settles the record, so
  // either write may come first; a stored record is theirs, complete, with
  // the settings a start without any in its environment gives.
  if (const auto& t = j["speed_lat_test_config"]; !t.is_null()) {
    EXPECT_EQ(t["allow_speed_test"], false) << t;
    EXPECT_EQ(t["allow_app_lat_test"], true) << t;
    EXPECT_EQ(t["allow_geo_lat_test"], true) << t;
    for (const char* k : {"speed_test_interval", "app_lat_test_interval", "geo_lat_test_interval"})
      EXPECT_EQ(t[k], 43200) << k << " " << t;
  }
  EXPECT_EQ(j["logfile"], (p.root / "data/log/talvo.log").string());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "workspace");
  EXPECT_EQ(keys.back(), "always_connected_config");
  struct stat st;
  ASSERT_EQ(::stat(p.Conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  base::IgnoreError(p.proc->Signal(SIGTERM), "what the stop did is read from the exit below");
  // The log and the program's own output say why a stop did not end well.
  EXPECT_EQ(p.proc->Wait().exit_code, 0) << p.Log();
  p.proc.reset();
  EXPECT_NE(p.Log().find("Received Ctl C Calling disconnect()"), std::string::npos) << p.Log();
  EXPECT_NE(p.Log().find("is win service? true"), std::string::npos);
}

TEST(Program, StoredValuesOnStart) {
  struct Case {
    std::string stored;
    std::function<void(const base::Json&)> check;
  };
  const Case cases[] = {
      {R"({"loglevel":0})", [](const base::Json& j) { EXPECT_EQ(j["logger_config"]["log_level"], "error"); }},
      {R"({"loglevel":1})", [](const base::Json& j) { EXPECT_EQ(j["logger_config"]["log_level"], "error"); }},
      {R"({"loglevel":2})", [](const base::Json& j) { EXPECT_EQ(j["logger_config"]["log_level"], "error"); }},
      {R"({"loglevel":4})", [](const base::Json& j) { EXPECT_EQ(j["logger_config"]["log_level"], "info"); }},
      {R"({"loglevel":6})", [](const base::Json& j) { EXPECT_EQ(j["logger_config"]["log_level"], "trace"); }},
      {R"({"ipv6":true,"tun_mtu":0})", [](const base::Json& j) { EXPECT_EQ(j["tun_mtu"], 1280); }},
      {R"({"ipv6":true,"tun_mtu":1400})", [](const base::Json& j) { EXPECT_EQ(j["tun_mtu"], 1400); }},
      {R"({"always_on":false,"logfile":"/elsewhere/x.log","Workspace":"acme"})",
       [](const base::Json& j) {
         EXPECT_EQ(j["always_on"], true);
         EXPECT_NE(j["logfile"], "/elsewhere/x.log");
         EXPECT_EQ(j["workspace"], "acme");
       }},
      {R"({"always_connected":true})", [](const base::Json& j) { EXPECT_EQ(j["always_connected"], false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Program p;
    fs::create_directories(p.root / "data/conf");
    std::ofstream(p.Conf()) << c.stored;
    p.Start({"--console"}, {}, true);
    ASSERT_TRUE(Eventually([&] { return p.Settled(); })) << p.Log();
    c.check(*p.ReadConf());
    base::IgnoreError(p.proc->Signal(SIGTERM), "what the stop did is read from the exit below");
    EXPECT_EQ(p.proc->Wait().exit_code, 0);
    p.proc.reset();
  }
}

// What the start refuses of a damaged record is in the service's own log
// file, not only on its standard output.
TEST(Program, DamagedRecordIsNamedInTheServiceLog) {
  struct Case {
    std::string stored, line;
  };
  const Case cases[] = {
      {"{not json", "does not decode; kept as"},
      {R"({"tun_mtu":-1,"loglevel":4})", "Configuration field tun_mtu = -1 is out of its range 576..65535; 0 kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Program p;
    fs::create_directories(p.root / "data/conf");
    std::ofstream(p.Conf()) << c.stored;
    p.Start({"--console"}, {}, true);
    ASSERT_TRUE(Eventually([&] { return p.Settled(); })) << p.Log();
    EXPECT_EQ((*p.ReadConf())["tun_mtu"], 1252);
    base::IgnoreError(p.proc->Signal(SIGTERM), "what the stop did is read from the exit below");
    EXPECT_EQ(p.proc->Wait().exit_code, 0);
    p.proc.reset();
    std::ifstream in(p.root / "data/log/talvo.log");
    std::string file((std::istreambuf_iterator<char>(in)), {});
    std::istringstream lines(file);
    int found = 0;
    for (std::string l; std::getline(lines, l);) {
      if (logger::testing::MessageOf(l).find(c.line) == std::string::npos) continue;
      ++found;
      EXPECT_EQ(logger::testing::LevelOf(l), "error") << l;
    }
    EXPECT_GE(found, 1) << file;
  }
}

// The modes of what a first start makes in a fresh data folder, started
// with a umask that takes nothing away: the folders are 0755, the run folder
// (the IKE daemon's VICI socket) 0700, the live log 0644 and the files that
// hold secrets 0600; nothing is writable by other users.
TEST(Program, FreshDataFolderModes) {
  Program p;
  p.shellPrefix = "umask 000 && ";
  p.Start({}, {}, true);
  // The bring-up made the IKE daemon's folders once the run folder exists,
  // the command loop its token.
  ASSERT_TRUE(Eventually([&] {
    return p.Settled() && fs::exists(p.root / "data/run") && fs::exists(p.root / "data/conf/cmd.token");
  })) << p.Log();
  // What must be there, with its mode; a folder the start may also make
  // (once its first use comes) is listed with `required` off.
  struct Mode {
    unsigned mode;
    bool required = true;
    unsigned alt = 0;  // a second allowed mode
  };
  const std::map<std::string, Mode> want = {
      {".", {0755}},
      {"conf", {0755}},
      {"conf/charon", {0755, false}},
      {"log", {0755}},
      {"registry", {0755, false}},
      {"run", {0700}},
      {"log/talvo.log", {0644}},
      {"conf/talclient.conf", {0600}},
      {"conf/cmd.token", {0600, true, 0640}},  // 0640 when the UI's group exists
      {"registry/hive.json", {0600, false}},
  };
  const fs::path data = p.root / "data";
  auto mode = [](const fs::path& f) {
    struct stat st {};
    return ::lstat(f.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const auto& [rel, w] : want) {
    SCOPED_TRACE(rel);
    const unsigned m = mode(data / rel);
    if (m == 0 && !w.required) continue;
    EXPECT_TRUE(m == w.mode || (w.alt && m == w.alt)) << fmt::format("{:04o}, want {:04o}", m, w.mode);
  }
  // Every folder is in the table, and no file is writable by others.
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const std::string rel = fs::relative(e.path(), data).string();
    const unsigned m = mode(e.path());
    if (e.is_directory()) {
      EXPECT_TRUE(want.contains(rel)) << "folder " << rel << fmt::format(" {:04o}", m);
    }
    EXPECT_EQ(m & 0022, 0u) << rel << fmt::format(" {:04o}", m);
  }
  base::IgnoreError(p.proc->Signal(SIGTERM), "what the stop did is read from the exit below");
  EXPECT_EQ(p.proc->Wait().exit_code, 0);
  p.proc.reset();
}

TEST(Program, TakenCommandPortEndsWithStatusOne) {
  int port = 0;
  int keep = testpeers::BindUdpOnLoopback(&port);
  ASSERT_GE(keep, 0);
  Program p;
  p.Start({"--console"}, {{"CORVANTA_CMD_PORT", std::to_string(port)}}, false);
  auto r = p.proc->Wait();
  p.proc.reset();
  ::close(keep);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(p.Log().find("Failed to start daemon..ERROR:"), std::string::npos) << p.Log();
}

TEST(Program, UninstallValueIsReadAtStop) {
  Program p;
  ::setenv("CORVANTA_REGISTRY", p.Hive().c_str(), 1);
  ASSERT_TRUE(platform::registry::SetString("HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                                            "CORVANTA_UNINSTALLING", "true"));
  ::unsetenv("CORVANTA_REGISTRY");
  p.Start({"--console"}, {}, true);
  ASSERT_TRUE(Eventually([&] { return p.Settled(); })) << p.Log();
  base::IgnoreError(p.proc->Signal(SIGTERM), "what the stop did is read from the exit below");
  EXPECT_EQ(p.proc->Wait().exit_code, 0);
  p.proc.reset();
  EXPECT_NE(p.Log().find("UnInstall => [true]"), std::string::npos) << p.Log();
  EXPECT_NE(p.Log().find("is win service? false"), std::string::npos);
}

TEST(Program, BringUpBindsTheLocalEndpointsBeforeTheCommandLoop) {
  Program p;
  fs::create_directories(p.root / "data/conf");
  std::ofstream(p.Conf()) << R"({"loglevel":4})";  // info lines: the bring-up's milestones
  p.Start({}, {}, true);
  ASSERT_TRUE(Eventually([&] { return p.Log().find("Exitng InitUeApp") != std::string::npos; })) << p.Log();
  auto ss = platform::Run("nsenter", {"-t", std::to_string(p.proc->Pid()), "-n", "ss", "-H", "-uln"});
  ASSERT_TRUE(ss && ss->exit_code == 0);
  EXPECT_NE(ss->out.find("127.0.0.1:6001 "), std::string::npos) << ss->out;
  EXPECT_NE(ss->out.find("127.0.0.1:6011 "), std::string::npos) << ss->out;
  EXPECT_NE(ss->out.find("127.0.0.1:9483 "), std::string::npos) << ss->out;
  // The bring-up's milestones come in order, the command loop after them.
  std::string log = p.Log();
  auto at = [&](const std::string& s) { return log.find(s); };
  EXPECT_LT(at("UDP server up and listening on port 9483"), at("Entering InitUeApp"));
  EXPECT_LT(at("Entering InitUeApp"), at("Started UeAppMain ************"));
  EXPECT_LT(at("Started UeAppMain ************"), at("OnStart Got Public Ip = "));
  EXPECT_LT(at("OnStart Got Public Ip = "), at("Exitng InitUeApp"));
  base::IgnoreError(p.proc->Signal(SIGTERM), "what the stop did is read from the exit below");
  EXPECT_EQ(p.proc->Wait().exit_code, 0);
  p.proc.reset();
}

TEST(Program, RequestsDuringTheBringUpAreAnsweredAfterItInOrder) {
  // The bring-up in an empty namespace takes well under a second, so on a
  // loaded machine the requests can miss it; such a run proves nothing and
  // is made again (a handful of times at most).
  bool sentDuringBringUp = false;
  for (int attempt = 0; attempt < 5 && !sentDuringBringUp; ++attempt) {
    SCOPED_TRACE(attempt);
    Program p;
    fs::create_directories(p.root / "data/conf");
    std::ofstream(p.Conf()) << R"({"loglevel":4,"workspace":"acme","servername":"edge-1"})";
    p.Start({}, {}, true);
    const fs::path token = p.root / "data/conf/cmd.token";
    ASSERT_TRUE(Eventually([&] {
      return fs::exists(token) && p.Log().find("Entering InitUeApp") != std::string::npos;
    })) << p.Log();
    std::string tok;
    std::ifstream(token) >> tok;
    std::vector<std::string> answers;
    bool bringUpDoneFirst = false;
    // A thread in the program's network namespace sends two requests at once
    // and reads the answers.
    std::thread t([&] {
      int ns = ::open(("/proc/" + std::to_string(p.proc->Pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(ns, 0);
      ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
      ::close(ns);
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(talue::kDefaultCmdPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (const char* action : {"GetWorkspace", "GetServerName"}) {
        std::string req = std::string(R"({"action":")") + action + R"(","token":")" + tok + R"("})";
        ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      // Read after the sends: the bring-up's end logged by then means the
      // requests may have come after it.
      sentDuringBringUp = p.Log().find("Exitng InitUeApp") == std::string::npos;
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (i == 0) bringUpDoneFirst = p.Log().find("Exitng InitUeApp") != std::string::npos;
        answers.emplace_back(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    t.join();
    if (sentDuringBringUp) {
      EXPECT_TRUE(bringUpDoneFirst) << p.Log();
      ASSERT_EQ(answers.size(), 2u) << p.Log();
      EXPECT_EQ(base::Json::parse(answers[0])["message"], "YWNtZQ==");  // "acme"
      EXPECT_EQ(base::Json::parse(answers[1])["message"], "ZWRnZS0x");  // "edge-1"
    }
    base::IgnoreError(p.proc->Signal(SIGTERM), "what the stop did is read from the exit below");
    EXPECT_EQ(p.proc->Wait().exit_code, 0);
    p.proc.reset();
  }
  EXPECT_TRUE(sentDuringBringUp) << "no run sent its requests during the bring-up";
}

}  // namespace
