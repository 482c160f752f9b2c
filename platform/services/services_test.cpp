// The service manager against real processes and the real IKE daemon
// (charon-systemd as "charon-svc"), and the wrapper through a small service
// program.
#include "platform/services/services.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <unistd.h>
#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/eventually.h"
#include "common/base/json.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tools/testpeers/testpeers.h"

namespace fs = std::filesystem;
namespace svc = platform::services;
using namespace std::chrono_literals;

namespace {

// A private hive, data folder and application folder for each test.
struct World {
  // Parent of the hive, data and application folders, set in the constructor from the name mkdtemp
  // makes up.
  fs::path root;
  // The paths are handed over through environment variables, which the whole process shares and
  // child processes inherit. A World therefore has to exist before the Manager or program that
  // should use it, and a second World redirects later lookups to itself.
  World() {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/corvanta-services-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "data");
    fs::create_directories(root / "app/bin");
    ::setenv("TALVO_DATA", (root / "data").c_str(), 1);
    ::setenv("TALVO_APP", (root / "app").c_str(), 1);
    ::setenv("CORVANTA_REGISTRY", (root / "hive.json").c_str(), 1);
  }
  ~World() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test program.
    fs::remove_all(root, ec);
  }
};

// Polls `f` (real time, at most `limit`).
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  // `f` is called again every 10 ms until it gives true or the limit is up, so it may collect what
  // it sees, as the state lists below do.
  return base::Eventually(std::move(f), limit, 10ms);
}

// A zombie keeps its /proc entry until its parent has waited for it, so false here means ended and
// reaped, not just ended.
bool ProcExists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// charon-svc: a link to charon-systemd in the application folder, with its
// own configuration, VICI on a free loopback port and random IKE ports.
struct Charon {
  std::string program, conf, uri;
  explicit Charon(const World& w) {
    program = (w.root / "app/bin/charon-svc").string();
    // The kernel names a process after the last part of the path given to exec, without following
    // the link, so the daemon shows up as charon-svc.
    fs::create_symlink("/usr/sbin/charon-systemd", program);
    // The one address goes into the daemon's configuration, the readiness check and the swanctl
    // call, so Running and Answers() speak of the same socket.
    uri = "tcp://127.0.0.1:" + std::to_string(testpeers::FreePort());
    conf = (w.root / "data/strongswan.conf").string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before a daemon can read it.
    std::ofstream(conf) << "charon {\n  port = 0\n  port_nat_t = 0\n  install_routes = no\n"
                           "  load = random nonce openssl pem pkcs1 x509 pubkey kernel-netlink socket-default vici\n"
                           "  plugins { vici { socket = "
                        << uri << " } }\n  syslog { daemon { default = -1 } }\n}\n";
  }
  // A Charon is declared after its World and so destroyed before it: the record and state file are
  // still there for this fresh Manager to find the pid.
  ~Charon() {
    // A test that failed half-way leaves no daemon behind.
    svc::Manager m;
    // The test for a positive pid matters: Pid gives 0 when nothing runs, and kill with pid 0
    // would signal the test's own process group.
    if (int pid = m.Pid("charon-svc"); pid > 0) ::kill(pid, SIGKILL);
  }
  svc::Config Cfg() const {
    svc::Config c;
    c.display_name = "charon-svc";
    c.program = program;
    c.args = {"is", "auto-started"};
    c.env = {"STRONGSWAN_CONF=" + conf, "NWU_MODE=client"};
    c.ready_check = uri;
    return c;
  }
  // Asks the daemon for its version over VICI, independently of the manager's own check. A swanctl
  // that cannot be run counts as no answer, like a non-zero exit.
  bool Answers() const {
    auto r = platform::Run("swanctl", {"--version", "--daemon", "--uri", uri});
    return r && r->exit_code == 0;
  }
};

// A service without a readiness check that ends at once on SIGTERM, and by itself after `secs`
// seconds, so one left over from a failed test does not stay long.
svc::Config SleepCfg(const std::string& secs = "30") {
  svc::Config c;
  c.display_name = "sleeper";
  c.program = "/bin/sleep";
  c.args = {secs};
  return c;
}

// Follows one record from unknown name to deletion without starting a process, which is why the
// program path below need not exist.
TEST(ServiceManager, RecordsErrorsAndDeletion) {
  World w;
  svc::Manager m;
  auto q = m.Query("charon-svc");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), svc::ErrNotInstalled);
  EXPECT_EQ(m.Start("charon-svc").error(), svc::ErrNotInstalled);
  EXPECT_EQ(m.Stop("charon-svc").error(), svc::ErrNotInstalled);
  EXPECT_EQ(m.Delete("charon-svc").error(), svc::ErrNotInstalled);
  // A backslash separates the parts of a registry path, so a name holding one would address a
  // nested key; Install has to refuse it.
  EXPECT_FALSE(m.Install("a\\b", SleepCfg()));

  svc::Config c;
  c.display_name = "charon-svc";
  // The space is deliberate: only the quotes in ImagePath keep the program apart from its
  // arguments when Open splits the string again.
  c.program = "/opt/x y/bin/charon-svc";
  c.args = {"is", "auto-started"};
  c.env = {"STRONGSWAN_CONF=/d/strongswan.conf", "NWU_MODE=client"};
  ASSERT_TRUE(m.Install("charon-svc", c));
  EXPECT_EQ(m.Install("charon-svc", c).error(), svc::ErrExists);

  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\charon-svc";
  namespace reg = platform::registry;
  EXPECT_EQ(*reg::GetString(key, "ImagePath"), "\"/opt/x y/bin/charon-svc\" is auto-started");
  EXPECT_EQ(*reg::GetString(key, "DisplayName"), "charon-svc");
  EXPECT_EQ(*reg::GetDword(key, "Start"), 3u);
  EXPECT_EQ(*reg::GetDword(key, "Type"), 16u);
  EXPECT_EQ(*reg::GetDword(key, "ErrorControl"), 0u);
  EXPECT_EQ(*reg::GetMultiString(key, "Environment"), c.env);
  // The way back from the single ImagePath string to program and argument list must give exactly
  // what was installed.
  auto back = m.Open("charon-svc");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->program, c.program);
  EXPECT_EQ(back->args, c.args);
  // Nothing was ever started, so a service without a recorded process has to read Stopped rather
  // than give an error.
  EXPECT_EQ(*m.Query("charon-svc"), svc::State::Stopped);
  EXPECT_EQ(m.Stop("charon-svc").error(), svc::ErrNotActive);

  const std::string ev = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\charon-svc";
  ASSERT_TRUE(m.InstallEventSource("charon-svc", "%SystemRoot%\\System32\\EventCreate.exe"));
  EXPECT_EQ(*reg::GetString(ev, "EventMessageFile"), "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(*reg::GetDword(ev, "TypesSupported"), 7u);
  EXPECT_FALSE(m.InstallEventSource("charon-svc", "x"));

  // The record and the event source are separate keys: deleting the service must leave the source
  // in place, or its removal right after would fail.
  ASSERT_TRUE(m.Delete("charon-svc"));
  ASSERT_TRUE(m.RemoveEventSource("charon-svc"));
  EXPECT_FALSE(reg::KeyExists(key));
  EXPECT_FALSE(reg::KeyExists(ev));
  EXPECT_FALSE(m.RemoveEventSource("charon-svc"));
  EXPECT_EQ(m.Query("charon-svc").error(), svc::ErrNotInstalled);
}

// Takes the real daemon through a whole run: pending, running, a look at the process itself, then
// stop and reaping. The states are gathered by polling, so a short one may be missed and the
// checks allow for that.
TEST(ServiceManager, CharonRunsOnlyOnceViciAnswersAndStopsReaped) {
  World w;
  Charon ch(w);
  svc::Manager m;
  ASSERT_TRUE(m.Install("charon-svc", ch.Cfg()));
  ASSERT_TRUE(m.Start("charon-svc", {"is", "manual-started"}));
  // Before VICI answers the state is start pending; Running comes only with it.
  std::vector<svc::State> seen = {*m.Query("charon-svc")};
  // A living process is enough for this error; the service need not have become ready yet.
  EXPECT_EQ(m.Start("charon-svc").error(), svc::ErrAlreadyRunning);
  ASSERT_TRUE(Eventually([&] {
    auto s = m.Query("charon-svc");
    if (!s) return false;
    // Only changes are stored, so the list holds the sequence of states and not one entry per
    // poll.
    if (seen.empty() || seen.back() != *s) seen.push_back(*s);
    if (*s == svc::State::Running) {
      EXPECT_TRUE(ch.Answers());
    }
    return *s == svc::State::Running;
  }));
  // On a fast start the very first query can already find VICI answering, so both states are right
  // here.
  EXPECT_TRUE(seen.front() == svc::State::StartPending || seen.front() == svc::State::Running);
  int pid = m.Pid("charon-svc");
  ASSERT_GT(pid, 0);

  // The process's name, arguments and environment are the record's.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "charon-svc");
  std::ifstream envf("/proc/" + std::to_string(pid) + "/environ");
  std::string env((std::istreambuf_iterator<char>(envf)), {});
  // Entries in environ end with a NUL byte. Searching for it as well makes the value match to its
  // end, so a longer path with the same beginning does not pass.
  EXPECT_NE(env.find(std::string("STRONGSWAN_CONF=") + ch.conf + '\0'), std::string::npos);
  EXPECT_NE(env.find(std::string("NWU_MODE=client") + '\0'), std::string::npos);
  std::ifstream cmdf("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(cmdf)), {});
  // The arguments in cmdline are separated by NUL bytes, so the length has to be given or the
  // string would end after the first "is": 2+1+12+1+2+1+14 = 33. The record's arguments come
  // first, those given to Start after them.
  EXPECT_NE(cmd.find(std::string("is\0auto-started\0is\0manual-started", 33)), std::string::npos);

  // Stop only sends the signal and does not wait for the process, so the end has to be polled for.
  ASSERT_TRUE(m.Stop("charon-svc"));
  std::vector<svc::State> stop_seen;
  ASSERT_TRUE(Eventually([&] {
    auto s = m.Query("charon-svc");
    if (s && (stop_seen.empty() || stop_seen.back() != *s)) stop_seen.push_back(*s);
    return s && *s == svc::State::Stopped;
  }));
  EXPECT_TRUE(stop_seen.front() == svc::State::StopPending || stop_seen.front() == svc::State::Stopped);
  // The daemon is a child of this test process and would stay as a zombie if the queries did not
  // wait for it.
  EXPECT_FALSE(ProcExists(pid)) << "not reaped";
  EXPECT_EQ(m.Pid("charon-svc"), 0);
}

// sleep never opens an endpoint, so the test plays that part with its own socket and decides by
// itself when the service counts as ready.
TEST(ServiceManager, StartPendingUntilTheReadinessEndpointAccepts) {
  World w;
  svc::Manager m;
  int port = testpeers::FreePort();
  svc::Config c = SleepCfg();
  c.ready_check = "tcp://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(m.Install("sleeper", c));
  ASSERT_TRUE(m.Start("sleeper"));
  // Repeated queries must not turn the state to Running by themselves while nothing listens.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*m.Query("sleeper"), svc::State::StartPending);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening is enough: the kernel completes connections into the backlog without a call to
  // accept, so the probe succeeds although nobody serves it.
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(*m.Query("sleeper"), svc::State::Running);
  ::close(fd);
  // Readiness is tested anew by a query and not remembered: with the listener closed the state
  // falls back although the process has lived on.
  EXPECT_EQ(*m.Query("sleeper"), svc::State::StartPending);
  ASSERT_TRUE(m.Stop("sleeper"));
  auto after = *m.Query("sleeper");  // sleep ends at once on SIGTERM
  EXPECT_TRUE(after == svc::State::StopPending || after == svc::State::Stopped);
  // Waiting for Stopped is needed before the Delete below: on a live process it would only mark
  // the record, and the Install after it would give ErrExists.
  ASSERT_TRUE(Eventually([&] { return *m.Query("sleeper") == svc::State::Stopped; }));

  // A Unix socket endpoint the same way.
  std::string path = (w.root / "ready.sock").string();
  c.ready_check = "unix://" + path;
  ASSERT_TRUE(m.Delete("sleeper"));
  ASSERT_TRUE(m.Install("sleeper", c));
  ASSERT_TRUE(m.Start("sleeper"));
  // The socket file does not exist yet, which has to count as not ready and not as a failed query.
  EXPECT_EQ(*m.Query("sleeper"), svc::State::StartPending);
  int ufd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is left out of the copy, so the path stays
  // terminated. It is about 40 characters long, well within sun_path.
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  ASSERT_EQ(::bind(ufd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  ASSERT_EQ(::listen(ufd, 4), 0);
  EXPECT_EQ(*m.Query("sleeper"), svc::State::Running);
  ::close(ufd);
  ASSERT_TRUE(m.Stop("sleeper"));
  ASSERT_TRUE(Eventually([&] { return *m.Query("sleeper") == svc::State::Stopped; }));
}

TEST(ServiceManager, KilledDaemonReadsStoppedAndStaysDown) {
  World w;
  Charon ch(w);
  svc::Manager m;
  ASSERT_TRUE(m.Install("charon-svc", ch.Cfg()));
  ASSERT_TRUE(m.Start("charon-svc"));
  // value_or turns a failed query into Stopped, so the poll goes on instead of reading a result
  // that is not there.
  ASSERT_TRUE(
      Eventually([&] { return m.Query("charon-svc").value_or(svc::State::Stopped) == svc::State::Running; }, 60s));
  int pid = m.Pid("charon-svc");
  // SIGKILL goes past the manager and cannot be caught: the daemon ends without a Stop having been
  // asked for.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return *m.Query("charon-svc") == svc::State::Stopped; }, 60s));
  // The manager runs no task of its own: only a call could start the daemon
  // again. The next query, and another manager reading the state file, find
  // it stopped with no process.
  EXPECT_EQ(*m.Query("charon-svc"), svc::State::Stopped);
  EXPECT_EQ(m.Pid("charon-svc"), 0);
  // A fresh manager has nothing in memory, so its answer comes from the record and the state file
  // alone.
  svc::Manager other;
  EXPECT_EQ(*other.Query("charon-svc"), svc::State::Stopped);
  EXPECT_EQ(other.Pid("charon-svc"), 0);
  EXPECT_FALSE(ch.Answers());
  EXPECT_FALSE(ProcExists(pid));
}

// The first manager is destroyed at the end of the inner block while the daemon goes on, so a
// Manager must not stop its services when it goes away.
TEST(ServiceManager, SecondManagerFindsRunningServiceFromStateFile) {
  World w;
  Charon ch(w);
  int pid = 0;
  {
    svc::Manager first;
    ASSERT_TRUE(first.Install("charon-svc", ch.Cfg()));
    ASSERT_TRUE(first.Start("charon-svc"));
    ASSERT_TRUE(Eventually(
        [&] { return first.Query("charon-svc").value_or(svc::State::Stopped) == svc::State::Running; }, 60s));
    pid = first.Pid("charon-svc");
  }
  svc::Manager second;
  EXPECT_EQ(*second.Query("charon-svc"), svc::State::Running);
  EXPECT_EQ(second.Pid("charon-svc"), pid);
  ASSERT_TRUE(second.Stop("charon-svc"));
  // charon winds its threads and plug-ins down on SIGTERM: seconds on a loaded machine.
  ASSERT_TRUE(Eventually([&] { return *second.Query("charon-svc") == svc::State::Stopped; }, 60s));
  // Both managers live in the same process, which stays the daemon's parent, so the second can
  // reap a child the first one started.
  EXPECT_FALSE(ProcExists(pid));
}

TEST(ServiceManager, ReusedPidIsNeitherRunningNorSignalled) {
  World w;
  svc::Manager m;
  ASSERT_TRUE(m.Install("sleeper", SleepCfg()));
  // Started past the manager, this process stands for a stranger that was given the service's old
  // pid.
  auto other = platform::Process::Start("/bin/sleep", {"30"}, {}, nullptr, nullptr);
  ASSERT_TRUE(other);
  int pid = (*other)->Pid();
  // No Start has run in this test, so the folder may not exist yet and the file below could not be
  // written.
  fs::create_directories(m.Dir());
  // One tick more than the real start time is the mismatch a reused pid shows: a process started
  // at 1000 is recorded with 1001. The recorded state 4 is Running, so an answer taken from the
  // file alone would be wrong.
  base::Json st = {{"pid", pid}, {"start_time", svc::ProcessStartTime(pid) + 1}, {"state", 4}, {"stop_sent", false}};
  std::ofstream(m.Dir() + "/sleeper.state") << st.dump();
  EXPECT_EQ(*m.Query("sleeper"), svc::State::Stopped);
  EXPECT_EQ(m.Stop("sleeper").error(), svc::ErrNotActive);
  EXPECT_TRUE(m.Delete("sleeper"));  // stopped: removed at once
  EXPECT_TRUE(ProcExists(pid));
  // A signal the calls above sent is pending already (kill() queues it before
  // it returns) and would decide how the process ends: it must end by ours.
  base::IgnoreError((*other)->Signal(SIGKILL), "the process may have ended already");
  // SIGKILL is 9, so 137 is expected. Had Stop or Delete sent SIGTERM to the stranger, sleep would
  // have ended by that with 143.
  EXPECT_EQ((*other)->Wait().exit_code, 128 + SIGKILL);
}

// A child whose main thread ended while another thread still runs is a
// zombie that cannot be reaped yet, as a killed daemon is for a moment: it
// reads as stopping, keeps its pid, and once its last thread has ended it
// reads as stopped, reaped.
TEST(ServiceManager, ZombieNotYetReapableIsStoppingThenReaped) {
  World w;
  svc::Manager m;
  ASSERT_TRUE(m.Install("sleeper", SleepCfg()));
  const fs::path release = w.root / "release";
  // Whatever happens below, the program ends with the test.
  struct Release {
    fs::path f;
    // Runs also when an ASSERT leaves the test early. It is declared after the World, so the
    // folder still exists when the file is written.
    ~Release() { std::ofstream(f.string()) << "\n"; }
  } releaseAtEnd{release};
  auto spawned =
      platform::Spawn(std::getenv("SERVICES_TESTSVC"), {}, {.env = {{"TESTSVC_ZOMBIE_LEADER", release.string()}}});
  ASSERT_TRUE(spawned) << spawned.error().Text();
  // Spawn gives a bare pid and no Process object, which leaves waiting for the child to the
  // manager's queries.
  const int pid = *spawned;
  fs::create_directories(m.Dir());
  // The start time of 1 is arbitrary: ProcessStartTime gives 0 for a zombie, so there is no value
  // that could match.
  base::Json st = {{"pid", pid}, {"start_time", 1}, {"state", 4}, {"stop_sent", false}};
  std::ofstream(m.Dir() + "/sleeper.state") << st.dump();
  // The first query must wait for the zombie: before that the process is alive with a start time
  // other than 1 and would be taken for a reused pid, hence Stopped.
  ASSERT_TRUE(Eventually([pid] { return svc::ProcessState(pid) == 'Z'; }));
  EXPECT_EQ(*m.Query("sleeper"), svc::State::StopPending);
  EXPECT_EQ(m.Pid("sleeper"), pid);
  EXPECT_TRUE(ProcExists(pid));
  // Creating the file lets the remaining thread end; only then can the child be waited for.
  std::ofstream(release.string()) << "\n";
  ASSERT_TRUE(Eventually([&] { return *m.Query("sleeper") == svc::State::Stopped; }));
  EXPECT_FALSE(ProcExists(pid)) << "not reaped";
  EXPECT_EQ(m.Pid("sleeper"), 0);
}

// A deletion asked for while the process lives only marks the record; the name stays taken and the
// state stays readable until the process has gone.
TEST(ServiceManager, DeleteWhileRunningMarksForDeletion) {
  World w;
  svc::Manager m;
  ASSERT_TRUE(m.Install("sleeper", SleepCfg()));
  ASSERT_TRUE(m.Start("sleeper"));
  EXPECT_EQ(*m.Query("sleeper"), svc::State::Running);  // no readiness check
  ASSERT_TRUE(m.Delete("sleeper"));
  // A second Delete gets its own error, so a caller can tell a pending deletion from a service
  // that never existed.
  EXPECT_EQ(m.Delete("sleeper").error(), svc::ErrMarkedForDelete);
  EXPECT_EQ(m.Install("sleeper", SleepCfg()).error(), svc::ErrExists);
  EXPECT_EQ(*m.Query("sleeper"), svc::State::Running);
  ASSERT_TRUE(m.Stop("sleeper"));
  // The query itself completes the deletion: the one that finds the process gone removes the
  // record and then fails, which ends the poll.
  ASSERT_TRUE(Eventually([&] { return !m.Query("sleeper"); }));
  EXPECT_EQ(m.Query("sleeper").error(), svc::ErrNotInstalled);
  EXPECT_FALSE(platform::registry::KeyExists(svc::ServiceKey("sleeper")));
  EXPECT_TRUE(m.Install("sleeper", SleepCfg()));
}

TEST(ServiceManager, OutputGoesToTheLogFileAndAProgramThatEndsReadsStopped) {
  World w;
  svc::Manager m;
  svc::Config c;
  c.display_name = "echoer";
  c.program = "/bin/sh";
  // The script has spaces, quotes and a dollar sign and must come back from ImagePath as one
  // argument. The shell expands the variable, so the output also shows that the record's
  // environment arrived.
  c.args = {"-c", "echo \"$GREETING\" from-service"};
  c.env = {"GREETING=hello"};
  ASSERT_TRUE(m.Install("echoer", c));
  ASSERT_TRUE(m.Start("echoer"));
  ASSERT_TRUE(Eventually([&] { return *m.Query("echoer") == svc::State::Stopped; }));
  std::ifstream log(m.LogPath("echoer"));
  std::string text((std::istreambuf_iterator<char>(log)), {});
  // Comparing the whole text also shows that the manager adds no lines of its own to the log.
  EXPECT_EQ(text, "hello from-service\n");
  EXPECT_FALSE(m.Start("nothing"));
  svc::Config bad = SleepCfg();
  bad.program = (w.root / "app/bin/missing").string();
  ASSERT_TRUE(m.Install("missing", bad));
  // Install takes a program that does not exist; the error comes from Start, and no half-started
  // state may stay behind.
  EXPECT_FALSE(m.Start("missing"));
  EXPECT_EQ(*m.Query("missing"), svc::State::Stopped);
}

// A query may reap the process and remove records, so it is more than a read; four threads do this
// while the main one starts and stops the same service.
TEST(ServiceManager, QueriesFromSeveralThreadsBesideStartAndStop) {
  World w;
  svc::Manager m;
  ASSERT_TRUE(m.Install("sleeper", SleepCfg()));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> answers{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done) {
        if (m.Query("sleeper")) ++answers;
        m.Pid("sleeper");
      }
    });
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(m.Start("sleeper"));
    ASSERT_TRUE(m.Stop("sleeper"));
    // The next round's Start would give ErrAlreadyRunning if the old process were still there.
    ASSERT_TRUE(Eventually([&] { return *m.Query("sleeper") == svc::State::Stopped; }));
  }
  done = true;
  for (auto& t : readers) t.join();
  // Shows that the readers really got answers during the rounds; how many depends on the machine.
  EXPECT_GT(answers.load(), 0);
}

// ---- the wrapper, through services_testsvc ----

struct Program {
  // Members are initialised in the order they are declared: `dir` is built from `w.root`, so the
  // World has to come first.
  World w;
  fs::path dir = w.root / "events";
  std::unique_ptr<platform::Process> proc;
  Program() { fs::create_directories(dir); }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. The environment is
  // taken by value, as two entries are added to it.
  void Start(std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
    env["TESTSVC_DIR"] = dir.string();
    // Without this the wrapper would wait its default of 5000 ms before a restart, half of
    // Eventually's usual limit.
    env["CORVANTA_RESTART_DELAY_MS"] = "0";
    auto p = platform::Process::Start(std::getenv("SERVICES_TESTSVC"), args, {.env = env}, nullptr, nullptr);
    ASSERT_TRUE(p) << p.error().Text();
    proc = std::move(*p);
  }
  // Reads the whole file anew at each call; a file that does not exist yet gives an empty list, so
  // polling may begin before the program has written anything.
  std::vector<std::string> Events() {
    std::ifstream in(dir / "events");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool WaitEvents(std::size_t n) {
    return Eventually([&] { return Events().size() >= n; });
  }
};

TEST(ServiceWrapper, ConsoleModeStopsOnSigterm) {
  // One row per way to end. Signal 0 means none is sent: when Start fails, the program ends by
  // itself with status 1.
  struct Case {
    std::map<std::string, std::string> env;
    int signal;
    int want_code;
    std::vector<std::string> want_events;
  };
  const Case cases[] = {
      {{}, SIGTERM, 0, {"init console", "start", "stop"}},
      {{}, SIGINT, 0, {"init console", "start", "stop"}},
      {{{"TESTSVC_STOP_FAIL", "1"}}, SIGTERM, 2, {"init console", "start", "stop failed"}},
      {{{"TESTSVC_START_FAIL", "1"}}, 0, 1, {"init console", "start failed"}},
  };
  for (const auto& c : cases) {
    Program p;
    p.Start(c.env, {"--console"});
    // Init and start, or start failed, are written by then, so the signal cannot arrive before the
    // service has started.
    ASSERT_TRUE(p.WaitEvents(2));
    if (c.signal) base::IgnoreError(p.proc->Signal(c.signal), "the process may have ended already");
    EXPECT_EQ(p.proc->Wait().exit_code, c.want_code);
    // Read after Wait, when the program can add no more events.
    EXPECT_EQ(p.Events(), c.want_events);
  }
}

TEST(ServiceWrapper, ManagerRestartsAfterFailureAndStopsOnSigterm) {
  Program p;
  // The failing runs write three events each and the lasting one two before it is stopped: 3 + 3 +
  // 2 = 8, the number waited for below. The stop then adds the ninth.
  p.Start({{"TESTSVC_EXIT_RUNS", "2"}, {"TESTSVC_EXIT_CODE", "1"}});
  // Two runs end with status 1, the third stays. Its signal handling is in
  // place before its Start writes "start", so the stop may come at once.
  ASSERT_TRUE(p.WaitEvents(8));
  base::IgnoreError(p.proc->Signal(SIGTERM), "the process may have ended already");
  EXPECT_EQ(p.proc->Wait().exit_code, 0);
  const std::vector<std::string> want = {"init service", "start",        "exit",  "init service", "start",
                                         "exit",         "init service", "start", "stop"};
  EXPECT_EQ(p.Events(), want);
}

// True once the process catches SIGTERM (its handler is in place).
bool CatchesSigterm(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The mask is hexadecimal, with signal n at bit n - 1. SIGTERM is 15, so bit 14 is moved to
    // the bottom: a mask of 4002 (SIGTERM and SIGINT) shifted right by 14 leaves 1. stoull skips
    // the tab after the label.
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// The direct children of a process.
std::vector<int> ChildrenOf(int pid) {
  // The entry of the main thread, whose thread id equals the pid. For a process that is gone the
  // file does not open and the list is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<int> out;
  for (int c; in >> c;) out.push_back(c);
  return out;
}

// What a process that should have ended is doing: its signal state and where
// each of its threads waits.
std::string SignalStateOf(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string out = "pid " + std::to_string(pid) + ":";
  std::ifstream in(dir + "/status");
  for (std::string line; std::getline(in, line);) {
    // Together the masks tell a signal still pending or blocked from one that was delivered:
    // SigPnd belongs to the thread, ShdPnd to the whole process.
    for (const char* k : {"State:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigCgt:"})
      if (line.starts_with(k)) out += " " + line;
  }
  std::error_code ec;
  // With the error code a process that has vanished gives an empty loop instead of an exception.
  for (const auto& t : fs::directory_iterator(dir + "/task", ec)) {
    std::ifstream w(t.path() / "wchan"), st(t.path() / "status");
    std::string wchan, blk;
    std::getline(w, wchan);
    for (std::string line; std::getline(st, line);)
      if (line.starts_with("SigBlk:") || line.starts_with("SigPnd:")) blk += " " + line;
    out += "\n  task " + t.path().filename().string() + " waits in " + wchan + blk;
  }
  return out;
}

// A stop sent the moment the manager can take it falls on the manager's
// start of the service process: whether it reaches the service before or
// after the service's own signal handling is in place, the service stops
// and the manager ends; nothing stays behind.
TEST(ServiceWrapper, AStopAsTheServiceProcessIsStartedEndsBoth) {
  // The signal falls at a slightly different point of the child's start each time, so one round
  // would say little.
  for (int round = 0; round < 20; ++round) {
    Program p;
    p.Start({});
    const int pid = p.proc->Pid();
    // Spins without a pause to hit the earliest moment the handler is in place. The two other
    // conditions end the loop if the process is already gone.
    while (!CatchesSigterm(pid) && svc::ProcessState(pid) != 'Z' && svc::ProcessState(pid) != '\0') {
    }
    std::vector<int> service;
    base::IgnoreError(p.proc->Signal(SIGTERM), "the process may have ended already");
    const bool ended = Eventually(
        [&] {
          // The last non-empty list is kept, since a child that has ended and been reaped no
          // longer appears there and its pid is needed for the check at the end.
          if (auto c = ChildrenOf(pid); !c.empty()) service = c;
          const char state = svc::ProcessState(pid);
          // The manager is a child of this test and stays a zombie until the Wait below, so 'Z'
          // counts as ended.
          return state == 'Z' || state == '\0';
        },
        20s);
    std::string state;
    if (!ended) {
      // The stop was lost: end both, so that the test can report it.
      state = SignalStateOf(pid);
      for (int c : ChildrenOf(pid)) {
        // The state is read before the kill, as it would be lost afterwards.
        state += "\n" + SignalStateOf(c);
        ::kill(c, SIGKILL);
      }
      ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(ended) << "round " << round
                       << ": the manager still runs, events: " << ::testing::PrintToString(p.Events()) << "\n"
                       << state;
    const int code = p.proc->Wait().exit_code;
    // 0 is an orderly stop; 143 (128 + 15) is accepted for a stop that comes before the service's
    // own handling is in place.
    EXPECT_TRUE(code == 0 || code == 128 + SIGTERM) << "round " << round << ": " << code;
    for (int c : service) EXPECT_FALSE(ProcExists(c)) << "round " << round << ": service process " << c << " left";
  }
}

TEST(ServiceWrapper, ManagerEndsWhenServiceEndsWithZero) {
  Program p;
  p.Start({{"TESTSVC_EXIT_RUNS", "1"}, {"TESTSVC_EXIT_CODE", "0"}});
  // No signal is sent, so Wait returns only because the manager ends by itself; a restart would
  // add a second "init service" to the events.
  EXPECT_EQ(p.proc->Wait().exit_code, 0);
  const std::vector<std::string> want = {"init service", "start", "exit"};
  EXPECT_EQ(p.Events(), want);
}

TEST(ServiceWrapper, ManagerPassesStopFailureAndReapsOrphans) {
  Program p;
  p.Start({{"TESTSVC_GRANDCHILD", "1"}, {"TESTSVC_STOP_FAIL", "1"}});
  ASSERT_TRUE(p.WaitEvents(2));
  int gc = 0;
  ASSERT_TRUE(Eventually([&] {
    // A file that is missing or still empty leaves `gc` at 0, so the poll goes on until a pid can
    // be read.
    std::ifstream(p.dir / "grandchild") >> gc;
    return gc > 0;
  }));
  ASSERT_GT(gc, 0);
  // The orphan ends by itself after a moment; the manager reaps it (no zombie).
  EXPECT_TRUE(Eventually([&] { return !ProcExists(gc); }, 5s));
  base::IgnoreError(p.proc->Signal(SIGTERM), "the process may have ended already");
  // The service's status 2 has to come out of the manager unchanged: after a requested stop a
  // non-zero exit must not lead to a restart.
  EXPECT_EQ(p.proc->Wait().exit_code, 2);
}

TEST(ServiceWrapper, ExitGoesThroughTheReplaceableFunction) {
  int got = -1;
  auto old = svc::SetExitFunc([&](int code) { got = code; });
  // Returns here only because the installed function does; the default would end the test program.
  svc::Exit(3);
  EXPECT_EQ(got, 3);
  // The installed function refers to the local `got`, so it has to be replaced before this test
  // returns.
  svc::SetExitFunc(old);
  EXPECT_EQ(svc::SignalName(SIGTERM), "terminated");
  EXPECT_EQ(svc::SignalName(SIGINT), "interrupt");
}

TEST(ServiceWrapper, OptionsFromArgumentsAndEnvironment) {
  // argv points to writable characters, hence arrays and not string literals.
  char a0[] = "talue", a1[] = "--console";
  char* argv[] = {a0, a1, nullptr};
  ::setenv("CORVANTA_RESTART_DELAY_MS", "250", 1);
  auto o = svc::OptionsFromEnvironment(2, argv);
  EXPECT_TRUE(o.console);
  EXPECT_EQ(o.restart_delay, 250ms);
  ::setenv("CORVANTA_RESTART_DELAY_MS", "x", 1);
  // With a count of 1 the "--console" still in the array lies outside the arguments and must not
  // be read. A delay that is no number falls back to 5000 ms.
  o = svc::OptionsFromEnvironment(1, argv);
  EXPECT_FALSE(o.console);
  EXPECT_EQ(o.restart_delay, 5000ms);
  ::unsetenv("CORVANTA_RESTART_DELAY_MS");
}

}  // namespace
