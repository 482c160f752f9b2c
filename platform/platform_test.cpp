#include <fcntl.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "common/utils/logger/log.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tools/testpeers/foreignudp.h"
#include "tools/testpeers/require.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/corvanta-platform-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Paths, EnvironmentOrDefault) {
  unsetenv("TALVO_DATA");
  unsetenv("TALVO_APP");
  EXPECT_EQ(platform::DataDir(), "/var/lib/corvanta");
  EXPECT_EQ(platform::AppDir(), "/opt/corvanta");
  setenv("TALVO_DATA", "/tmp/d", 1);
  setenv("TALVO_APP", "/tmp/a", 1);
  EXPECT_EQ(platform::DataDir(), "/tmp/d");
  EXPECT_EQ(platform::AppDir(), "/tmp/a");
  unsetenv("TALVO_DATA");
  unsetenv("TALVO_APP");
}

// The user's temporary folder: $TMPDIR only when the user owns it; the
// fallback under the shared /tmp is private and refused when planted.
TEST(Paths, UserTempDirIsTheUsersOwn) {
  TempDir own;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  std::string fallback = "/tmp/corvanta-" + std::to_string(geteuid());

  setenv("TMPDIR", (own.path.string() + "/").c_str(), 1);
  auto d = platform::UserTempDir();
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, own.path.string());

  struct Case {
    const char* what;
    std::function<void()> setUp;
  };
  Case fallbacks[] = {
      {"unset", [] { unsetenv("TMPDIR"); }},
      {"relative", [] { setenv("TMPDIR", "tmp", 1); }},
      {"missing", [&] { setenv("TMPDIR", (own.path / "none").c_str(), 1); }},
      {"foreign owner", [&] {
         ASSERT_EQ(chown(own.path.c_str(), 65534, 65534), 0);
         setenv("TMPDIR", own.path.c_str(), 1);
       }},
  };
  for (auto& c : fallbacks) {
    SCOPED_TRACE(c.what);
    c.setUp();
    d = platform::UserTempDir();
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(*d, fallback);
    struct stat st {};
    ASSERT_EQ(stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

TEST(Paths, PlantedFallbackUnderSharedTmpIsRefused) {
  REQUIRE_PEER(geteuid() == 0, "root (to act as another user)");
  const uid_t nobody = 65534;
  const std::string planted = "/tmp/corvanta-" + std::to_string(nobody);
  // The folder is planted in a /tmp of the child's own (a private mount
  // namespace): the machine's /tmp, and another run of this test at the
  // same time, never see it.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      _exit(4);
    if (mkdir(planted.c_str(), 0777) != 0 || chmod(planted.c_str(), 0777) != 0) _exit(4);
    unsetenv("TMPDIR");
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
    auto d = platform::UserTempDir();
    if (d) _exit(1);
    _exit(d.error().Text().find("owned by uid 0") != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: another reason, 3: no user change, 4: no /tmp of its own";
}

TEST(Paths, CheckOwnPrivateNamesTheReason) {
  TempDir t;
  std::string f = (t.path / "f").string();
  std::ofstream(f) << "x";
  struct Case {
    uid_t owner;
    mode_t mode;
    const char* reason;  // empty: accepted
  };
  Case cases[] = {
      {geteuid(), 0600, ""},
      {geteuid(), 0644, ""},
      {geteuid(), 0620, "writable by group or others (mode 0620)"},
      {geteuid(), 0666, "writable by group or others (mode 0666)"},
      {65534, 0600, "owned by uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.owner != geteuid() && geteuid() != 0) continue;
    ASSERT_EQ(chown(f.c_str(), c.owner, -1), 0);
    ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
    auto s = platform::CheckOwnPrivate(f);
    if (c.reason[0] == 0) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Text().find(c.reason), std::string::npos) << s.error().Text();
    }
  }
  EXPECT_FALSE(platform::CheckOwnPrivate((t.path / "none").string()));
  fs::create_symlink(f, t.path / "link");
  ASSERT_EQ(chown(f.c_str(), geteuid(), -1), 0);
  EXPECT_FALSE(platform::CheckOwnPrivate((t.path / "link").string()));
}

TEST(Fs, AtomicWriteReplacesWholeFileWithMode) {
  // Flushed or not, the file is replaced whole, with its mode, and nothing is
  // left beside it.
  for (auto flush : {platform::Flush::Durable, platform::Flush::Replace}) {
    SCOPED_TRACE(flush == platform::Flush::Durable ? "durable" : "replace");
    TempDir d;
    std::string p = (d.path / "f.conf").string();
    ASSERT_TRUE(platform::WriteFileAtomic(p, "first", 0600, flush));
    ASSERT_TRUE(platform::WriteFileAtomic(p, "second", 0600, flush));
    EXPECT_EQ(*platform::ReadFile(p), "second");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int files = 0;
    for (auto& e : fs::directory_iterator(d.path)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);  // no temporary left behind
    EXPECT_FALSE(platform::WriteFileAtomic((d.path / "missing" / "x").string(), "y", 0644, flush));
    EXPECT_FALSE(platform::ReadFile((d.path / "nope").string()));
  }
}

// A neighbour who can write to the folder plants links at the temporary names
// a writer might use; the write must land in the target file only, and a
// create-if-absent must never replace what is already there.
TEST(Fs, PlantedLinksAtTemporaryNamesAreNeverFollowed) {
  TempDir d;
  std::string victim = (d.path / "victim").string();
  std::ofstream(victim) << "precious";
  std::string p = (d.path / "secret.bin").string();
  for (int n = 0; n < 64; ++n) {
    fs::create_symlink(victim, p + ".tmp." + std::to_string(getpid()) + "." + std::to_string(n));
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(platform::WriteFileAtomic(p, "new content", 0600));
  EXPECT_EQ(*platform::ReadFile(victim), "precious");
  EXPECT_EQ(*platform::ReadFile(p), "new content");
  EXPECT_TRUE(fs::is_symlink(p + ".tmp." + std::to_string(getpid()) + ".0"));

  std::string fresh = (d.path / "machine.key").string();
  ASSERT_TRUE(platform::CreateFileExclusive(fresh, "first", 0600));
  auto again = platform::CreateFileExclusive(fresh, "second", 0600);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error() == platform::ErrFileExists);
  EXPECT_EQ(*platform::ReadFile(fresh), "first");
  std::string dangling = (d.path / "dangling").string();
  fs::create_symlink(d.path / "nowhere", dangling);
  EXPECT_FALSE(platform::CreateFileExclusive(dangling, "x", 0600));
  EXPECT_FALSE(fs::exists(d.path / "nowhere"));
  int temps = 0;
  for (auto& e : fs::directory_iterator(d.path))
    temps += e.path().filename().string().find(".tmp.") != std::string::npos && !e.is_symlink();
  EXPECT_EQ(temps, 0);
}

TEST(Process, CapturesOutputAndExitCode) {
  auto r = platform::Run("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(Process, ArgumentsAreNeverSplitOrInterpreted) {
  auto r = platform::Run("printf", {"%s|", "a b", "$(id)", ";rm -rf /"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|;rm -rf /|");
}

TEST(Process, StdinEnvAndTimeout) {
  platform::RunOptions o;
  o.stdin_data = std::string(200000, 'x');
  auto r = platform::Run("wc", {"-c"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::stoi(r->out), 200000);

  platform::RunOptions e;
  e.env["CORVANTA_TEST_VAR"] = "v1";
  r = platform::Run("sh", {"-c", "printf %s \"$CORVANTA_TEST_VAR\""}, e);
  EXPECT_EQ(r->out, "v1");

  // A program that never ends by itself: only the time-out can end it. (A
  // program that ends after some seconds races the time-out whenever this
  // process is held up that long between its start and the deadline's, as on
  // a loaded machine; it then exits 0 and the time-out is never seen.)
  platform::RunOptions t;
  t.timeout = std::chrono::milliseconds(100);
  r = platform::Run("sleep", {"infinity"}, t);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, 128 + 9);
}

TEST(Process, NoDescriptorCrossesIntoTheProgram) {
  // A descriptor opened without the close-on-exec flag, as a forgotten flag
  // would leave it: the program still sees only 0, 1 and 2 (and the one ls
  // opens for the listing itself).
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto r = platform::Run("ls", {"/proc/self/fd"});
  ::close(leaky);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

// What the program starts with does not come from the caller: no signal
// blocked though the calling thread blocks some, SIGPIPE at its default
// though the caller ignores it; and it runs in the working folder asked for,
// a missing one failing the start.
TEST(Process, ProgramStartsWithDefaultSignalsInItsFolder) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  std::optional<base::Result<platform::RunResult>> status, folder, missing;
  std::thread caller([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
    status = platform::Run("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    folder = platform::Run("pwd", {}, {.workdir = "/proc"});
    missing = platform::Run("pwd", {}, {.workdir = "/corvanta-no-such-folder"});
  });
  caller.join();
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(status && *status) << (status ? status->error().Text() : "not run");
  EXPECT_NE((*status)->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << (*status)->out;
  auto ign = (*status)->out.substr((*status)->out.find("SigIgn:") + 7);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << (*status)->out;
  ASSERT_TRUE(folder && *folder);
  EXPECT_EQ((*folder)->out, "/proc\n");
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_NE(missing->error().Text().find("pwd"), std::string::npos) << missing->error().Text();
}

TEST(Process, MissingProgramFailsToStart) {
  auto r = platform::Run("corvanta-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("corvanta-no-such-program"), std::string::npos);
  EXPECT_FALSE(platform::HaveProgram("corvanta-no-such-program"));
  EXPECT_TRUE(platform::HaveProgram("sh"));
}

TEST(Registry, ValuesKeysAndCase) {
  TempDir d;
  setenv("CORVANTA_REGISTRY", (d.path / "hive.json").c_str(), 1);
  namespace reg = platform::registry;
  const std::string k = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{abc}";
  ASSERT_TRUE(reg::SetString(k, "NameServer", "8.8.8.8,1.1.1.1"));
  ASSERT_TRUE(reg::SetDword(k, "Metric", 25));
  EXPECT_EQ(*reg::GetString(k, "nameserver"), "8.8.8.8,1.1.1.1");
  EXPECT_EQ(*reg::GetDword("hklm\\system\\currentcontrolset\\services\\tcpip\\parameters\\interfaces\\{ABC}", "Metric"),
            25u);
  EXPECT_FALSE(reg::GetDword(k, "NameServer"));  // wrong type
  EXPECT_TRUE(reg::GetString(k, "NameServerTalBk").error() == reg::ErrNotFound);
  ASSERT_TRUE(reg::SetMultiString(k, "List", {"a", "b"}));
  EXPECT_EQ(*reg::GetMultiString(k, "List"), (std::vector<std::string>{"a", "b"}));
  {
    // One reading answers as the single reads do, as the hive was then.
    auto r = reg::ReadKey("hklm\\system\\currentcontrolset\\services\\tcpip\\parameters\\interfaces\\{ABC}");
    ASSERT_TRUE(r);
    ASSERT_TRUE(reg::SetDword(k, "Metric", 26));
    EXPECT_EQ(*r->String("nameserver"), "8.8.8.8,1.1.1.1");
    EXPECT_EQ(*r->Dword("metric"), 25u);
    EXPECT_EQ(*r->MultiString("List"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(r->Dword("NameServer").error() == reg::ErrNotFound);  // wrong type
    EXPECT_TRUE(r->String("NameServerTalBk").error() == reg::ErrNotFound);
    EXPECT_EQ(*reg::ReadKey(k)->Dword("Metric"), 26u);
    auto none = reg::ReadKey(k + "\\missing");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->String("NameServer").error() == reg::ErrNotFound);
    EXPECT_TRUE(none->Dword("Metric").error() == reg::ErrNotFound);
    EXPECT_TRUE(none->MultiString("List").error() == reg::ErrNotFound);
  }
  auto subs = reg::SubKeys("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces");
  EXPECT_EQ(subs, (std::vector<std::string>{"{abc}"}));
  EXPECT_TRUE(reg::KeyExists("HKLM\\SYSTEM"));
  ASSERT_TRUE(reg::DeleteValue(k, "Metric"));
  EXPECT_FALSE(reg::DeleteValue(k, "Metric"));
  ASSERT_TRUE(reg::DeleteKey("HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip"));
  EXPECT_FALSE(reg::KeyExists(k));
  EXPECT_FALSE(reg::DeleteKey(k));
  unsetenv("CORVANTA_REGISTRY");
}

// A value set to what is stored already leaves the hive file alone (every
// write replaces the whole file and flushes it); any change, in a value, its
// type or a new name, is written.
TEST(Registry, UnchangedValueIsNotWrittenAgain) {
  TempDir d;
  const std::string hive = (d.path / "hive.json").string();
  setenv("CORVANTA_REGISTRY", hive.c_str(), 1);
  namespace reg = platform::registry;
  const std::string k = "HKLM\\SYSTEM\\Interfaces\\{abc}";
  auto inode = [&] {
    struct stat st {};
    return ::stat(hive.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(reg::SetDword(k, "InterfaceMetric", 1));
  ASSERT_TRUE(reg::SetString(k, "NameServer", "10.45.0.53"));
  const auto first = inode();
  ASSERT_NE(first, 0u);
  struct Case {
    const char* what;
    std::function<base::Status()> set;
    bool written;
  };
  const Case cases[] = {
      {"same number", [&] { return reg::SetDword(k, "InterfaceMetric", 1); }, false},
      {"same text, other case of names", [&] { return reg::SetString("hklm\\system\\interfaces\\{ABC}", "nameserver", "10.45.0.53"); }, false},
      {"other number", [&] { return reg::SetDword(k, "InterfaceMetric", 2); }, true},
      {"same number as text", [&] { return reg::SetString(k, "InterfaceMetric", "2"); }, true},
      {"new name", [&] { return reg::SetDword(k, "Other", 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = inode();
    ASSERT_TRUE(c.set());
    EXPECT_EQ(inode() != before, c.written);
  }
  EXPECT_EQ(*reg::GetString(k, "InterfaceMetric"), "2");
  EXPECT_EQ(*reg::GetDword(k, "Other"), 0u);
  unsetenv("CORVANTA_REGISTRY");
}

// A reading of the hive is kept while the file stays as it was read; any
// change another process or another program makes is seen at the next read:
// a write through the registry (a new file by rename) and a rewrite in place
// of the same size with the old modification time put back (only its change
// time tells). The test clock stands a day ahead, so every hive read counts
// as settled and is kept; between steps the kernel's clock moves on, so a
// change never shares the change time of the reading before it.
TEST(Registry, KeptReadingFollowsChangesByOthers) {
  namespace reg = platform::registry;
  TempDir d;
  const std::string hive = (d.path / "hive.json").string();
  setenv("CORVANTA_REGISTRY", hive.c_str(), 1);
  auto clock = std::make_shared<base::ManualClock>(
      std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()) + 24 * base::Hour);
  base::SetClock(clock);
  const std::string k = "HKLM\\SYSTEM\\Interfaces\\{abc}";
  auto nextTick = [&] {
    struct stat st {};
    ASSERT_EQ(::stat(hive.c_str(), &st), 0);
    ASSERT_TRUE(base::Eventually([&] {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      return now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    }));
  };
  struct Case {
    const char* what;
    std::function<void(uint32_t)> change;
  };
  const Case cases[] = {
      {"another process sets it",
       [&](uint32_t v) {
         pid_t pid = fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) _exit(reg::SetDword(k, "Metric", v) ? 0 : 1);
         int status = 0;
         ASSERT_EQ(waitpid(pid, &status, 0), pid);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       }},
      {"rewritten in place, same size and modification time",
       [&](uint32_t v) {
         struct stat st {};
         ASSERT_EQ(::stat(hive.c_str(), &st), 0);
         std::string text = *platform::ReadFile(hive);
         auto at = text.find(std::to_string(v - 1));
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 1, std::to_string(v));
         { std::ofstream(hive, std::ios::in | std::ios::out) << text; }
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, hive.c_str(), times, 0), 0);
         struct stat after {};
         ASSERT_EQ(::stat(hive.c_str(), &after), 0);
         ASSERT_EQ(after.st_ino, st.st_ino);
         ASSERT_EQ(after.st_size, st.st_size);
       }},
  };
  ASSERT_TRUE(reg::SetDword(k, "Metric", 1));
  uint32_t v = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nextTick();
    ASSERT_EQ(*reg::GetDword(k, "Metric"), v);  // read and kept
    EXPECT_EQ(*reg::GetDword(k, "Metric"), v);
    nextTick();
    c.change(++v);
    EXPECT_EQ(*reg::GetDword(k, "Metric"), v);
    EXPECT_EQ(reg::ValueNames(k), (std::vector<std::string>{"Metric"}));
  }
  // A write of this process is seen at once as well.
  ASSERT_TRUE(reg::SetString(k, "NameServer", "10.45.0.53"));
  EXPECT_EQ(*reg::GetString(k, "NameServer"), "10.45.0.53");
  base::SetClock(nullptr);
  unsetenv("CORVANTA_REGISTRY");
}

// A hive that is truncated, empty, not an object or not a file reads as an
// error of its own (never as "not found"), and a write never replaces it:
// every other value, MachineGuid among them, must survive for a repair.
TEST(Registry, DamagedHiveIsAnErrorAndIsNeverReplaced) {
  namespace reg = platform::registry;
  TempDir d;
  std::string hive = (d.path / "hive.json").string();
  setenv("CORVANTA_REGISTRY", hive.c_str(), 1);
  const std::string crypto = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
  ASSERT_TRUE(reg::SetString(crypto, "MachineGuid", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  ASSERT_TRUE(reg::SetDword("HKLM\\SOFTWARE\\Talvo", "Metric", 7));
  std::string whole = *platform::ReadFile(hive);
  auto logs = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(logs);

  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* why;
  } cases[] = {
      {"truncated", [&] { std::ofstream(hive, std::ios::trunc) << whole.substr(0, whole.size() / 2); },
       "cannot be decoded"},
      {"empty", [&] { std::ofstream(hive, std::ios::trunc); }, "is empty"},
      {"not an object", [&] { std::ofstream(hive, std::ios::trunc) << "[1,2]"; }, "does not hold an object"},
      {"a folder",
       [&] {
         fs::remove(hive);
         fs::create_directory(hive);
       },
       "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hive);
    c.damage();
    auto before = fs::is_regular_file(hive) ? *platform::ReadFile(hive) : std::string("<dir>");
    auto g = reg::GetString(crypto, "MachineGuid");
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(reg::ErrDamaged));
    EXPECT_FALSE(g.error() == reg::ErrNotFound);
    EXPECT_NE(g.error().Text().find(hive), std::string::npos) << g.error().Text();
    EXPECT_NE(g.error().Text().find(c.why), std::string::npos) << g.error().Text();
    EXPECT_FALSE(reg::GetDword("HKLM\\SOFTWARE\\Talvo", "Metric"));
    for (auto st : {reg::SetString(crypto, "Other", "v"), reg::SetDword("HKLM\\X", "D", 1),
                    reg::SetMultiString("HKLM\\X", "M", {"a"}), reg::DeleteValue(crypto, "MachineGuid"),
                    reg::DeleteKey("HKLM\\SOFTWARE")}) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(reg::ErrDamaged)) << st.error().Text();
    }
    EXPECT_FALSE(reg::KeyExists(crypto));
    EXPECT_TRUE(reg::SubKeys("HKLM\\SOFTWARE").empty());
    EXPECT_TRUE(reg::ValueNames(crypto).empty());
    auto after = fs::is_regular_file(hive) ? *platform::ReadFile(hive) : std::string("<dir>");
    EXPECT_EQ(after, before);  // kept as it was
    bool logged = false;
    for (auto& l : logs->Lines()) logged |= l.find(hive) != std::string::npos && l.find(c.why) != std::string::npos;
    EXPECT_TRUE(logged);
  }
  // Putting the good file back recovers everything.
  fs::remove_all(hive);
  std::ofstream(hive) << whole;
  EXPECT_EQ(*reg::GetString(crypto, "MachineGuid"), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  logger::SetOutput(old);
  unsetenv("CORVANTA_REGISTRY");
}

// Keys and values of an unexpected shape are errors of the call that meets
// them; nothing escapes as an exception or assertion, and the rest of the
// hive stays usable. DWORDs that do not fit are refused, not wrapped.
// The machine's GUID exists from the first read on, as from an installation:
// made once (a random lower-case 8-4-4-4-12 GUID), kept in the hive and across
// reads; a GUID already there is never replaced; processes that read it first
// at the same moment all get the one value stored.
TEST(Registry, MachineGuidMadeOnFirstReadAndKept) {
  namespace reg = platform::registry;
  const std::string crypto = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
  TempDir d;
  std::string hive = (d.path / "reg" / "hive.json").string();
  setenv("CORVANTA_REGISTRY", hive.c_str(), 1);
  auto g = reg::GetString("hklm/software/microsoft/cryptography", "machineguid");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_TRUE(std::regex_match(*g, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *g;
  EXPECT_NE(platform::ReadFile(hive)->find(*g), std::string::npos);
  EXPECT_EQ(*reg::GetString(crypto, "MachineGuid"), *g);
  // Only this value is made on reading.
  EXPECT_TRUE(reg::GetString(crypto, "Other").error() == reg::ErrNotFound);
  EXPECT_TRUE(reg::GetString("HKLM\\SOFTWARE\\Talvo", "MachineGuid").error() == reg::ErrNotFound);
  // A GUID put there (the system's own) stays.
  ASSERT_TRUE(reg::SetString(crypto, "MachineGuid", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  EXPECT_EQ(*reg::GetString(crypto, "MachineGuid"), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");

  // Several processes read a fresh hive at once.
  fs::remove(hive);
  constexpr int kProcs = 6;
  int go[2], out[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(out), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // returns when the parent closes its end
      auto v = reg::GetString(crypto, "MachineGuid");
      std::string line = (v ? *v : "error") + "\n";
      (void)!write(out[1], line.data(), line.size());
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  close(out[1]);
  std::string all;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  for (pid_t pid : kids) waitpid(pid, nullptr, 0);
  std::set<std::string> seen;
  std::istringstream in(all);
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) seen.insert(l);
  EXPECT_EQ(lines, kProcs);
  ASSERT_EQ(seen.size(), 1u) << all;
  EXPECT_EQ(*seen.begin(), *reg::GetString(crypto, "MachineGuid"));
  unsetenv("CORVANTA_REGISTRY");
}

TEST(Registry, UnexpectedContentIsAnErrorNotACrash) {
  namespace reg = platform::registry;
  TempDir d;
  std::string hive = (d.path / "hive.json").string();
  setenv("CORVANTA_REGISTRY", hive.c_str(), 1);
  std::ofstream(hive) << R"({
    "HKLM\\Good": {"MachineGuid": {"type": "sz", "data": "g"}},
    "HKLM\\Array": [1, 2],
    "HKLM\\Text": "not values",
    "HKLM\\Vals": {
      "NoType": {"data": "x"},
      "NoData": {"type": "sz"},
      "Number": 5,
      "TypeNumber": {"type": 3, "data": 1},
      "Negative": {"type": "dword", "data": -1},
      "TooLarge": {"type": "dword", "data": 4294967296},
      "Fraction": {"type": "dword", "data": 1.5},
      "DwordText": {"type": "dword", "data": "12"},
      "Max": {"type": "dword", "data": 4294967295},
      "SzNumber": {"type": "sz", "data": 12},
      "MultiMixed": {"type": "multi_sz", "data": ["a", 1]},
      "MultiText": {"type": "multi_sz", "data": "a"}
    }
  })";
  struct Case {
    const char* key;
    const char* name;
    char kind;  // s, d, m
  } cases[] = {
      {"HKLM\\Array", "V", 's'},        {"HKLM\\Text", "V", 'd'},        {"HKLM\\Vals", "NoType", 's'},
      {"HKLM\\Vals", "NoData", 's'},    {"HKLM\\Vals", "Number", 'd'},   {"HKLM\\Vals", "TypeNumber", 'd'},
      {"HKLM\\Vals", "Negative", 'd'},  {"HKLM\\Vals", "TooLarge", 'd'}, {"HKLM\\Vals", "Fraction", 'd'},
      {"HKLM\\Vals", "DwordText", 'd'}, {"HKLM\\Vals", "SzNumber", 's'}, {"HKLM\\Vals", "MultiMixed", 'm'},
      {"HKLM\\Vals", "MultiText", 'm'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.name);
    base::Error e = c.kind == 's'   ? reg::GetString(c.key, c.name).error()
                    : c.kind == 'd' ? reg::GetDword(c.key, c.name).error()
                                    : reg::GetMultiString(c.key, c.name).error();
    EXPECT_TRUE(e.Is(reg::ErrDamaged)) << e.Text();
    // A reading of the whole key answers the same.
    auto r = reg::ReadKey(c.key);
    ASSERT_TRUE(r);
    base::Error re = c.kind == 's'   ? r->String(c.name).error()
                     : c.kind == 'd' ? r->Dword(c.name).error()
                                     : r->MultiString(c.name).error();
    EXPECT_EQ(re.Text(), e.Text());
  }
  EXPECT_EQ(*reg::GetDword("HKLM\\Vals", "Max"), 4294967295u);
  for (const char* k : {"HKLM\\Array", "HKLM\\Text"}) {
    SCOPED_TRACE(k);
    auto st = reg::SetString(k, "V", "x");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(reg::ErrDamaged));
    EXPECT_FALSE(reg::DeleteValue(k, "V"));
    EXPECT_TRUE(reg::ValueNames(k).empty());
    EXPECT_TRUE(reg::KeyExists(k));
  }
  EXPECT_EQ(*reg::GetString("HKLM\\Good", "MachineGuid"), "g");
  ASSERT_TRUE(reg::SetString("HKLM\\Good", "Other", "o"));  // the rest of the hive stays usable
  EXPECT_EQ(*reg::GetString("HKLM\\Good", "MachineGuid"), "g");
  ASSERT_TRUE(reg::DeleteKey("HKLM\\Array"));
  unsetenv("CORVANTA_REGISTRY");
}

// As a user who may not read the hive or make its folder, every call is an
// error and nothing is written; as it was found, with a real unprivileged
// process.
TEST(Registry, UnreadableHiveOrFolderAsAnotherUser) {
  namespace reg = platform::registry;
  TempDir d;
  fs::permissions(d.path, fs::perms::all);
  std::string hive = (d.path / "hive.json").string();
  setenv("CORVANTA_REGISTRY", hive.c_str(), 1);
  ASSERT_TRUE(reg::SetString("HKLM\\Good", "MachineGuid", "g"));
  std::string whole = *platform::ReadFile(hive);
  fs::create_directory(d.path / "private");
  fs::permissions(d.path / "private", fs::perms::owner_all);
  fs::permissions(d.path / "hive.json.lock", fs::perms::all);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int bad = 0;
    auto g = reg::GetString("HKLM\\Good", "MachineGuid");
    bad |= (g || !g.error().Is(reg::ErrDamaged)) ? 1 : 0;
    bad |= reg::SetString("HKLM\\Good", "Other", "x") ? 2 : 0;
    setenv("CORVANTA_REGISTRY", (d.path / "private" / "sub" / "hive.json").c_str(), 1);
    bad |= reg::GetString("HKLM\\Good", "MachineGuid") ? 4 : 0;
    bad |= reg::SetString("HKLM\\Good", "Other", "x") ? 8 : 0;
    bad |= reg::KeyExists("HKLM\\Good") ? 16 : 0;
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*platform::ReadFile(hive), whole);
  unsetenv("CORVANTA_REGISTRY");
}

}  // namespace

namespace {

TEST(Process, BackgroundOutputSignalAndWait) {
  std::string out, err;
  std::mutex mu;
  auto p = platform::Process::Start(
      "sh", {"-c", "echo o; echo e >&2; read x; echo got $x; exit 4"}, platform::RunOptions{.stdin_data = "v\n"},
      [&](std::string_view d) {
        std::lock_guard l(mu);
        out.append(d);
      },
      [&](std::string_view d) {
        std::lock_guard l(mu);
        err.append(d);
      });
  ASSERT_TRUE(p);
  EXPECT_GT((*p)->Pid(), 0);
  auto r = (*p)->Wait();
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(out, "o\ngot v\n");
  EXPECT_EQ(err, "e\n");
  EXPECT_FALSE((*p)->Signal(15));

  platform::RunOptions t;
  t.timeout = std::chrono::milliseconds(50);
  auto slow = platform::Process::Start("sleep", {"10"}, t, nullptr, nullptr);
  ASSERT_TRUE(slow);
  auto rr = (*slow)->Wait();
  EXPECT_TRUE(rr.timed_out);
  EXPECT_FALSE(platform::Process::Start("corvanta-no-such-program", {}, {}, nullptr, nullptr));
}

}  // namespace

namespace {

TEST(Env, PortSettingTable) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  } cases[] = {{nullptr, 77}, {"", 77},   {"9483", 9483}, {"1", 1},    {"65535", 65535}, {"0", 77},
               {"65536", 77}, {"-5", 77}, {"12ab", 77},   {" 80", 80}, {"80 ", 77}};
  for (const auto& c : cases) {
    if (c.value)
      setenv("CORVANTA_TEST_PORT", c.value, 1);
    else
      unsetenv("CORVANTA_TEST_PORT");
    EXPECT_EQ(platform::EnvPort("CORVANTA_TEST_PORT", 77), c.want) << (c.value ? c.value : "(unset)");
  }
  setenv("CORVANTA_TEST_PORT", "", 1);
  EXPECT_EQ(platform::EnvVar("CORVANTA_TEST_PORT"), std::optional<std::string>(""));  // set, though empty
  unsetenv("CORVANTA_TEST_PORT");
  EXPECT_FALSE(platform::EnvVar("CORVANTA_TEST_PORT").has_value());
}

TEST(Fs, MissingFileIsErrNotExistAndReadWriteCreates) {
  TempDir d;
  auto missing = platform::OpenFd((d.path / "none").string(), platform::OpenMode::Read);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "No such file or directory");
  auto noDir = platform::OpenFd((d.path / "no" / "file").string(), platform::OpenMode::ReadWrite);
  ASSERT_FALSE(noDir);
  auto rw = platform::OpenFd((d.path / "conf").string(), platform::OpenMode::ReadWrite, 0600);
  ASSERT_TRUE(rw) << rw.error().Text();
  ASSERT_EQ(::write(*rw, "x", 1), 1);
  ::close(*rw);
  auto info = platform::StatFile((d.path / "conf").string());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->mode & 0777, 0600u);
  EXPECT_EQ(info->size, 1);
  ASSERT_TRUE(platform::SetMode((d.path / "conf").string(), 0640));
  EXPECT_EQ(platform::StatFile((d.path / "conf").string())->mode & 0777, 0640u);
  EXPECT_FALSE(platform::SetMode((d.path / "none").string(), 0600));
  EXPECT_FALSE(platform::GroupId("corvanta-no-such-group").has_value());
  auto root = platform::GroupId("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, 0u);
}

// The lock covers other processes: a child that asks for it while the parent
// holds it waits until the parent lets go. (The child is forked before the
// parent locks, so it shares no lock descriptor with it.)
TEST(Fs, FileLockExcludesOtherProcessesAndRefusesLinks) {
  TempDir d;
  const std::string path = (d.path / "key.lock").string();
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(1);
    auto l = platform::FileLock::Acquire(path);
    c = l ? 'L' : 'E';
    (void)!::write(done[1], &c, 1);
    _exit(0);
  }
  ::close(go[0]);
  ::close(done[1]);
  std::optional<platform::FileLock> held;
  {
    auto l = platform::FileLock::Acquire(path);
    ASSERT_TRUE(l) << l.error().Text();
    held.emplace(std::move(*l));
  }
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  pollfd p{done[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the child took a lock the parent holds";
  held.reset();
  char got = 0;
  ASSERT_EQ(::read(done[0], &got, 1), 1);
  EXPECT_EQ(got, 'L');
  ::close(go[1]);
  ::close(done[0]);
  int status = 0;
  ::waitpid(child, &status, 0);

  const std::string link = (d.path / "link.lock").string();
  ASSERT_EQ(::symlink((d.path / "target").c_str(), link.c_str()), 0);
  EXPECT_FALSE(platform::FileLock::Acquire(link));
  EXPECT_FALSE(fs::exists(d.path / "target"));
}

TEST(Net, LoopbackDatagramsAndStreamConnects) {
  auto server = platform::BindLoopbackUdp(0);
  ASSERT_TRUE(server) << server.error().Text();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(*server, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const uint16_t port = ntohs(sa.sin_port);
  uint16_t local = 0;
  auto client = platform::ConnectLoopbackUdp(port, &local);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_NE(local, 0);
  ASSERT_EQ(::send(*client, "hi", 2, 0), 2);
  char buf[8];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ASSERT_EQ(::recvfrom(*server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen), 2);
  EXPECT_EQ(ntohs(from.sin_port), local);
  auto taken = platform::BindLoopbackUdp(port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "Address already in use");
  ::close(*client);
  ::close(*server);

  // A closed port refuses; the refusal is not a time-out.
  auto refused = platform::BindLoopbackUdp(0);  // reserve a port number nobody listens on by stream
  ASSERT_TRUE(refused);
  len = sizeof sa;
  ::getsockname(*refused, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(*refused);
  auto c = platform::ConnectStream(reinterpret_cast<sockaddr*>(&sa), sizeof sa,
                                   std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().Is(platform::ErrConnectTimedOut));
  EXPECT_EQ(c.error().Text(), "Connection refused");
}

// Who holds a local datagram socket, as the local links check their senders.
// Names and address texts through the host's resolver: each address once,
// the family asked for only, the resolver's reason on failure.
TEST(Net, LookupHostGivesAddressTextsOfTheFamily) {
  struct Case {
    const char* host;
    int family;
    std::vector<std::string> want;  // empty: fails
  } cases[] = {
      {"127.0.0.1", AF_UNSPEC, {"127.0.0.1"}},
      {"127.0.0.1", AF_INET, {"127.0.0.1"}},
      {"::1", AF_UNSPEC, {"::1"}},
      {"127.0.0.1", AF_INET6, {}},
      {"::1", AF_INET, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.host << " family " << c.family);
    auto got = platform::LookupHost(c.host, c.family);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Text().starts_with(std::string("lookup ") + c.host + ": ")) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // A name of the hosts file: its IPv4 address, once.
  auto local = platform::LookupHost("localhost", AF_INET);
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  EXPECT_EQ(std::count(local->begin(), local->end(), "127.0.0.1"), 1);
}

TEST(Net, DatagramSocketOwnersHoldersAndGroups) {
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  // First, so that the child holds none of the sockets below.
  testpeers::ForeignUdp nobody(65534, 65534, {4242});
  ASSERT_NE(nobody.Port(), 0);
  auto own = platform::BindLoopbackUdp(0);
  ASSERT_TRUE(own);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(*own, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t ownPort = ntohs(sa.sin_port);
  // The wildcard and the IPv6 wildcard can send from 127.0.0.1 too; another
  // loopback address cannot.
  auto bindOn = [](int family, const char* addr, uint16_t port) {
    int fd = ::socket(family, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, addr, &a->sin_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, addr, &a->sin6_addr);
    }
    socklen_t l = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), l) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  auto anyFd = platform::BindLoopbackUdp(0);  // a free port for the wildcard rows
  ::getsockname(*anyFd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t freePort = ntohs(sa.sin_port);
  ::close(*anyFd);
  int other = bindOn(AF_INET, "127.0.0.2", freePort);
  ASSERT_GE(other, 0);
  EXPECT_TRUE(platform::UdpSocketOwners(loopback, freePort)->empty());
  ::close(other);
  int wildcard = bindOn(AF_INET6, "::", freePort);
  ASSERT_GE(wildcard, 0);
  struct Case {
    const char* name;
    uint16_t port;
    uid_t uid;
  };
  const Case cases[] = {
      {"own socket on 127.0.0.1", ownPort, 0},
      {"another user's socket", nobody.Port(), 65534},
      {"IPv6 wildcard", freePort, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owners = platform::UdpSocketOwners(loopback, c.port);
    ASSERT_TRUE(owners) << owners.error().Text();
    ASSERT_EQ(owners->size(), 1u);
    EXPECT_EQ((*owners)[0].uid, c.uid);
    auto holders = platform::ProcessesHoldingSocket((*owners)[0].inode);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0], c.uid == 0 ? ::getpid() : nobody.Pid());
  }
  EXPECT_TRUE(platform::ProcessHasGroup(nobody.Pid(), 4242));   // supplementary
  EXPECT_TRUE(platform::ProcessHasGroup(nobody.Pid(), 65534));  // its own
  EXPECT_FALSE(platform::ProcessHasGroup(nobody.Pid(), 4243));
  EXPECT_FALSE(platform::ProcessHasGroup(nobody.Pid(), 0));
  EXPECT_TRUE(platform::ProcessesHoldingSocket(0).empty());
  ::close(wildcard);
  ::close(*own);
}

}  // namespace

// Libraries opened while the program runs: a missing library or symbol is an
// error that names it; a found symbol is the library's own.
TEST(DynLib, OpensLibrariesAndNamesWhatIsMissing) {
  auto none = platform::DynLib::Open("libcorvanta-none.so.9");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("cannot load libcorvanta-none.so.9"), std::string::npos) << none.error().Text();
  EXPECT_FALSE(platform::LibraryMapped("libcorvanta-none.so.9"));

  auto m = platform::DynLib::Open("libm.so.6");
  ASSERT_TRUE(m) << m.error().Text();
  auto cosine = (*m)->Symbol("cos");
  ASSERT_TRUE(cosine) << cosine.error().Text();
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(*cosine)(0.0), 1.0);
  auto missing = (*m)->Symbol("corvanta_no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("libm.so.6 has no corvanta_no_such_symbol"), std::string::npos)
      << missing.error().Text();
  EXPECT_TRUE(platform::LibraryMapped("libm.so.6"));
  EXPECT_TRUE(platform::LibraryMapped("libc.so.6"));
}
