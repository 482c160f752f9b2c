// Adapter lookups and the IPv4 address exports, against the kernel.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/testing/testutil.h"

namespace talvo {
namespace {

using namespace talvo::test;

class Adapters : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl_ = MakeDummy("tva1", "TalvoVirtualAdapter-1");
    data_ = MakeDummy("tva2", "TalvoVirtualAdapter-2");
    ClearLog();
  }
  void TearDown() override {
    DeleteLink("tva1");
    DeleteLink("tva2");
  }
  uint32_t ctl_ = 0, data_ = 0;
};

TEST_F(Adapters, LookupByDescription) {
  struct Case {
    const char* description;
    uint32_t rc;
    uint32_t* index;   // expected index, when found
    const char* line;  // expected log text, when not found
  } cases[] = {
      {"TalvoVirtualAdapter-1", 0, &ctl_, nullptr},
      {"TalvoVirtualAdapter-2", 0, &data_, nullptr},
      {"TalvoVirtualAdapter", 5, nullptr, "Adapter: TalvoVirtualAdapter : Not Found\n"},
      {"talvovirtualadapter-1", 5, nullptr, "Adapter: talvovirtualadapter-1 : Not Found\n"},
      {nullptr, 1, nullptr, "MultibyteToWideChar: Failed: 122\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description ? c.description : "(null)");
    ClearLog();
    uint32_t index = 77;
    EXPECT_EQ(GetTalvoAdapterIndex(c.description, &index), c.rc);
    EXPECT_EQ(index, c.index ? *c.index : 0u);
    if (c.line) {
      EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
    }
  }
}

TEST_F(Adapters, GuidLookupTakesTheFirstContainingDescription) {
  char guid[64] = {};
  ASSERT_EQ(GetTalvoAdapterGUID("TalvoVirtualAdapter", 0, guid, sizeof guid), 0u);
  EXPECT_EQ(std::string(guid), platform::netif::AdapterName(ctl_));
  ASSERT_EQ(GetTalvoAdapterGUID(nullptr, data_, guid, sizeof guid), 0u);
  EXPECT_EQ(std::string(guid), platform::netif::AdapterName(data_));
  EXPECT_EQ(GetTalvoAdapterGUID("NoSuchAdapter", 0, guid, sizeof guid), 5u);
  std::string g;
  ASSERT_EQ(GetDataAdapterGuid(&g), 0u);
  EXPECT_EQ(g, platform::netif::AdapterName(data_));
}

TEST_F(Adapters, FriendlyName) {
  char name[256];
  std::memset(name, '#', sizeof name);
  EXPECT_EQ(GetAdapterFriendlyName(ctl_, name, sizeof name), 0u);
  EXPECT_STREQ(name, "tva1");
  std::memset(name, '#', sizeof name);
  EXPECT_EQ(GetAdapterFriendlyName(ctl_, name, 0), 0u);
  EXPECT_EQ(name[0], '#');  // size 0 writes nothing
  EXPECT_EQ(GetAdapterFriendlyName(ctl_, name, 3), 0u);
  EXPECT_STREQ(name, "tv");
  EXPECT_EQ(GetAdapterFriendlyName(9999, name, sizeof name), 1u);
  EXPECT_EQ(LogText(), "");  // an unknown index gives 1 without a line
}

uint32_t V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

TEST_F(Adapters, AddAndRemoveIPv4Address) {
  struct Case {
    const char* address;
    uint32_t mask;
    const char* shown;
  } cases[] = {
      {"10.9.8.7", 24, "10.9.8.7/24"},
      {"10.9.9.7", 8, "10.9.9.7/8"},
      {"10.9.10.7", V4("255.255.255.128"), "10.9.10.7/25"},
      {"10.9.11.7", 32, "10.9.11.7/32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    uint32_t ctx = 0;
    ASSERT_EQ(AddIpToAdapter(V4(c.address), c.mask, "TalvoVirtualAdapter-2", &ctx), 0u);
    EXPECT_NE(Ip({"-4", "addr", "show", "dev", "tva2"}).find(c.shown), std::string::npos);
    // The same address again: the platform's code for an existing object.
    uint32_t ctx2 = 0;
    EXPECT_EQ(AddIpToAdapter(V4(c.address), c.mask, "TalvoVirtualAdapter-2", &ctx2), platform::netif::kErrObjectExists);
    EXPECT_NE(LogText().find("AddIPAddress: Failed: 5010\n"), std::string::npos);
    ASSERT_EQ(RemoveIPFromAdapter(ctx), 0u);
    EXPECT_EQ(Ip({"-4", "addr", "show", "dev", "tva2"}).find(c.shown), std::string::npos);
  }
  EXPECT_EQ(RemoveIPFromAdapter(0xdead), 1u);
  EXPECT_NE(LogText().find("DeleteIPAddress: Failed: 1168\n"), std::string::npos);
}

TEST_F(Adapters, AddAddressArguments) {
  uint32_t ctx = 0;
  EXPECT_EQ(AddIpToAdapter(0, 24, "TalvoVirtualAdapter-2", &ctx), 4u);
  EXPECT_EQ(AddIpToAdapter(V4("10.1.1.1"), 0, "TalvoVirtualAdapter-2", &ctx), 4u);
  EXPECT_EQ(AddIpToAdapter(V4("10.1.1.1"), 24, nullptr, &ctx), 4u);
  EXPECT_NE(LogText().find("VerifyArguments: Failed\n Entered arguments: IpAddress: 0 IpMask: 24 AdapterName: "),
            std::string::npos)
      << LogText();
  EXPECT_EQ(AddIpToAdapter(V4("10.1.1.1"), 24, "TalvoVirtualAdapter", &ctx), 5u);
  EXPECT_NE(LogText().find("AddIpToAdapter: GetTalvoAdapterIndex: Failed\n"), std::string::npos);
  EXPECT_EQ(AddIpToAdapterWrapper(nullptr, "255.255.255.0", "TalvoVirtualAdapter-2", &ctx), 4u);
  EXPECT_EQ(AddIpToAdapterWrapper("10.1.1.1", "255.255.255.0", "TalvoVirtualAdapter-2", nullptr), 4u);
}

TEST_F(Adapters, WrapperTurnsMaskTextIntoTheNumber) {
  uint32_t a = 0, b = 0;
  ASSERT_EQ(AddIpToAdapterWrapper("10.20.0.1", "255.255.255.255", "TalvoVirtualAdapter-1", &a), 0u);
  ASSERT_EQ(AddIpToAdapterWrapper("10.21.0.1", "255.255.240.0", "TalvoVirtualAdapter-1", &b), 0u);
  std::string shown = Ip({"-4", "addr", "show", "dev", "tva1"});
  EXPECT_NE(shown.find("10.20.0.1/32"), std::string::npos) << shown;
  EXPECT_NE(shown.find("10.21.0.1/20"), std::string::npos) << shown;
  char text[256] = {};
  ASSERT_EQ(GetTalvoDataAdapterIp("TalvoVirtualAdapter-1", text), 0u);
  EXPECT_STREQ(text, "10.20.0.1");
  EXPECT_NE(LogText().find("GetTalvoDataAdapterIp Address is [10.20.0.1]\n"), std::string::npos);
  EXPECT_EQ(GetTalvoDataAdapterIp("TalvoVirtualAdapter-9", text), 1u);
  EXPECT_EQ(RemoveIPFromAdapter(a), 0u);
  EXPECT_EQ(RemoveIPFromAdapter(b), 0u);
}

// The kernel marks a listing that a change interrupted (rows may be missing or
// repeated); such a listing is read again, so a listing taken while links go
// up and down and addresses come and go is whole and never fails.
TEST_F(Adapters, ListingsWhileLinksChangeAreWhole) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop.load(); i++) {
      IpQuiet({"link", "set", "tva1", i % 2 ? "up" : "down"});
      IpQuiet({"addr", i % 2 ? "del" : "add", "10.7.0.1/24", "dev", "tva2"});
      if (i % 2) {
        DeleteLink("tva3");
      } else {
        MakeDummy("tva3");
      }
    }
  });
  int failures = 0, partial = 0;
  for (int i = 0; i < 1000; i++) {
    std::vector<platform::netif::Interface> links;
    if (platform::netif::ListInterfaces(AF_UNSPEC, &links) != 0) {
      failures++;
      continue;
    }
    std::set<uint32_t> seen;
    for (const auto& l : links) seen.insert(l.index);
    partial += !(seen.count(1) && seen.count(ctl_) && seen.count(data_));
    std::vector<platform::netif::Route> routes;
    failures += platform::netif::ListRoutes(AF_UNSPEC, &routes) != 0;
  }
  stop = true;
  churn.join();
  IpQuiet({"addr", "del", "10.7.0.1/24", "dev", "tva2"});
  DeleteLink("tva3");
  EXPECT_EQ(failures, 0) << "listings that failed";
  EXPECT_EQ(partial, 0) << "listings without every link";
}

TEST_F(Adapters, RootIsAdministrator) {
  EXPECT_EQ(IsWindowsUserAdmin(), 0u);
  EXPECT_NE(LogText().find("User is Admin\n"), std::string::npos);
}

}  // namespace
}  // namespace talvo
