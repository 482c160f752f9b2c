// DNS servers in the registry with backup and restore, the host resolver
// file, and the MTU.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/testutil.h"
#include "platform/registry.h"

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
    reg::SetString(key_, "NameServer", "");
    reg::SetString(other_key_, "NameServer", "9.9.9.9");
    resolv_ = TempDir() + "/resolv.conf";
    std::ofstream(resolv_) << "nameserver 192.168.1.1\nsearch lan\n";
    setenv("CORVANTA_RESOLV_CONF", resolv_.c_str(), 1);
    ClearLog();
  }
  void TearDown() override {
    unsetenv("CORVANTA_RESOLV_CONF");
    reg::DeleteKey(key_);
    reg::DeleteKey(other_key_);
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
  reg::DeleteValue(key_, "NameServer");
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
  reg::SetString(other_key_, "NameServer", "");
  ASSERT_EQ(UpdateDnsUsingIndex("", idx_), 0u);
  EXPECT_EQ(Resolv(), "nameserver 192.168.1.1\nsearch lan\n");
}

// A resolver file that is a symbolic link (to a file a resolver manager
// keeps) comes back as the same link, not as a frozen copy, and the
// manager's file is never written.
TEST_F(Dns, ResolverFileBehindALinkIsRestoredAsTheLink) {
  std::string managed = TempDir() + "/stub-resolv.conf";
  std::ofstream(managed) << "nameserver 127.0.0.53\n";
  for (const std::string& target : {managed, std::string("stub-resolv.conf")}) {  // absolute and relative links
    SCOPED_TRACE(target);
    std::remove(resolv_.c_str());
    std::filesystem::create_symlink(target, resolv_);
    ASSERT_EQ(UpdateDnsUsingIndex("192.0.2.53", idx_), 0u);
    EXPECT_FALSE(std::filesystem::is_symlink(resolv_));
    EXPECT_NE(Resolv().find("nameserver 192.0.2.53\n"), std::string::npos) << Resolv();
    EXPECT_NE(Resolv().find("nameserver 127.0.0.53\n"), std::string::npos) << Resolv();
    ASSERT_EQ(UpdateDnsUsingIndex("203.0.113.53", idx_), 0u);  // a second set keeps the first backup
    reg::SetString(other_key_, "NameServer", "");
    ASSERT_EQ(UpdateDnsUsingIndex("", idx_), 0u);
    ASSERT_TRUE(std::filesystem::is_symlink(resolv_));
    EXPECT_EQ(std::filesystem::read_symlink(resolv_).string(), target);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(resolv_ + ".talbk")));
    // The manager's later change reaches the system again.
    std::ofstream(managed) << "nameserver 127.0.0.54\n";
    EXPECT_EQ(Resolv(), "nameserver 127.0.0.54\n");
    std::ofstream(managed) << "nameserver 127.0.0.53\n";
    reg::SetString(other_key_, "NameServer", "9.9.9.9");
  }
  std::remove(managed.c_str());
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
