#include <gtest/gtest.h>

#include <thread>

#include "ueapp/common/state.h"

namespace {

TEST(PackageState, SetMtuCallsTheRegisteredSetter) {
  common::SetMtuFun.Set(nullptr);
  auto st = common::SetMtu("any", 1400);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "MTU func not initialized");

  uint32_t seen = 0;
  common::SetMtuFun.Set([&](uint32_t mtu) -> base::Status {
    seen = mtu;
    if (mtu > 9000) return base::Failf("Error WinSetMtuForDataAdapter = {}", 87);
    return base::Ok();
  });
  EXPECT_TRUE(common::SetMtu("", 1252));
  EXPECT_EQ(seen, 1252u);
  auto bad = common::SetMtu("", 9001);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Error WinSetMtuForDataAdapter = 87");  // passed back unchanged
  common::SetMtuFun.Set(nullptr);
}

TEST(PackageState, SetCertPathFillsEveryPath) {
  common::SetCertPath("/var/lib/corvanta", "C:\\Program Files (x86)\\App");
  EXPECT_EQ(common::IkeSubCACertWindows.Get(), "C:/Program Files (x86)/App/certs/talvoSubCACert.pem");

  common::SetCertPath("/var/lib/corvanta", "/opt/corvanta");
  EXPECT_EQ(common::TalClClientCACertPath.Get(), "/opt/corvanta/certs/client_ca.crt");
  EXPECT_EQ(common::SubApiCertPath.Get(), "/opt/corvanta/certs/" + common::SubApiHost.Get() + "/client.crt");
  EXPECT_EQ(common::NasCertsPath.Get(), "/opt/corvanta/certs");
  EXPECT_EQ(common::NasPrivCertsPath.Get(), "/var/lib/corvanta/certs");
  EXPECT_EQ(common::IkeSubCACertWindows.Get(), "/opt/corvanta/certs/talvoSubCACert.pem");
}

TEST(PackageState, Defaults) {
  EXPECT_EQ(common::Version.Get(), "0.12.89");
  EXPECT_EQ(common::PingTestLabel, "PingTest");
  EXPECT_EQ(common::SpeedTestLabel, "SpeedTest");
  EXPECT_EQ(common::defaultIPList, (std::set<std::string>{"0.0.0.0", "0.0.0.0/0", "0/1", "::/0", "128.0/1"}));
  EXPECT_EQ(common::TalClServer.Get().rfind("https://", 0), 0u);
  EXPECT_EQ(common::TalClStagingServer.Get().rfind("http://", 0), 0u);
  EXPECT_FALSE(common::userConfig.Get());
}

TEST(PackageState, ReadersNeverSeeAHalfWrittenText) {
  common::Shared<std::string> v{std::string(64, 'a')};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) v.Set(std::string(64 + (i % 7), static_cast<char>('a' + i % 2)));
  });
  bool torn = false;
  for (int i = 0; i < 20000; ++i) {
    std::string s = v.Get();
    for (char c : s) torn |= c != s[0];
  }
  stop = true;
  writer.join();
  EXPECT_FALSE(torn);
}

}  // namespace
