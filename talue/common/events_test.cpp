// Who the service's messages reach: the socket on the event (or tray) port
// must be root's or held by a process with the UI users' group.
#include "talue/common/events.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/utils/logger/testing/log_capture.h"
#include "talue/common/replies.h"
#include "tools/testpeers/foreignudp.h"

namespace {

TEST(Events, OnlyRootOrTheUiGroupReceivesThem) {
  ::setenv("CORVANTA_UI_GROUP", "users", 1);  // gid 100
  struct Case {
    const char* name;
    std::vector<gid_t> groups;
    bool receives;
  };
  const Case cases[] = {
      {"nobody", {}, false},
      {"nobody with another group", {50}, false},
      {"nobody with the UI group", {100}, true},
      {"nobody with the UI group among others", {50, 100}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testpeers::ForeignUdp ui(65534, 65534, c.groups);
    ASSERT_NE(ui.Port(), 0);
    ::setenv("CORVANTA_EVENT_PORT", std::to_string(ui.Port()).c_str(), 1);
    ::setenv("CORVANTA_TRAY_PORT", std::to_string(ui.Port()).c_str(), 1);
    logger::testing::LogCapture log;
    tcommon::sendReply("ConfigUpdated", 200);
    tcommon::prepareJsonForTray(tcommon::EventObject("SessionConnected", "", "", 200));
    tcommon::replies::sendReply("AlwaysOnSuccess", 200, {});
    EXPECT_EQ(ui.Finish(), c.receives ? 3 : 0);
    // Refused once a minute at most: one line for the three messages.
    EXPECT_EQ(log.With("Messages to 127.0.0.1:" + std::to_string(ui.Port()) + " dropped").size(), c.receives ? 0u : 1u);
  }
  ::unsetenv("CORVANTA_UI_GROUP");
  ::unsetenv("CORVANTA_EVENT_PORT");
  ::unsetenv("CORVANTA_TRAY_PORT");
}

}  // namespace
