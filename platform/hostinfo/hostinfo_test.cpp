/*
 * Checks the reported host facts against a made-up root directory and, in the last test, against
 * the running machine. The fixture writes a small /etc and /proc tree in a temporary directory and
 * points the reader at it with SetRoot; its destructor points the reader back to "/" before it
 * removes the tree. The root and the uptime source outlive a single call, so a test that changes
 * one has to put it back, or later tests would read the wrong source.
 */
#include "platform/hostinfo/hostinfo.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace fs = std::filesystem;
namespace hi = platform::hostinfo;

namespace {

struct Fixture {
  fs::path root;
  Fixture() {
    char tmpl[] = "/tmp/corvanta-hostinfo-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "etc");
    // These two numeric directories are the processes the test counts; they stay empty, so the
    // count of 2 rests on their names alone.
    fs::create_directories(root / "proc/1");
    fs::create_directories(root / "proc/42");
    fs::create_directories(root / "proc/self");
    // The values come in double quotes, in single quotes and bare, and ID_LIKE holds two words, of
    // which the family is the first.
    Write("etc/os-release",
          "PRETTY_NAME=\"Test Linux 9 (fixture)\"\nNAME=\"Test Linux\"\nID=testos\nID_LIKE=\"debian "
          "ubuntu\"\nVERSION_ID='9'\n");
    Write("etc/machine-id", "0123456789abcdef0123456789ABCDEF\n");
    Write("proc/uptime", "3725.42 100.00\n");
    Write("proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
    Write("proc/meminfo", "MemTotal:       16318404 kB\nMemFree:         1234 kB\n");
    Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Fixture CPU\n\nprocessor\t: 1\nmodel name\t: Other\n");
    hi::SetRoot(root.string());
  }
  ~Fixture() {
    hi::SetRoot("/");
    fs::remove_all(root);
  }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(root / rel) << text; }
};

TEST(HostInfo, ReadsFixtureFiles) {
  Fixture f;
  auto h = hi::Info();
  EXPECT_EQ(h.os, "linux");
  EXPECT_EQ(h.platform, "testos");
  EXPECT_EQ(h.platform_family, "debian");
  EXPECT_EQ(h.platform_version, "9");
  EXPECT_EQ(h.pretty_name, "Test Linux 9 (fixture)");
  // The fraction of 3725.42 is dropped.
  EXPECT_EQ(h.uptime, 3725u);
  EXPECT_EQ(h.boot_time, 1700000000u);
  EXPECT_EQ(h.procs, 2u);  // "self" is no process id
  // Dashes split the 32 digits 8-4-4-4-12, and the letters keep their case.
  EXPECT_EQ(h.host_id, "01234567-89ab-cdef-0123-456789ABCDEF");
  EXPECT_EQ(hi::MemInfo()["MemTotal"], "16318404 kB");
  EXPECT_EQ(hi::CpuInfo()["model name"], "Fixture CPU");  // first block only
  EXPECT_EQ(hi::CpuCount(), 2);
}

TEST(HostInfo, MissingOrBadMachineIdIsAnError) {
  Fixture f;
  f.Write("etc/machine-id", "not-an-id\n");
  EXPECT_FALSE(hi::HostId());
  fs::remove(f.root / "etc/machine-id");
  EXPECT_FALSE(hi::HostId());
  EXPECT_EQ(hi::Info().host_id, "");
}

TEST(HostInfo, EmptyRootGivesEmptyFields) {
  char tmpl[] = "/tmp/corvanta-hostinfo-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  hi::SetRoot(root);
  auto h = hi::Info();
  hi::SetRoot("/");
  fs::remove_all(root);
  EXPECT_EQ(h.os, "linux");
  EXPECT_EQ(h.platform, "");
  EXPECT_EQ(h.uptime, 0u);
  EXPECT_EQ(h.procs, 0u);
}

TEST(HostInfo, UptimeSourceIsInjectable) {
  hi::SetUptimeSource([] { return uint64_t{12}; });
  EXPECT_EQ(hi::Uptime(), 12u);
  EXPECT_EQ(hi::Info().uptime, 12u);
  // Null brings the built-in source back.
  hi::SetUptimeSource(nullptr);
  EXPECT_GT(hi::Uptime(), 0u);
}

TEST(HostInfo, RealHostMatchesUnameAndOsRelease) {
  auto h = hi::Info();
  auto r = platform::Run("uname", {"-r"});
  ASSERT_TRUE(r);
  EXPECT_EQ(h.kernel_version + "\n", r->out);
  auto m = platform::Run("uname", {"-m"});
  ASSERT_TRUE(m);
  EXPECT_EQ(h.kernel_arch + "\n", m->out);
  EXPECT_FALSE(h.pretty_name.empty());
  EXPECT_GT(h.procs, 1u);
  EXPECT_GT(h.boot_time, 1000000000u);
}

}  // namespace
