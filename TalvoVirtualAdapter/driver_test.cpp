// Driver installation and removal: device records, the driver store and the
// persistent TUN devices that stand for the adapters.
#include <filesystem>
#include <fstream>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/testing/testutil.h"
#include "platform/paths.h"
#include "platform/vadapter/vadapter.h"

namespace talvo {
namespace {

using namespace talvo::test;
namespace vad = platform::vadapter;

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    inf_ = TempDir() + "/talvo.inf";
    std::ofstream(inf_) << "; Talvo virtual adapter\n[Version]\nSignature=\"$WINDOWS NT$\"\nClass=Net\n"
                           "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\nProvider=%Talvo%\n";
    ClearLog();
  }
  void TearDown() override {
    std::vector<vad::DeviceRecord> devices;
    vad::ListDevices(&devices);
    for (auto& d : devices) vad::RemoveDevice(d.instance_id, nullptr);
    std::filesystem::remove_all(platform::DataDir() + "/driverstore");
  }
  std::string inf_;
};

TEST_F(Driver, InstallArguments) {
  struct Case {
    const char* name;
    const char* inf;
    std::string hwid;
    uint32_t rc;
    const char* line;
  } cases[] = {
      {"null INF", nullptr, "root\\talvo", 4, "Install: Invalid Arguments Entered; inf: (null); hwid: root\\talvo\n"},
      {"missing INF", "/nonexistent/talvo.inf", "root\\talvo", 1, "ERROR: Enter valid INF Filepath\n"},
      {"hardware id of 256", nullptr, std::string(256, 'h'), 1, "ERROR: StringCchCopy: Failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    const char* inf = c.inf ? c.inf : (c.rc == 4 ? nullptr : inf_.c_str());
    EXPECT_EQ(Install(0, inf, c.hwid.c_str()), c.rc);
    EXPECT_NE(LogText().find(c.line), std::string::npos) << LogText();
  }
  EXPECT_EQ(Install(0, inf_.c_str(), nullptr), 4u);
  std::vector<vad::DeviceRecord> devices;
  vad::ListDevices(&devices);
  EXPECT_TRUE(devices.empty());
}

TEST_F(Driver, InstallTwoAdaptersThenUninstallBoth) {
  ASSERT_EQ(Install(0, inf_.c_str(), "ROOT\\TalvoVirtualAdapter"), 0u) << LogText();
  ASSERT_EQ(Install(0, inf_.c_str(), "ROOT\\TalvoVirtualAdapter"), 0u) << LogText();
  uint32_t i1 = 0, i2 = 0;
  EXPECT_EQ(GetTalvoAdapterIndex("TalvoVirtualAdapter-1", &i1), 0u);
  EXPECT_EQ(GetTalvoAdapterIndex("TalvoVirtualAdapter-2", &i2), 0u);
  EXPECT_NE(Ip({"link", "show", "talvo1"}).find("talvo1"), std::string::npos);
  std::vector<vad::DeviceRecord> devices;
  vad::ListDevices(&devices);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].inf_name, devices[1].inf_name);  // one package in the store

  // An id nobody carries: all devices walked, nothing removed.
  EXPECT_EQ(Uninstall("ROOT\\Other"), 0u);
  vad::ListDevices(&devices);
  EXPECT_EQ(devices.size(), 2u);

  // Lower case matches; the first removal cannot delete the shared package.
  ClearLog();
  EXPECT_EQ(Uninstall("root\\talvovirtualadapter"), 0u);
  std::string log = LogText();
  EXPECT_NE(log.find("Uninstall: Index=0 match = TRUE\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Uninstall: Multiple devices with same INF\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Uninstall: Index=1 match = TRUE\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Uninstall: Leaving Remove : action Removed successfully\n"), std::string::npos);
  EXPECT_NE(log.find("Uninstall: InfPath => oem0.inf\n"), std::string::npos);
  vad::ListDevices(&devices);
  EXPECT_TRUE(devices.empty());
  EXPECT_FALSE(std::filesystem::exists(platform::DataDir() + "/driverstore/oem0.inf"));
  uint32_t idx = 0;
  EXPECT_EQ(GetTalvoAdapterIndex("TalvoVirtualAdapter-1", &idx), 5u);
}

TEST_F(Driver, RemovalOfAnAdapterInUseWaitsForReboot) {
  ASSERT_EQ(Install(0, inf_.c_str(), "ROOT\\TalvoVirtualAdapter"), 0u);
  PTUN_DEVICE dev = nullptr;
  ASSERT_EQ(TunCreate("\\\\.\\TalvoVirtualAdapter-1", &dev), 0u);
  ClearLog();
  EXPECT_EQ(Uninstall("ROOT\\TalvoVirtualAdapter"), 0u);
  EXPECT_NE(LogText().find("Reboot required to uninstall driver completely\n"), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("action Remove on reboot\n"), std::string::npos);
  EXPECT_EQ(TunDestroy(&dev), 0u);
  EXPECT_EQ(vad::DeleteAdapter("talvo1"), 0u);
}

}  // namespace
}  // namespace talvo
