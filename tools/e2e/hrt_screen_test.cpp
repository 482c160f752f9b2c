// The "Enable HRT" row against the real service: without a TPM the service's
// refusal comes back as its toast with the switch and "hrt" put back; with
// swtpm as the service's TPM, switching on and then off are each answered
// "Success" and close the screen with the sign-out. The row runs in a process
// of its own (ui_hrt_probe) in the ue namespace, offscreen on its manual
// clock, with the window's folders.
#include <gtest/gtest.h>

#include <csignal>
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

// The software TPM's command port inside the ue namespace (its own loopback).
constexpr int kSwtpmPort = 2321;

base::Json RunHrt(Harness& h, const std::string& mode) {
  const std::string tmp = h.Root() + "/ui-tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);
  fs::permissions(tmp, fs::perms::owner_all, ec);
  auto cmd = h.PrepareWindow({.signedIn = true}, {"TMPDIR=" + tmp, "QT_QPA_PLATFORM=offscreen", UI_HRT_PROBE, mode});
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

bool HaveSwtpm() { return fs::exists("/usr/bin/swtpm"); }

class HrtAgainstTalue : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl"); }
};

TEST_F(HrtAgainstTalue, WithoutATpmTheRefusalShowsAndTheSwitchGoesBackOff) {
  auto made = Harness::Start({.eventTap = true});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  const std::size_t mark = h.Ui().Mark();

  base::Json got = RunHrt(h, "on");
  EXPECT_EQ(got.value("toast", ""), "Trusted Platform Module is not supported on this system") << got.dump();
  EXPECT_EQ(got.value("closed", true), false) << got.dump();
  EXPECT_EQ(got.value("switch", true), false) << got.dump();
  EXPECT_EQ(got.value("hrt", true), false) << got.dump();
  EXPECT_TRUE(h.Ui().Seen("TPMNotSupported", mark)) << h.Ui().EventText(mark);
}

TEST_F(HrtAgainstTalue, WithASoftwareTpmOnAndOffEachSucceedAndSignOut) {
  REQUIRE_PEER(HaveSwtpm(), "swtpm");
  auto made = Harness::Start(
      {.env = {{"CORVANTA_TPM_TCTI", "swtpm:host=127.0.0.1,port=" + std::to_string(kSwtpmPort)}}, .eventTap = true});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  // The TPM lives in the ue namespace beside the service; the harness ends
  // it with everything else that runs there.
  const std::string state = h.Root() + "/swtpm";
  fs::create_directories(state);
  auto tpm = platform::Process::Start(
      "/usr/sbin/ip",
      {"netns", "exec", h.UeNs(), "/usr/bin/swtpm", "socket", "--tpm2", "--server",
       "type=tcp,port=" + std::to_string(kSwtpmPort) + ",bindaddr=127.0.0.1", "--ctrl",
       "type=tcp,port=" + std::to_string(kSwtpmPort + 1) + ",bindaddr=127.0.0.1", "--tpmstate", "dir=" + state,
       "--flags", "not-need-init,startup-clear"},
      {}, [](std::string_view) {}, [](std::string_view) {});
  ASSERT_TRUE(tpm) << tpm.error().Text();
  // Ended here, before the process object waits for its end.
  struct Stop {
    std::unique_ptr<platform::Process>& p;
    ~Stop() {
      base::IgnoreError(p->Signal(SIGTERM), "swtpm may have ended already");
      p.reset();
    }
  } stop{*tpm};
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = platform::Run("/usr/sbin/ip", {"netns", "exec", h.UeNs(), "ss", "-ltn"});
        return r && r->out.find("127.0.0.1:" + std::to_string(kSwtpmPort) + " ") != std::string::npos;
      },
      5s));
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();

  for (const char* mode : {"on", "off"}) {
    const std::size_t mark = h.Ui().Mark();
    base::Json got = RunHrt(h, mode);
    const bool on = std::string(mode) == "on";
    EXPECT_EQ(got.value("toast", ""), on ? "HRT is Enabled" : "HRT is Disabled") << mode << got.dump();
    EXPECT_EQ(got.value("closed", false), true) << mode << got.dump() << h.Ui().EventText(mark);
    EXPECT_EQ(got.value("result", base::Json()), (base::Json{{"logout", true}, {"isServiceReset", false}}))
        << mode << got.dump();
    EXPECT_EQ(got.value("hrt", !on), on) << mode << got.dump();
    EXPECT_TRUE(h.Ui().Seen("Success", mark)) << mode << h.Ui().EventText(mark) << h.Log();
  }
}

}  // namespace
}  // namespace e2e
