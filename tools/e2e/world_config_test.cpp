// The world's client-configuration document, as the harness serves it, read
// by both programs: the window's configuration reader takes every key it
// needs in both modes, and the service's remote configuration (against the
// fake client service) still takes its server list from the same bytes.
#include "talue/common/testing/policy_fixture.h"
#include "tools/e2e/harness.h"
#include "ui/wire/config_wire.h"

namespace policytest {
namespace {

class WorldConfigTest : public PolicyTest {};

TEST_F(WorldConfigTest, BothProgramsReadTheSameBytes) {
  const std::string bytes = e2e::WorldConfigDocument("10.45.0.2").dump();

  for (bool isInit : {true, false}) {
    auto doc = uiwire::ReadConfigDocument(bytes, isInit);
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    EXPECT_EQ(doc->appVersion.version, e2e::kWorldAppVersion);
    // Not newer than the window's own version: no update dialog.
    auto newer = uiwire::IsOlderVersion(e2e::kWorldAppVersion, doc->appVersion.version);
    ASSERT_TRUE(newer.has_value());
    EXPECT_FALSE(*newer);
    auto poll = uiwire::ReadPollingInterval(*doc->globalParams.configPollInterval);
    ASSERT_TRUE(poll.has_value());
  }
  auto periodic = uiwire::ReadConfigDocument(bytes, false);
  ASSERT_TRUE(periodic->servers.has_value());
  EXPECT_EQ((*periodic->servers)[0]["addr"], e2e::kServerName);

  Config(bytes);
  ASSERT_TRUE(tcommon::GetRemoteConfig("v2", "bob", "acme"));
  ASSERT_TRUE(tcommon::WaitRemoteConfigTasks());
  const auto servers = common::remoteConfig.Get().Servers;
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].Addr, e2e::kServerName);
  EXPECT_EQ(servers[0].Name, e2e::kServerTitle);
  EXPECT_EQ(common::remoteConfig.Get().AppVersion.Version, e2e::kWorldAppVersion);
}

TEST_F(WorldConfigTest, OfferedVersionIsNewer) {
  const std::string bytes = e2e::WorldConfigDocument("10.45.0.2", "1.1.0").dump();
  auto doc = uiwire::ReadConfigDocument(bytes, true);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(uiwire::IsOlderVersion(e2e::kWorldAppVersion, doc->appVersion.version), true);
  // The lowest supported stays the window's own: the offer is not forced.
  EXPECT_EQ(uiwire::IsOlderVersion(e2e::kWorldAppVersion, doc->appVersion.minSupported), false);
}

}  // namespace
}  // namespace policytest
