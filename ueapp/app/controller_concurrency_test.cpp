// The controller's operations from many tasks at once: registration starts
// and stops, IKE events for the current session, release requests and new
// sessions for the configured identity, while the clock runs the
// registration timers out. Every task must come to its end (no task waits
// for a session's strand while holding the controller's), every start that
// found its session idle initiates once, and the controller works as before
// afterwards. Built with -DCORVANTA_TSAN=ON the same test runs under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "nwu-vici/app/commander.h"
#include "ueapp/app/server.h"
#include "ueapp/app/testing/test_util.h"

namespace app {
namespace {

using testing::Eventually;

class UeControllerConcurrency : public testing::SessionFixture {};

TEST_F(UeControllerConcurrency, StartsEventsAndNewSessionsFromManyTasks) {
  config_->IkeServer = "203.0.113.10";
  config_->Supi = "user@corvanta.test";
  constexpr int kRounds = 40;
  constexpr int kPerKind = 2;

  // The clock runs fast; the IKE daemon's answers come in real time.
  const base::Duration commandTimeout = vici::CommandTimeout();
  vici::SetCommandTimeout(base::Hour * 24 * 365);
  testing::LogCapture logs;
  std::atomic<bool> stop{false};
  // The clock moves on whenever something waits on it: the start's pause and
  // the registration timers (which then end their registrations).
  std::thread ticker([&] {
    while (!stop.load()) {
      if (clock_->Pending() > 0) clock_->Advance(base::Second);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The service core's reader of the UE events.
  std::mutex evMu;
  std::vector<uint32_t> codes;
  std::thread reader([&] {
    while (!stop.load()) {
      if (auto ev = NextEvent(std::chrono::milliseconds(20))) {
        std::lock_guard l(evMu);
        codes.push_back(ev->Code);
      }
    }
  });
  // A deadlock fails the test instead of hanging it.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (!finished.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!finished.load()) {
      std::fprintf(stderr, "controller tasks did not finish: a task waits for a lock forever\n");
      std::abort();
    }
  });

  std::mutex sessMu;
  std::vector<std::shared_ptr<UESess>> made;  // kept, so that no address is used twice
  std::atomic<int> populated{0};
  std::vector<std::thread> tasks;
  for (int k = 0; k < kPerKind; ++k) {
    tasks.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) srv_->StartRegisterSessionWithIKE();
    });
    tasks.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The two new-session tasks take turns, so that each sees its own
        // session; the other tasks run on meanwhile.
        std::lock_guard l(sessMu);
        srv_->PopulateNaiUE();
        ++populated;
        made.push_back(srv_->GetDefUeSess());
      }
    });
    tasks.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        (void)srv_->HandleIkeUpDownEvent({"taledge", i % 2 ? "UP" : "DOWN", 7, "edge"});
        (void)srv_->HandleChildUpDownEvent({"taledge", "taledge", "DOWN", "DELETED", 9, 7});
      }
    });
    tasks.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        srv_->SendPDURelReq();
        srv_->StopRegisterSessionWithIKE();
      }
    });
  }
  for (auto& t : tasks) t.join();
  finished = true;
  watchdog.join();

  {
    // Every call made a session of its own.
    std::set<UESess*> distinct;
    for (const auto& s : made) distinct.insert(s.get());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(populated.load()));
  }
  // Each start found its session idle and initiated once, or found it busy
  // and did nothing, or found it idle and saw it end during the pause before
  // the initiation (the clock runs fast: the registration timer can run out
  // while the start's rest waits for its turn on the strand, and another start
  // may even have begun the next registration by then).
  const std::size_t initiated = logs.With("UE_LOG: Initiating IKE[taledge] Connection to [203.0.113.10]").size();
  const std::size_t busy = logs.With("UE Registering Failed..Expecting UEState[IDLE]").size();
  const std::size_t ended =
      logs.With("UE_LOG: IKE[taledge] not initiated: the session went from [REGISTERING] to [").size();
  // How many of them initiate depends on how fast the clock runs against the
  // tasks (under ThreadSanitizer every registration may time out before its
  // rest runs); that a start initiates is shown afterwards, on a still clock.
  EXPECT_EQ(initiated + busy + ended, static_cast<std::size_t>(kRounds * kPerKind));
  EXPECT_EQ(daemon_->Requests("initiate").size(), initiated);
  // The sessions end; their timers and receivers with them.
  sess_->Cleanup();
  for (auto& s : made) s->Cleanup();
  sess_ = srv_->GetDefUeSess();
  ASSERT_NE(sess_, nullptr);
  sess_->Cleanup();
  stop = true;
  ticker.join();
  reader.join();
  // Only the ends a registration without a 5G-Start can have: the timer
  // before any start (416), or after an IKE SA went down (417).
  for (uint32_t c : codes) {
    EXPECT_TRUE(c == UeEventCodeEap5GStartNotReceived || c == UeEventCodeAssignVIPFailed) << c;
  }

  vici::SetCommandTimeout(commandTimeout);

  // Afterwards the controller works as before: a new session, one start,
  // one initiation.
  logs.Clear();
  const std::size_t before = daemon_->Requests("initiate").size();
  srv_->PopulateNaiUE();
  sess_ = srv_->GetDefUeSess();
  const std::size_t pending = clock_->Pending();
  std::thread start([&] { srv_->StartRegisterSessionWithIKE(); });
  // The pause follows the stop of older SAs at once.
  const bool paused = logs.WaitFor("Exiting: StopRegisterSessionWithIKE") && clock_->WaitForPending(pending + 2);
  clock_->Advance(base::Second);
  start.join();
  ASSERT_TRUE(paused);
  EXPECT_EQ(sess_->GetState(), REGISTERING);
  EXPECT_EQ(daemon_->Requests("initiate").size(), before + 1);
  EXPECT_EQ(logs.With("UE_LOG: Initiating IKE[taledge] Connection to [203.0.113.10]").size(), 1u);
}

}  // namespace
}  // namespace app
