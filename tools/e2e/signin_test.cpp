// The world's subscriber API as the window reaches it: the UI's sign-in
// client (ui_signin_probe) runs in the ue namespace with the window's
// deployment settings, so its requests go to api.corvanta.cloud through the
// ue side's hosts file and are checked against the world's CA (the settings'
// extra CA file). The subscriber the API hands out is the simulator's; the
// certificate step and the connect that follow use it.
#include <gtest/gtest.h>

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

// Runs the probe in the ue namespace as the window would run; its JSON line.
base::Json SignIn(Harness& h, const std::vector<std::string>& args) {
  std::vector<std::string> program = {UI_SIGNIN_PROBE};
  program.insert(program.end(), args.begin(), args.end());
  auto cmd = h.PrepareWindow({}, program);
  EXPECT_TRUE(cmd) << cmd.error().Text();
  if (!cmd) return base::Json::object();
  auto r = platform::Run(cmd->front(), std::vector<std::string>(cmd->begin() + 1, cmd->end()), {.timeout = 60s});
  EXPECT_TRUE(r);
  if (!r) return base::Json::object();
  const std::string line = ProbeAnswerLine(r->out);
  auto j = base::ParseJson(line);
  EXPECT_TRUE(j && j->is_object()) << "exit " << r->exit_code << "\nout: " << r->out << "\nerr: " << r->err;
  return j && j->is_object() ? *j : base::Json::object();
}

// The raw paths the API saw, one a line, for failure messages.
std::string Paths(Harness& h) {
  std::string out;
  for (const auto& s : h.Api().Requests()) out += s.method + " " + s.rawPath + "\n";
  return out;
}

// A code sign-in in the workspace whose name is not ASCII: the answers come
// under the cloud's name with the world's CA, the supi stored is the
// simulator's subscriber, and the service enrols that subscriber's
// certificate and connects with it.
TEST(EndToEndSignIn, CodeSignInGivesTheSimulatorsSubscriberWhoEnrolsAndConnects) {
  REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
  auto made = Harness::Start({.scenario = "register-eaptls", .sharedCert = false});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  const std::string supi = h.Subscriber();
  ASSERT_EQ(supi, kUserName) << "the default scenario's subscriber";

  const std::string user = h.Sim().GetScenario().subscriber.user;
  base::Json got = SignIn(h, {"code", kUtf8Workspace, user, kSignInCode});
  EXPECT_EQ(got, (base::Json{{"ssotype", 6}, {"user", 2}, {"sent", 2}, {"verified", 3},
                             {"supi", supi}, {"username", h.SignInUser(kUtf8Workspace)}}))
      << Paths(h);
  // Each value came as one segment, percent-encoded from its UTF-8 bytes.
  auto seen = h.Api().Requests();
  ASSERT_EQ(seen.size(), 4u) << Paths(h);
  EXPECT_EQ(seen[0].rawPath, "/tenant/sso_status/Zo%C3%AB/v3");
  EXPECT_EQ(seen[1].segments.back(), h.SignInUser(kUtf8Workspace));
  EXPECT_EQ(seen[1].segments.size(), 5u);
  EXPECT_EQ(seen[3].segments.back(), kSignInCode);

  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
  std::size_t mark = h.Ui().Mark();
  ASSERT_TRUE(h.Ui().Send("EnableUserCerts", {{"enable", true}}));
  ASSERT_TRUE(h.Ui().Send("GetUserCertificate", {{"supi", got.value("supi", "")}, {"transId", "signin-1"}}));
  ASSERT_TRUE(h.Ui().WaitEvent("GetUserCertificateSuccess", 200, mark, 60s))
      << h.Ui().EventText(mark) << h.Diagnostics();
  std::vector<fs::path> pems;
  for (const auto& e : fs::recursive_directory_iterator(h.DataDir() + "/certs"))
    if (e.path().filename() == "client.pem") pems.push_back(e.path());
  ASSERT_EQ(pems.size(), 1u);
  auto subject = platform::Run("openssl", {"x509", "-noout", "-subject", "-in", pems.front().string()});
  ASSERT_TRUE(subject);
  EXPECT_NE(subject->out.find("CN = " + supi), std::string::npos) << subject->out;

  mark = h.Ui().Mark();
  ASSERT_TRUE(h.Ui().Send("Connect"));
  auto connected = h.Ui().WaitEvent("SessionConnected", 200, mark, 120s);
  ASSERT_TRUE(connected) << h.Ui().EventText(mark) << h.Diagnostics();
  EXPECT_TRUE(h.Sim().Record().Failed().empty()) << h.Sim().Record().Summary();
}

// The subscriber follows the scenario's user and realm; a browser sign-in
// ends when its redirect address was fetched: the first poll answers 3. A
// second sign-in in the same world starts afresh. A wrong code is refused.
TEST(EndToEndSignIn, BrowserAndCodeSignInFollowTheScenariosSubscriber) {
  auto made = Harness::Start({.scenario = "register-eaptls user:zed realm:edge.test"});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  ASSERT_EQ(h.Subscriber(), "zed@edge.test");

  for (int round = 1; round <= 2; ++round) {
    base::Json got = SignIn(h, {"browser", kBrowserWorkspace, "zed"});
    EXPECT_EQ(got, (base::Json{{"ssotype", 9}, {"activation", 3}, {"supi", "zed@edge.test"},
                               {"username", "zed@edge-sso.corvanta.cloud"}}))
        << "round " << round << "\n"
        << Paths(h);
  }
  EXPECT_EQ(h.Api().Polls("edge-trans-3"), 1) << Paths(h);

  base::Json got = SignIn(h, {"code", kCodeWorkspace, "zed", kSignInCode});
  EXPECT_EQ(got.value("supi", ""), "zed@edge.test") << got.dump();
  EXPECT_EQ(got.value("username", ""), "zed@edge.corvanta.cloud") << got.dump();

  got = SignIn(h, {"code", kCodeWorkspace, "zed", "000000"});
  EXPECT_EQ(got.value("failed", ""), "verified") << got.dump();
  EXPECT_EQ(got.value("kind", ""), "refused") << got.dump();
}

// The world's server master list as the window's server list reads it from
// "/system/taledgeinfo": one visible production server with its flag and a
// place on the map, whose picture is drawn into the window's own folder.
TEST(EndToEndSignIn, TheWorldsServerListIsOfferedWithItsMapPicture) {
  auto made = Harness::Start({});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;

  base::Json got = SignIn(h, {"servers"});
  ASSERT_TRUE(got.contains("master")) << got.dump();
  ASSERT_EQ(got["master"].size(), 1u) << got.dump();
  const base::Json& e = got["master"][0];
  EXPECT_EQ(e.value("name", ""), kServerTitle);
  EXPECT_EQ(e.value("addr", ""), kServerName);
  EXPECT_EQ(e.value("test", -1), 0);
  EXPECT_EQ(e.value("ic", ""), kServerFlag);
  EXPECT_EQ(e.value("x", -1.0), kServerX);
  EXPECT_EQ(e.value("y", -1.0), kServerY);
  EXPECT_EQ(e.value("picture", ""), "x0.262y0.111.png");
  EXPECT_EQ(got["visible"], base::Json::array({kServerTitle})) << got.dump();
  const std::string picture = h.UiDir() + "/cache/map/v2/x0.262y0.111.png";
  EXPECT_EQ(got["pictures"], base::Json::array({picture})) << got.dump();
  EXPECT_GT(fs::file_size(picture), 1000u);
  EXPECT_NE(Paths(h).find("GET /system/taledgeinfo\n"), std::string::npos) << Paths(h);
}

}  // namespace
}  // namespace e2e
