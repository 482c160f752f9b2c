// The port rewrite of the IKE daemon's configuration: a table over file
// texts, the file written once by rename, the failure paths, and a real
// daemon started on the rewritten file listening on the new port.
#include "talue/service/portrewrite.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/eventually.h"
#include "nwu-vici/app/testing/test_util.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/services/services.h"
#include "tools/testpeers/require.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TempDir {
  fs::path root;
  TempDir() {
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/corvanta-portrw-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights come back first, so that a folder whose mode a test reduced can still be
    // emptied. The error_code overloads keep the destructor from throwing.
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
};

// The value a "key = N" line holds, or -1.
int ValueOf(const std::string& line) {
  // Takes the first digits directly after an "=" and optional blanks: "  port = 45001" gives
  // 45001, "port = abc" gives -1.
  static const std::regex re(R"(=\s*(\d+))");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return -1;
  return std::stoi(m[1]);
}

// Splits at "\n" only, so carriage returns stay on their lines, and a text that ends in a newline
// yields an empty last element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool InRange(int p) { return p >= talue::kMinIkePort && p <= talue::kMaxIkePort; }

TEST(PortRewrite, PortThenNatTakeOneNewPort) {
  auto r = talue::RewritePorts("charon {\n  port = 500\n  port_nat_t = 4500\n}\n");
  auto l = Lines(r.text);
  // Four lines plus the empty piece after the final newline. It is an ASSERT because the indexing
  // below relies on the count.
  ASSERT_EQ(l.size(), 5u);
  int n = ValueOf(l[1]);
  EXPECT_TRUE(InRange(n)) << n;
  EXPECT_EQ(l[1], "  port = " + std::to_string(n));
  EXPECT_EQ(l[2], "  port_nat_t = " + std::to_string(n));
  EXPECT_EQ(l[0], "charon {");
  EXPECT_EQ(l[3], "}");
  EXPECT_EQ(l[4], "");
  EXPECT_TRUE(r.changed);
}

TEST(PortRewrite, NatBeforePortGetsZero) {
  // The walk goes from top to bottom, so no port has been chosen yet when the first line is
  // reached, and the later "port" line does not reach back to it.
  auto l = Lines(talue::RewritePorts("port_nat_t = 4500\nport = 500").text);
  EXPECT_EQ(l[0], "port_nat_t = 0");
  EXPECT_TRUE(InRange(ValueOf(l[1])));
}

TEST(PortRewrite, EachPortLineItsOwnAndNatFollowsTheNearest) {
  // A fixed sequence of draws shows which draw each line took.
  int draws[] = {1, 2, 3};
  int i = 0;
  // Only "port" lines use up a draw: the first takes 1 (45000 + 1 = 45001) and the second takes 2.
  // If a "port_nat_t" line drew as well, the third line would show 45003.
  talue::SetPortDraw([&] { return draws[i++ % 3]; });
  auto l = Lines(talue::RewritePorts("port = 500\nport_nat_t = 1\nport = 600\nport_nat_t = 2").text);
  // The installed function refers to locals of this test, so it has to be removed before they go
  // out of scope.
  talue::SetPortDraw(nullptr);
  EXPECT_EQ(l[0], "port = 45001");
  EXPECT_EQ(l[1], "port_nat_t = 45001");
  EXPECT_EQ(l[2], "port = 45002");
  EXPECT_EQ(l[3], "port_nat_t = 45002");
}

TEST(PortRewrite, NewPortNeverTheOldOne) {
  // The first draws give the old value back; they are drawn again.
  int seq[] = {5000, 5000, 5000, 7};
  int i = 0;
  // A draw of 5000 means 45000 + 5000 = 50000, the current port, and is rejected three times; then
  // 7 gives 45007. The index stops at the last element, so further draws would also return 7.
  talue::SetPortDraw([&] { return seq[std::min(i++, 3)]; });
  EXPECT_EQ(talue::getNewPort("port = 50000"), 45007);
  talue::SetPortDraw(nullptr);
  // The same rule with the process generator, which also checks the range and the blanks around
  // the value.
  for (int k = 0; k < 2000; ++k) {
    int p = talue::getNewPort("  port = 50000  ");
    ASSERT_NE(p, 50000);
    ASSERT_TRUE(InRange(p)) << p;
  }
}

TEST(PortRewrite, ReadsTheCurrentValue) {
  // Each case: the line and its current value. The first draw gives that
  // value back, so the second (99) is taken only when the value was read.
  struct Case {
    std::string line;
    int current;
  } cases[] = {
      {"port = 45010", 45010},     {"port=45011", 45011}, {"\tport = 45012 # note", 45012},
      {"port = 45013 = 9", 45013}, {"port = abc", 0},     {"port =", 0},
  };
  for (const auto& c : cases) {
    // For 45010 the first draw is 10, which gives 45010 again and must be refused. For "abc" the
    // current value is 0, so the first draw is -45000, which gives port 0 and is refused too. In
    // both cases 99 then gives 45099.
    int seq[] = {c.current - talue::kMinIkePort, 99};
    int i = 0;
    talue::SetPortDraw([&] { return seq[std::min(i++, 1)]; });
    EXPECT_EQ(talue::getNewPort(c.line), 45099) << c.line;
  }
  talue::SetPortDraw(nullptr);
}

TEST(PortRewrite, OtherLinesStayAsTheyAre) {
  // Near misses of the two names: "port" inside a longer name, as a value, commented out, or
  // without an "=". They hold only if the trimmed name is compared as a whole.
  const std::string kept[] = {
      "# port = 500",
      "  # port_nat_t = 4500",
      "support = yes",
      "port_range = 1-2",
      "  port",
      "port 500",
      "transport = x",
      "ports = 1",
      "",
      "charon {",
      "\tsupport=port",
  };
  for (const auto& line : kept) {
    auto r = talue::RewritePorts(line);
    EXPECT_EQ(r.text, line);
    EXPECT_FALSE(r.changed) << line;
  }
}

TEST(PortRewrite, KeepsIndentationCommentAndCarriageReturn) {
  // A constant draw is enough here, since 45042 differs from the old value 500 and the first draw
  // is accepted.
  talue::SetPortDraw([] { return 42; });
  auto l = Lines(talue::RewritePorts("\t  port = 500 # note\r\n    port_nat_t=4500   #nat\r").text);
  talue::SetPortDraw(nullptr);
  EXPECT_EQ(l[0], "\t  port = 45042 # note\r");
  // The blanks around "=" and before "#" become one each, while the comment's own text stays
  // untouched.
  EXPECT_EQ(l[1], "    port_nat_t = 45042 #nat\r");
}

TEST(PortRewrite, FileWrittenOnceByRenameKeepingItsMode) {
  TempDir d;
  auto path = (d.root / "strongswan.conf").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode is set and the file is read.
  std::ofstream(path) << "charon {\n  port = 500\n  port_nat_t = 4500\n  support = yes\n}\n";
  ::chmod(path.c_str(), 0640);
  struct stat before {};
  ::stat(path.c_str(), &before);
  // inotify would show each write; a rename is seen as a new inode and one
  // file in the folder afterwards.
  talue::UpdateStrongswanConfFile(path);
  struct stat after {};
  ::stat(path.c_str(), &after);
  // The old file still exists while its replacement is created, so the two cannot share an inode
  // number.
  EXPECT_NE(before.st_ino, after.st_ino);
  // 0640 differs from the 0644 used when the stat fails, so this shows that the mode was really
  // read from the old file.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  auto text = platform::ReadFile(path);
  ASSERT_TRUE(text);
  auto l = Lines(*text);
  int n = ValueOf(l[1]);
  EXPECT_TRUE(InRange(n));
  EXPECT_EQ(l[2], "  port_nat_t = " + std::to_string(n));
  EXPECT_EQ(l[3], "  support = yes");
  int files = 0;
  for (auto& e : fs::directory_iterator(d.root)) files += e.is_regular_file();
  // A second entry would be a temporary file left behind.
  EXPECT_EQ(files, 1);
}

TEST(PortRewrite, FileWithoutPortsIsNotWritten) {
  TempDir d;
  auto path = (d.root / "strongswan.conf").string();
  std::ofstream(path) << "charon {\n}\n";
  struct stat before {};
  ::stat(path.c_str(), &before);
  talue::UpdateStrongswanConfFile(path);
  struct stat after {};
  ::stat(path.c_str(), &after);
  // A rewrite by rename would have changed the inode even with identical content.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(PortRewrite, UnreadableFileIsLoggedAndLeftAlone) {
  vici::testing::LogCapture log;
  TempDir d;
  auto path = (d.root / "missing.conf").string();
  // Stays -1 unless the exit function runs, so it tells "not called" apart from an exit with any
  // real status.
  int code = -1;
  auto old = platform::services::SetExitFunc([&](int c) { code = c; });
  talue::UpdateStrongswanConfFile(path);
  // Put back before the checks, because the installed function refers to the local code variable.
  platform::services::SetExitFunc(old);
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(log.Has("UpdateStrongswanConfFile: Updating port in Strongswan.conf file [" + path + "]"));
  bool logged = false;
  for (auto& m : log.Messages())
    logged |= m.rfind("UpdateStrongswanConfFile: err = [", 0) == 0 && m.find(path) != std::string::npos;
  EXPECT_TRUE(logged);
}

// A folder that cannot be written ends the process with status 1. Root may
// write anywhere, so the child makes the folder a read-only bind mount in a
// mount namespace of its own.
TEST(PortRewrite, ReadOnlyFolderEndsTheProcessWithOne) {
  TempDir d;
  auto dir = d.root / "ro";
  fs::create_directories(dir);
  auto path = (dir / "strongswan.conf").string();
  std::ofstream(path) << "port = 500\n";
  // The mounts are made in the child only, so the parent can still read the file and clean up the
  // folder.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Each setup step has its own exit status, 10 to 13, so a failed preparation cannot be
    // mistaken for the expected 1.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    // Makes the mounts private first; with shared propagation the bind mount below could show up
    // outside the child's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
    // The folder is bound onto itself first so that it is a mount of its own; the remount then
    // makes just that mount read-only.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) ::_exit(13);
    // _exit skips exit handlers and destructors inherited from the parent, so the child neither
    // finishes the test run nor removes the folder.
    platform::services::SetExitFunc([](int c) { ::_exit(c); });
    talue::UpdateStrongswanConfFile(path);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(*platform::ReadFile(path), "port = 500\n");
}

// charon started on the rewritten template listens on the new port, in a
// network namespace of the test's own.
TEST(PortRewrite, DaemonListensOnTheNewPort) {
  REQUIRE_PEER(fs::exists("/usr/sbin/charon-systemd"), "charon-systemd");
  REQUIRE_PEER(::geteuid() == 0, "root (network namespaces)");
  TempDir d;
  const char* src = std::getenv("TALUE_APP_SRC");
  ASSERT_NE(src, nullptr);
  auto tmpl = platform::ReadFile(std::string(src) + "/conf/strongswan.conf");
  ASSERT_TRUE(tmpl);
  std::string text = *tmpl;
  auto put = [&](const std::string& from, const std::string& to) {
    // Searches from the start after each replacement, so the new text must not contain the
    // placeholder or the loop would not end.
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from)) text.replace(p, from.size(), to);
  };
  const std::string sock = (d.root / "charon.vici").string();
  put("@VICI_SOCKET@", "unix://" + sock);
  put("@DATA@", d.root.string());
  fs::create_directories(d.root / "log");
  auto conf = (d.root / "strongswan.conf").string();
  std::ofstream(conf) << text;
  talue::UpdateStrongswanConfFile(conf);
  auto l = Lines(*platform::ReadFile(conf));
  int port = -1;
  for (auto& line : l)
    if (line.find("  port = ") == 0) port = ValueOf(line);
  ASSERT_TRUE(InRange(port));

  // The process id keeps the names of test runs at the same time apart.
  const std::string ns = "cvpr" + std::to_string(::getpid());
  ASSERT_TRUE(platform::Run("ip", {"netns", "add", ns}));
  (void)platform::Run("ip", {"-n", ns, "link", "set", "lo", "up"});
  auto proc = platform::Process::Start(
      "ip", {"netns", "exec", ns, "/usr/sbin/charon-systemd"}, {.env = {{"STRONGSWAN_CONF", conf}}},
      [](std::string_view) {}, [](std::string_view) {});
  ASSERT_TRUE(proc);
  // Polls until the daemon answers, for at most 20 seconds. The socket is a path in the file
  // system, so it can be reached from outside the network namespace.
  const bool up = base::Eventually(
      [&] {
        auto r = platform::Run("swanctl", {"--version", "--daemon", "--uri", "unix://" + sock});
        return r && r->exit_code == 0;
      },
      20s, 25ms);
  // The sockets are listed while the daemon still runs. The results are checked only after it has
  // stopped and the namespace is gone, so a failed check leaves neither behind.
  auto ss = platform::Run("ip", {"netns", "exec", ns, "ss", "-uln"});
  (void)(*proc)->Signal(SIGTERM);
  (*proc)->Wait();
  (void)platform::Run("ip", {"netns", "del", ns});
  ASSERT_TRUE(up) << "charon did not answer on its VICI socket";
  ASSERT_TRUE(ss);
  // The colon and the space enclose the whole number, so a port that merely contains these digits
  // does not match.
  EXPECT_NE(ss->out.find(":" + std::to_string(port) + " "), std::string::npos) << ss->out;
  EXPECT_EQ(ss->out.find(":500 "), std::string::npos) << ss->out;
}

}  // namespace
