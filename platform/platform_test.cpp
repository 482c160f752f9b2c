#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"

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

TEST(Fs, AtomicWriteReplacesWholeFileWithMode) {
  TempDir d;
  std::string p = (d.path / "f.conf").string();
  ASSERT_TRUE(platform::WriteFileAtomic(p, "first", 0600));
  ASSERT_TRUE(platform::WriteFileAtomic(p, "second", 0600));
  EXPECT_EQ(*platform::ReadFile(p), "second");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (auto& e : fs::directory_iterator(d.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary left behind
  EXPECT_FALSE(platform::WriteFileAtomic((d.path / "missing" / "x").string(), "y"));
  EXPECT_FALSE(platform::ReadFile((d.path / "nope").string()));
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

  platform::RunOptions t;
  t.timeout = std::chrono::milliseconds(100);
  r = platform::Run("sleep", {"5"}, t);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, 128 + 9);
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
