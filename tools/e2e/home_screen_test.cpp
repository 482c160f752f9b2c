// The home screen against the real service: what talue itself decides about
// a Connect reaches the screen as a person sees it. The screen runs in a
// process of its own (ui_home_probe) in the ue namespace, offscreen on its
// manual clock, with the window's folders; talue runs on its own scaled
// clock. The harness's client taps every event on its way to the screen, so
// a test sees what the service sent, or that it sent nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/json.h"
#include "platform/process.h"
#include "tools/e2e/harness.h"
#include "tools/charon/charon_peer.h"
#include "tools/testpeers/require.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const char* const kRequestTimeout = "Request Timeout. Please check your internet connection and try again.";
const char* const kServiceFailure = "Service Failure. Please restart the app and try again.";

// Runs the probe in the ue namespace as the signed-in user's window runs; its JSON line.
base::Json RunHome(Harness& h, const std::string& mode, const std::string& arg = "") {
  const std::string tmp = h.Root() + "/ui-tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);
  fs::permissions(tmp, fs::perms::owner_all, ec);
  auto cmd = h.PrepareWindow({.signedIn = true}, {"TMPDIR=" + tmp, "QT_QPA_PLATFORM=offscreen", UI_HOME_PROBE, mode, arg});
  EXPECT_TRUE(cmd) << cmd.error().Text();
  if (!cmd) return base::Json::object();
  auto r = platform::Run(cmd->front(), std::vector<std::string>(cmd->begin() + 1, cmd->end()), {.timeout = 240s});
  EXPECT_TRUE(r);
  if (!r) return base::Json::object();
  const std::string line = ProbeAnswerLine(r->out);
  auto j = base::ParseJson(line);
  EXPECT_TRUE(j && j->is_object() && !j->contains("failed"))
      << "exit " << r->exit_code << "\nout: " << r->out << "\nerr: " << r->err;
  return j && j->is_object() ? *j : base::Json::object();
}

class HomeScreenAgainstTalue : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl"); }
};

// The service holds a session (a window reopened over it): it answers neither
// the screen's Config nor a Connect, so the Connect ends only at the screen's
// 60-s time-out, stepped on its clock, with the time-out's snack bar.
TEST_F(HomeScreenAgainstTalue, ConnectWhileTheServiceHoldsASessionEndsAtTheTimeOut) {
  auto made = Harness::Start({.eventTap = true});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  ASSERT_TRUE(h.ConnectAsUser()) << h.Diagnostics();
  const std::size_t mark = h.Ui().Mark();

  base::Json got = RunHome(h, "held");
  EXPECT_EQ(got.value("ready", false), true) << got.dump();
  EXPECT_EQ(got.value("stateAfterStatus", ""), "Connected") << got.dump();
  EXPECT_EQ(got.value("snackBefore", "?"), "") << got.dump();
  EXPECT_EQ(got.value("ueStateBefore", ""), "SessionConnected") << got.dump();
  EXPECT_EQ(got.value("snack", ""), kRequestTimeout) << got.dump();
  EXPECT_EQ(got.value("ueState", ""), "SessionDisconnected") << got.dump();

  // The service took both requests (the Connect after the Config) and sent
  // no event for either; the session is still up.
  const std::string log = h.Log();
  const auto config = log.find("Vpn in Connected State,Do not update config");
  ASSERT_NE(config, std::string::npos) << h.Diagnostics();
  EXPECT_NE(log.find("Connect Called", config), std::string::npos) << h.Diagnostics();
  for (const char* id : {"ConfigUpdated", "ConfigUpdateFailed", "SessionConnected", "SessionConnectFailed", "Busy"})
    EXPECT_FALSE(h.Ui().Seen(id, mark)) << id << "\n" << h.Ui().EventText(mark);
  EXPECT_TRUE(h.Ui().Relayed() > 0);
  auto st = h.Status();
  ASSERT_TRUE(st) << h.Diagnostics();
  EXPECT_EQ(st->value("State", ""), "SessionConnected");
}

// Right after the service's start its IKE daemon is not running yet (the
// service restarts it first): a press on START gets 412 and the service's
// failure text in the snack bar.
TEST_F(HomeScreenAgainstTalue, ConnectBeforeTheIkeDaemonRunsGets412) {
  // The service's own clock at its real pace: the daemon comes up about 40 s
  // after the start, far beyond the screen's few seconds.
  auto made = Harness::Start({.timeScale = 1, .eventTap = true});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  // The start-up screen's Init, as the window sends it before the home screen.
  const std::size_t mark = h.Ui().Mark();
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();

  base::Json got = RunHome(h, "early");
  EXPECT_EQ(got.value("ready", false), true) << got.dump();
  EXPECT_EQ(got.value("snack", ""), kServiceFailure) << got.dump();
  EXPECT_EQ(got.value("ueState", ""), "SessionDisconnected") << got.dump();
  EXPECT_EQ(got.value("button", ""), "Disconnecting") << got.dump();  // START after the 2-s settle
  EXPECT_EQ(got.value("line", ""), "Disconnecting") << got.dump();

  EXPECT_TRUE(h.Ui().WaitEvent("SessionConnectFailed", 412, mark, 5s)) << h.Ui().EventText(mark);
  EXPECT_FALSE(h.Ui().Seen("SessionConnected", mark)) << h.Ui().EventText(mark);
  EXPECT_NE(h.Log().find("Charon is not in Running State"), std::string::npos) << h.Diagnostics();
}

// The index of the first entry of the screen's trace at or after `from`
// that holds `part` (an entry ending in "|" must be the whole entry: no
// snack bar); -1 when none does.
int Find(const base::Json& trace, const std::string& part, int from = 0) {
  const bool whole = part.ends_with('|');
  for (int i = from; i < static_cast<int>(trace.size()); ++i) {
    const std::string e = trace[i].get<std::string>();
    if (whole ? e == part : e.find(part) != std::string::npos) return i;
  }
  return -1;
}

// The network releases the session the screen's start-up check connected
// (the service reports itself ready at a tick of the check): the screen
// shows the release's message and "Stopping", and the service's own
// reconnect brings "Connected" back through the statuses alone.
TEST_F(HomeScreenAgainstTalue, NetworkReleaseShowsTheMessageThenTheServicesReconnect) {
  auto made = Harness::Start({.scenario = "register-eaptls nw-release", .eventTap = true});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  const std::size_t mark = h.Ui().Mark();
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();

  base::Json got = RunHome(h, "watch", "150");
  const base::Json trace = got.value("trace", base::Json::array());
  EXPECT_TRUE(got.value("connectedByItself", false)) << got.dump(1);  // the start-up check's connect
  const int connected = Find(trace, "STOP|Connected|");
  const int released = Find(trace, "|Please check your internet and try again.", std::max(connected, 0));
  const int again = Find(trace, "STOP|Connected|", std::max(released, 0));
  EXPECT_GE(connected, 0) << got.dump(1);
  EXPECT_GT(released, connected) << got.dump(1);
  EXPECT_EQ(Find(trace, "Stopping|Disconnecting|Please check your internet", std::max(connected, 0)), released)
      << got.dump(1);
  EXPECT_GT(again, released) << got.dump(1) << h.Ui().EventText(mark);
  EXPECT_TRUE(h.Ui().Seen("DataSessionReleased", mark)) << h.Ui().EventText(mark);
  // The scenario releases every session it sets up: the events go on after the screen is done.
  EXPECT_GE(h.Ui().WaitCount("SessionConnected", 200, 2, mark, 1s), 2u) << h.Ui().EventText(mark);
  // The screen's periodic configuration fetch reached the cloud, naming the
  // workspace of the signed-in user (the service fetches there too, with a
  // body of its own).
  std::vector<std::string> screens;
  for (const auto& r : h.Cloud().Requests("/config/v2/windows"))
    if (r.body.starts_with(R"({"userid": )")) screens.push_back(r.body);
  EXPECT_GE(screens.size(), 2u);
  for (const std::string& body : screens) {
    EXPECT_TRUE(body.starts_with(R"({"userid": "edgeuser@edge.corvanta.cloud",)")) << body;
    EXPECT_TRUE(body.ends_with(R"(,"tenantname": "edge"})")) << body;
  }
}

// The network deregisters with cause 3: the service signs the user out and
// sends 414; the screen shows the credentials message and takes the short
// sign-out 5 s later.
TEST_F(HomeScreenAgainstTalue, NetworkDeregistrationCause3ShowsTheCredentialsMessageAndSignsOut) {
  auto made = Harness::Start({.scenario = "register-eaptls nw-dereg:3", .eventTap = true});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  const std::size_t mark = h.Ui().Mark();
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();

  base::Json got = RunHome(h, "watch", "40");
  const base::Json trace = got.value("trace", base::Json::array());
  EXPECT_TRUE(got.value("connectedByItself", false)) << got.dump(1);  // the start-up check's connect
  const int connected = Find(trace, "STOP|Connected|");
  EXPECT_GE(connected, 0) << got.dump(1);
  EXPECT_GT(Find(trace, "|Please check your credentials and try to login again", std::max(connected, 0)), connected)
      << got.dump(1);
  EXPECT_LT(Find(trace, "STOP|Connected|", connected + 1), 0) << got.dump(1);  // no reconnect
  EXPECT_TRUE(got.value("signingOut", false)) << got.dump(1);
  EXPECT_TRUE(h.Ui().Seen("DataSessionReleased", mark)) << h.Ui().EventText(mark);
}

// The network refuses the registration the screen's start-up check asks for (a
// Registration Reject with cause 7, an Authentication Reject): the service
// fails the Connect with its code and the screen shows that code's message
// in the snack bar, with the button back at START; no session comes up.
struct RejectRow {
  const char* scenario;
  int code;
};

class HomeScreenReject : public HomeScreenAgainstTalue, public ::testing::WithParamInterface<RejectRow> {};

TEST_P(HomeScreenReject, ShowsTheCodesMessageAndNoSession) {
  auto made = Harness::Start({.scenario = GetParam().scenario, .eventTap = true});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  const std::size_t mark = h.Ui().Mark();
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();

  base::Json got = RunHome(h, "watch", "30");
  const base::Json trace = got.value("trace", base::Json::array());
  EXPECT_TRUE(got.value("connectedByItself", false)) << got.dump(1);  // the start-up check's connect
  EXPECT_TRUE(h.Ui().Seen("SessionConnectFailed", mark)) << h.Ui().EventText(mark);
  EXPECT_TRUE(h.Ui().WaitEvent("SessionConnectFailed", GetParam().code, mark, 5s)) << h.Ui().EventText(mark);
  // The first snack bar after the press is the code's message, shown with
  // the button stopping; START follows once the stop has settled.
  const int message = Find(trace, "|Please try again.");
  EXPECT_GE(message, 0) << got.dump(1);
  EXPECT_EQ(Find(trace, "Stopping|Disconnecting|Please try again."), message) << got.dump(1);
  EXPECT_GT(Find(trace, "START|Not Connected", std::max(message, 0)), message) << got.dump(1);
  EXPECT_LT(Find(trace, "|Connected|"), 0) << got.dump(1);  // never connected
  EXPECT_FALSE(h.Ui().Seen("SessionConnected", mark)) << h.Ui().EventText(mark);
}

INSTANTIATE_TEST_SUITE_P(HomeScreenAgainstTalue, HomeScreenReject,
                         ::testing::Values(RejectRow{"register-eaptls reg-reject:7", 401},
                                           RejectRow{"register-eaptls auth-reject", 402}),
                         [](const auto& info) { return info.index == 0 ? "RegistrationReject" : "AuthenticationReject"; });

}  // namespace
}  // namespace e2e
