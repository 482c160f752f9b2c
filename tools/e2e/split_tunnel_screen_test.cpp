// The split-tunnel screen against the real service: what the screen shows is
// what talue holds, and while a session stands an entry added on the screen
// is a route through the data adapter, gone again once its bin is pressed.
// The screen runs in a process of its own (ui_split_probe) in the ue
// namespace, offscreen on its manual clock, with the window's folders.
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

// Runs the probe in the ue namespace as the signed-in user's window runs; its JSON line.
base::Json RunSplit(Harness& h, const std::string& mode, const std::string& entry) {
  const std::string tmp = h.Root() + "/ui-tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);
  fs::permissions(tmp, fs::perms::owner_all, ec);
  auto cmd =
      h.PrepareWindow({.signedIn = true}, {"TMPDIR=" + tmp, "QT_QPA_PLATFORM=offscreen", UI_SPLIT_PROBE, mode, entry});
  EXPECT_TRUE(cmd) << cmd.error().Text();
  if (!cmd) return base::Json::object();
  auto r = platform::Run(cmd->front(), std::vector<std::string>(cmd->begin() + 1, cmd->end()), {.timeout = 120s});
  EXPECT_TRUE(r);
  if (!r) return base::Json::object();
  const std::string line = ProbeAnswerLine(r->out);
  auto j = base::ParseJson(line);
  EXPECT_TRUE(j && j->is_object() && !j->contains("failed"))
      << "exit " << r->exit_code << "\nout: " << r->out << "\nerr: " << r->err;
  return j && j->is_object() ? *j : base::Json::object();
}

// The ue side's IPv4 routes of `prefix` ("" when none).
std::string RouteOf(Harness& h, const std::string& prefix) {
  std::string all = h.Ip({"-4", "route"});
  std::string out;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    if (line.rfind(prefix + " ", 0) == 0) out += line + "\n";
    at = end + 1;
  }
  return out;
}

TEST(SplitTunnelScreenAgainstTalue, AnEntryAddedWhileConnectedIsARouteUntilItsBinIsPressed) {
  REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
  auto made = Harness::Start({.eventTap = true});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  ASSERT_TRUE(h.ConnectAsUser()) << h.Diagnostics();
  const base::Json none = base::Json::array();
  const base::Json one = base::Json::array({"10.1.2.0/24"});

  // Submitted with Enter: the field is cleared and the list read back shows it.
  base::Json got = RunSplit(h, "add", "10.1.2.0/24");
  EXPECT_EQ(got.value("opened", base::Json()), none) << got.dump();
  EXPECT_EQ(got.value("field", "?"), "") << got.dump();
  EXPECT_EQ(got.value("toast", "?"), "") << got.dump();
  EXPECT_EQ(got.value("list", base::Json()), one) << got.dump() << h.Diagnostics();
  EXPECT_NE(RouteOf(h, "10.1.2.0/24").find("dev talvo2"), std::string::npos) << h.RouteDump();

  // A second window opens on the service's list; the bin empties it, and the
  // service's empty list (null on the wire) shows as no rows.
  got = RunSplit(h, "delete", "10.1.2.0/24");
  EXPECT_EQ(got.value("opened", base::Json()), one) << got.dump();
  EXPECT_EQ(got.value("field", "?"), "") << got.dump();
  EXPECT_EQ(got.value("list", base::Json()), none) << got.dump() << h.Diagnostics();
  EXPECT_EQ(RouteOf(h, "10.1.2.0/24"), "") << h.RouteDump();

  // An entry the service's lists refuse (the whole address space): the
  // toast, the text kept for correction, nothing listed.
  got = RunSplit(h, "add", "0.0.0.0/0");
  EXPECT_EQ(got.value("toast", ""), "Unable to add the item") << got.dump();
  EXPECT_EQ(got.value("field", ""), "0.0.0.0/0") << got.dump();
  EXPECT_EQ(got.value("list", base::Json()), none) << got.dump();
  EXPECT_TRUE(h.Ui().Seen("SplitTunnelAddFailed", 0)) << h.Ui().EventText(0);
}

}  // namespace
}  // namespace e2e
