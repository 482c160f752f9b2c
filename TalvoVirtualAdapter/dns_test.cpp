// DNS servers in the registry with backup and restore, the host resolver
// file, and the MTU.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/testing/testutil.h"
#include "platform/netstate/netstate.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tools/testpeers/require.h"

namespace talvo {
namespace {

using namespace talvo::test;
namespace reg = platform::registry;

class Dns : public ::testing::Test {
 protected:
  void SetUp() override {
    idx_ = MakeDummy("dns0", "TalvoVirtualAdapter-2");
    other_ = MakeDummy("dns1", "Physical");
    key_ = platform::netif::InterfaceKey(platform::netif::AdapterName(idx_));
    other_key_ = platform::netif::InterfaceKey(platform::netif::AdapterName(other_));
    EXPECT_TRUE(reg::SetString(key_, "NameServer", ""));
    EXPECT_TRUE(reg::SetString(other_key_, "NameServer", "9.9.9.9"));
    resolv_ = TempDir() + "/resolv.conf";
    std::ofstream(resolv_) << "nameserver 192.168.1.1\nsearch lan\n";
    setenv("CORVANTA_RESOLV_CONF", resolv_.c_str(), 1);
    ClearLog();
  }
  void TearDown() override {
    unsetenv("CORVANTA_RESOLV_CONF");
    base::IgnoreError(reg::DeleteKey(key_), "clean-up: the key may be gone already");
    base::IgnoreError(reg::DeleteKey(other_key_), "clean-up: the key may be gone already");
    std::remove(resolv_.c_str());
    std::remove((resolv_ + ".talbk").c_str());
    DeleteLink("dns0");
    DeleteLink("dns1");
  }
  std::string Value(const char* name) {
    auto v = reg::GetString(key_, name);
    return v ? *v : "<absent>";
  }
  std::string Resolv() {
    std::ifstream f(resolv_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  uint32_t idx_ = 0, other_ = 0;
  std::string key_, other_key_, resolv_;
};

TEST_F(Dns, SetAndRestoreSequences) {
  struct Step {
    const char* dns;  // "" restores
    uint32_t rc;
    const char* name_server;
    const char* backup;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"set then restore", {{"192.0.2.53,198.51.100.53", 0, "192.0.2.53,198.51.100.53", ""}, {"", 0, "", "<absent>"}}},
      {"two sets keep the original backup",
       {{"192.0.2.53", 0, "192.0.2.53", ""}, {"203.0.113.53", 0, "203.0.113.53", ""}, {"", 0, "", "<absent>"}}},
      {"restore without a backup", {{"", 0, "", "<absent>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.dns);
      EXPECT_EQ(UpdateDnsUsingIndex(s.dns, idx_), s.rc) << LogText();
      EXPECT_EQ(Value("NameServer"), s.name_server);
      EXPECT_EQ(Value("NameServerTalBk"), s.backup);
    }
  }
  EXPECT_NE(LogText().find("REG_KEY_BK is not present: 2\n"), std::string::npos);
  EXPECT_NE(LogText().find("Received index " + std::to_string(idx_) + " ["), std::string::npos) << LogText();
}

TEST_F(Dns, SetFailsWithoutANameServerValue) {
  base::IgnoreError(reg::DeleteValue(key_, "NameServer"),
                    "the value must be absent below; whether it was there first does not matter");
  EXPECT_EQ(UpdateDnsUsingIndex("192.0.2.53", idx_), 1u);
  EXPECT_NE(LogText().find("REG_KEY RegGetValueA: Failed: 2\n"), std::string::npos);
  EXPECT_EQ(Value("NameServer"), "<absent>");
  EXPECT_EQ(Value("NameServerTalBk"), "<absent>");
  EXPECT_EQ(UpdateDnsUsingIndex("192.0.2.53", 9999), 0u);  // no such adapter: nothing
}

TEST_F(Dns, HostResolverFollowsTheAdapters) {
  ASSERT_EQ(UpdateDnsUsingIndex("192.0.2.53,198.51.100.53", idx_), 0u);
  std::string r = Resolv();
  EXPECT_NE(r.find("nameserver 192.0.2.53\nnameserver 198.51.100.53\nnameserver 9.9.9.9\n"), std::string::npos) << r;
  EXPECT_NE(r.find("nameserver 192.168.1.1\nsearch lan\n"), std::string::npos) << r;
  EXPECT_TRUE(reg::SetString(other_key_, "NameServer", ""));
  ASSERT_EQ(UpdateDnsUsingIndex("", idx_), 0u);
  EXPECT_EQ(Resolv(), "nameserver 192.168.1.1\nsearch lan\n");
}

// A resolver file that is a symbolic link (to a file a resolver manager
// keeps) comes back as the same link, not as a frozen copy, and the
// manager's file is never written.
TEST_F(Dns, ResolverFileBehindALinkIsRestoredAsTheLink) {
  std::string managed = TempDir() + "/nm-resolv.conf";
  std::ofstream(managed) << "nameserver 192.168.1.1\n";
  for (const std::string& target : {managed, std::string("nm-resolv.conf")}) {  // absolute and relative links
    SCOPED_TRACE(target);
    std::remove(resolv_.c_str());
    std::filesystem::create_symlink(target, resolv_);
    ASSERT_EQ(UpdateDnsUsingIndex("192.0.2.53", idx_), 0u);
    EXPECT_FALSE(std::filesystem::is_symlink(resolv_));
    EXPECT_NE(Resolv().find("nameserver 192.0.2.53\n"), std::string::npos) << Resolv();
    EXPECT_NE(Resolv().find("nameserver 192.168.1.1\n"), std::string::npos) << Resolv();
    ASSERT_EQ(UpdateDnsUsingIndex("203.0.113.53", idx_), 0u);  // a second set keeps the first backup
    EXPECT_TRUE(reg::SetString(other_key_, "NameServer", ""));
    ASSERT_EQ(UpdateDnsUsingIndex("", idx_), 0u);
    ASSERT_TRUE(std::filesystem::is_symlink(resolv_));
    EXPECT_EQ(std::filesystem::read_symlink(resolv_).string(), target);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(resolv_ + ".talbk")));
    // The manager's later change reaches the system again.
    std::ofstream(managed) << "nameserver 192.168.1.2\n";
    EXPECT_EQ(Resolv(), "nameserver 192.168.1.2\n");
    std::ofstream(managed) << "nameserver 192.168.1.1\n";
    EXPECT_TRUE(reg::SetString(other_key_, "NameServer", "9.9.9.9"));
  }
  std::remove(managed.c_str());
}

// A run that ends without its teardown (a crash) leaves the servers in the
// file; the next start puts back the original as it was (the bytes of a
// file, or the link), and a start with nothing left over changes nothing.
TEST_F(Dns, NextStartAfterACrashRestoresTheResolverFile) {
  std::string managed = TempDir() + "/nm-resolv.conf";
  std::ofstream(managed) << "nameserver 192.168.1.1\n";
  const std::string bytes = "# kept\nnameserver 192.168.1.1\nsearch lan\n\n\toptions edns0";  // no last line feed
  struct Case {
    const char* name;
    std::function<void()> lay;
    std::function<void()> check;
  } cases[] = {
      {"file", [&] { std::ofstream(resolv_, std::ios::binary) << bytes; },
       [&] {
         EXPECT_FALSE(std::filesystem::is_symlink(resolv_));
         EXPECT_EQ(Resolv(), bytes);
       }},
      {"link", [&] { std::filesystem::create_symlink(managed, resolv_); },
       [&] {
         ASSERT_TRUE(std::filesystem::is_symlink(resolv_));
         EXPECT_EQ(std::filesystem::read_symlink(resolv_).string(), managed);
       }},
  };
  EXPECT_TRUE(reg::SetString(other_key_, "NameServer", ""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(resolv_.c_str());
    c.lay();
    ASSERT_EQ(UpdateDnsUsingIndex("192.0.2.53", idx_), 0u);
    ASSERT_NE(Resolv().find("nameserver 192.0.2.53\n"), std::string::npos);
    // The crash: no teardown; the next start recovers.
    ASSERT_EQ(platform::netstate::RecoverHostResolver(), 0u);
    c.check();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(resolv_ + ".talbk")));
    EXPECT_EQ(platform::netstate::RecoverHostResolver(), 0u);
    c.check();
    ASSERT_EQ(UpdateDnsUsingIndex("", idx_), 0u);
  }
  std::remove(managed.c_str());
}

// systemd-resolved's stub as the resolver file (it names 127.0.0.53, or
// links into /run/systemd/resolve/): the servers go to the adapter's own
// link through resolvectl (a stand-in first on PATH records its arguments),
// with the routing domain "~.", and are reverted at teardown or at the next
// start after a crash; the file itself is never written.
TEST_F(Dns, SystemdResolvedGetsTheServersThroughResolvectl) {
  const std::string bin = TempDir() + "/stand-in-bin";
  const std::string calls = TempDir() + "/resolvectl.calls";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/resolvectl") << "#!/bin/sh\necho \"$*\" >>\"" << calls << "\"\n";
  std::filesystem::permissions(bin + "/resolvectl", std::filesystem::perms(0755));
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  auto taken = [&] {
    std::ifstream in(calls);
    std::stringstream ss;
    ss << in.rdbuf();
    std::remove(calls.c_str());
    return ss.str();
  };
  EXPECT_TRUE(reg::SetString(other_key_, "NameServer", ""));
  struct Case {
    const char* name;
    std::function<void()> lay;
  } cases[] = {
      {"file naming the stub", [&] { std::ofstream(resolv_) << "nameserver 127.0.0.53\noptions edns0 trust-ad\n"; }},
      {"link into /run/systemd/resolve",
       [&] { std::filesystem::create_symlink("/run/systemd/resolve/stub-resolv.conf", resolv_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(resolv_.c_str());
    c.lay();
    const auto before = std::filesystem::symlink_status(resolv_).type();
    const std::string text = std::filesystem::is_symlink(resolv_) ? "" : Resolv();
    taken();
    ASSERT_EQ(UpdateDnsUsingIndex("192.0.2.53,198.51.100.53", idx_), 0u);
    EXPECT_EQ(taken(), "dns dns0 192.0.2.53 198.51.100.53\ndomain dns0 ~.\n");
    ASSERT_EQ(UpdateDnsUsingIndex("", idx_), 0u);
    EXPECT_EQ(taken(), "revert dns0\n");
    // A crash while set: the next start reverts.
    ASSERT_EQ(UpdateDnsUsingIndex("203.0.113.53", idx_), 0u);
    EXPECT_EQ(taken(), "dns dns0 203.0.113.53\ndomain dns0 ~.\n");
    ASSERT_EQ(platform::netstate::RecoverHostResolver(), 0u);
    EXPECT_EQ(taken(), "revert dns0\n");
    EXPECT_EQ(platform::netstate::RecoverHostResolver(), 0u);
    EXPECT_EQ(taken(), "");
    // The file is as it was.
    EXPECT_EQ(std::filesystem::symlink_status(resolv_).type(), before);
    if (!text.empty()) {
      EXPECT_EQ(Resolv(), text);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(resolv_ + ".talbk")));
    ASSERT_EQ(UpdateDnsUsingIndex("", idx_), 0u);
  }
  ::setenv("PATH", oldPath.c_str(), 1);
}

// The system's own resolver file, as `ip netns exec` gives it to what it
// starts: another file mounted over /etc/resolv.conf. It cannot be replaced
// by a rename, so it is written in place (no temporary file in /etc), the
// original is kept in the data folder, and teardown puts it back byte for
// byte. The body runs in a copy of this program in a mount namespace of its
// own (see the parent below); this machine's own file is never touched.
TEST_F(Dns, SystemResolverFileMountedOverIsRewrittenAndRestored) {
  const char* mounted = std::getenv("DNS_TEST_MOUNTED_RESOLV");
  if (!mounted) GTEST_SKIP() << "runs in the copy started by the test below";
  ::unsetenv("CORVANTA_RESOLV_CONF");
  EXPECT_TRUE(reg::SetString(other_key_, "NameServer", ""));
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  const std::string original = read("/etc/resolv.conf");
  ASSERT_EQ(original, read(mounted));
  auto etc = [] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/etc"))
      if (e.path().filename().string().starts_with("resolv.conf")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto etcBefore = etc();
  ASSERT_EQ(UpdateDnsUsingIndex("192.0.2.53,198.51.100.53", idx_), 0u);
  const std::string set = read("/etc/resolv.conf");
  EXPECT_EQ(read(mounted), set);  // written through the mount
  EXPECT_EQ(set.find("nameserver 192.0.2.53\nnameserver 198.51.100.53\n"), set.find("nameserver")) << set;
  EXPECT_NE(set.find(original), std::string::npos) << set;
  const std::string backup = platform::DataDir() + "/conf/resolv.conf.talbk";
  EXPECT_EQ(read(backup), original);
  EXPECT_EQ(etc(), etcBefore);
  ASSERT_EQ(UpdateDnsUsingIndex("", idx_), 0u);
  EXPECT_EQ(read("/etc/resolv.conf"), original);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_EQ(etc(), etcBefore);
}

TEST(DnsSystemFile, RunsInAMountNamespaceOfItsOwn) {
  if (std::getenv("DNS_TEST_MOUNTED_RESOLV")) GTEST_SKIP() << "the copy itself";
  REQUIRE_PEER(platform::HaveProgram("unshare"), "unshare (util-linux)");
  auto read = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  const std::string hostBefore = read("/etc/resolv.conf");
  const std::string file = TempDir() + "/mounted-resolv.conf";
  std::ofstream(file, std::ios::binary) << "# the world's resolver\nnameserver 127.0.0.1\noptions timeout:1";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto r = platform::Run(
      "unshare", {"--mount", "--propagation", "private", "sh", "-c",
                  "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" "
                  "--gtest_filter=Dns.SystemResolverFileMountedOverIsRewrittenAndRestored",
                  "sh", file, self},
      {.timeout = std::chrono::seconds(120), .env = {{"DNS_TEST_MOUNTED_RESOLV", file}}, .merge_stderr = true});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  EXPECT_EQ(read("/etc/resolv.conf"), hostBefore) << "this machine's own resolver file changed";
}

TEST_F(Dns, ForEveryAdapterAndWithoutBackup) {
  ASSERT_EQ(UpdateDnsForAdapterUsingIndex("192.0.2.1"), 0u);  // lo has no key: passed by
  EXPECT_EQ(Value("NameServer"), "192.0.2.1");
  EXPECT_EQ(*reg::GetString(other_key_, "NameServer"), "192.0.2.1");
  EXPECT_EQ(*reg::GetString(other_key_, "NameServerTalBk"), "9.9.9.9");
  ASSERT_EQ(UpdateDnsForAdapterUsingIndex(""), 0u);
  EXPECT_EQ(*reg::GetString(other_key_, "NameServer"), "9.9.9.9");
  ASSERT_EQ(UpdateDnsForAdapter("VirtualAdapter-2", "203.0.113.1"), 0u);
  EXPECT_EQ(Value("NameServer"), "203.0.113.1");
  EXPECT_EQ(Value("NameServerTalBk"), "<absent>");
  ASSERT_EQ(UpdateDnsForAdapter("VirtualAdapter-2", ""), 0u);
  EXPECT_EQ(Value("NameServer"), "");
  EXPECT_EQ(UpdateDnsForAdapter("NoSuch", "1.1.1.1"), 1u);
}

TEST_F(Dns, MtuSetAndReadBack) {
  ASSERT_EQ(UpdateMtuForAdpater("TalvoVirtualAdapter-2", 1252), 0u);
  EXPECT_NE(Ip({"link", "show", "dns0"}).find("mtu 1252"), std::string::npos);
  EXPECT_EQ(UpdateMtuForAdpater("TalvoVirtualAdapter", 1300), 1u);
  EXPECT_NE(LogText().find("GetTalvoAdapterIndex: Failed\n"), std::string::npos);
  EXPECT_EQ(UpdateMtuForAdpater("TalvoVirtualAdapter-2", 10), 1u);
  EXPECT_NE(LogText().find("SetIpInterfaceEntry: 87\n"), std::string::npos) << LogText();
}

}  // namespace
}  // namespace talvo
