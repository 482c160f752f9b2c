#include "ueapp/common/testtimers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "common/base/eventually.h"
#include "common/base/task.h"
#include "common/base/timetext.h"

namespace common {
namespace {

// A test's nine operations, so one table runs the same cases for each test.
struct Ops {
  const char* name;
  std::function<TestTimer(SpeedLatTestConfig&)> getTimer;
  std::function<void(SpeedLatTestConfig&, TestTimer)> setTimer;
  std::function<void(SpeedLatTestConfig&)> stopTimer;
  std::function<void(SpeedLatTestConfig&, const TestTimer&)> stopOwnTimer;
  std::function<StopSignal(SpeedLatTestConfig&)> getStop;
  std::function<StopSignal(SpeedLatTestConfig&)> makeStop;
  std::function<void(SpeedLatTestConfig&)> closeStop;
  std::function<void(SpeedLatTestConfig&, const StopSignal&)> closeOwnStop;
  std::function<void(SpeedLatTestConfig&)> stopTest;
};

std::vector<Ops> AllTests() {
  using C = SpeedLatTestConfig;
  return {
      {"speed", &C::GetSpeedTestTimer, &C::SetSpeedTestTimer, &C::StopSpeedTestTimer, &C::StopOwnSpeedTestTimer,
       &C::GetSpeedTestStopCh, &C::MakeSpeedTestStopCh, &C::CloseSpeedTestStopCh, &C::CloseOwnSpeedTestStopCh,
       &C::StopSpeedTest},
      {"geo latency", &C::GetGeoLatTimer, &C::SetGeoLatTimer, &C::StopGeoLatTimer, &C::StopOwnGeoLatTimer,
       &C::GetGeoLatStopCh, &C::MakeGeoLatStopCh, &C::CloseGeoLatStopCh, &C::CloseOwnGeoLatStopCh, &C::StopGeoLatTest},
      {"app latency", &C::GetAppLatTimer, &C::SetAppLatTimer, &C::StopAppLatTimer, &C::StopOwnAppLatTimer,
       &C::GetAppLatStopCh, &C::MakeAppLatStopCh, &C::CloseAppLatStopCh, &C::CloseOwnAppLatStopCh, &C::StopAppLatTest},
  };
}

class TestTimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<base::ManualClock>();
    base::SetClock(clock_);
  }
  void TearDown() override { base::SetClock(nullptr); }
  // Starts a waiter on what the record holds now; `woken` gets the outcome.
  std::thread Waiter(const TestTimer& t, const StopSignal& s, std::atomic<int>& woken) {
    return std::thread([t, s, &woken] { woken = WaitTimerOrStop(t, s) == Woken::Timer ? 1 : 2; });
  }
  // Until `n` waiters wait on `ch`: a check that a waiter stays asleep comes
  // after it has gone to sleep.
  template <typename T>
  static bool Asleep(const base::Chan<T>& ch, std::size_t n = 1) {
    return base::Eventually([&] { return ch.WaitingReceivers() == n; });
  }
  std::shared_ptr<base::ManualClock> clock_;
};

TEST(SpeedLatTestConfigJson, NewRecordWritesEveryKeyWithZeroValuesAndNoRuntimeState) {
  SpeedLatTestConfig c;
  c.MakeGeoLatStopCh();
  c.SetSpeedTestTimer(base::Timer::New(base::Hour));
  EXPECT_EQ(
      base::Json(c).dump(),
      R"({"geo_lat_test_interval":0,"app_lat_test_interval":0,"speed_test_interval":0,)"
      R"("allow_geo_lat_test":false,"allow_app_lat_test":false,"allow_speed_test":false,)"
      R"("app_lat_last_trigger":"","app_lat_next_trigger":"","geo_lat_last_trigger":"","geo_lat_next_trigger":""})");
  c.StopSpeedTestTimer();
}

TEST(SpeedLatTestConfigJson, RoundTripKeepsTriggerTextsAndSettings) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  SpeedLatTestConfig c;
  c.AllowGeoLatencyTest = true;
  c.GeoLatencyTestInterval = 43200;
  c.AppLatLastTriggerTime = base::FormatLocalTime(base::TimePoint(std::chrono::seconds(1767225600)), base::kTriggerTimeLayout);
  c.GeoLatNextTriggerTime = "Thu 2026-07-02 13:00:00 CEST";
  EXPECT_EQ(c.AppLatLastTriggerTime, "Thu 2026-01-01 01:00:00 CET");
  auto back = base::Json::parse(base::Json(c).dump()).get<SpeedLatTestConfig>();
  EXPECT_EQ(base::Json(back).dump(), base::Json(c).dump());
  EXPECT_EQ(back.GeoLatNextTriggerTime, "Thu 2026-07-02 13:00:00 CEST");
  auto t = base::ParseLocalTime(back.AppLatLastTriggerTime, base::kTriggerTimeLayout);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, base::TimePoint(std::chrono::seconds(1767225600)));
  EXPECT_THROW((void)base::Json::parse(R"({"allow_speed_test":"yes"})").get<SpeedLatTestConfig>(), std::exception);
  unsetenv("TZ");
  tzset();
}

TEST_F(TestTimersTest, StopSignalsAndTimersOfEveryTest) {
  for (const auto& op : AllTests()) {
    SCOPED_TRACE(op.name);
    SpeedLatTestConfig c;
    // Raising wakes every waiter, and a wait begun afterwards completes at once.
    op.makeStop(c);
    auto sig = op.getStop(c);
    ASSERT_TRUE(sig);
    std::atomic<int> w1{0}, w2{0};
    auto t1 = Waiter(nullptr, sig, w1), t2 = Waiter(nullptr, sig, w2);
    EXPECT_TRUE(Asleep(*sig, 2)) << "the waiters did not wait for the signal";
    EXPECT_EQ(w1 + w2, 0);
    op.closeStop(c);
    t1.join();
    t2.join();
    EXPECT_EQ(w1, 2);
    EXPECT_EQ(w2, 2);
    EXPECT_FALSE(op.getStop(c));
    EXPECT_EQ(WaitTimerOrStop(nullptr, sig), Woken::Stop);
    op.closeStop(c);  // nothing stored: nothing happens
    op.stopTest(c);

    // A second make replaces the first; raising the second leaves a waiter of
    // the first asleep.
    op.makeStop(c);
    auto first = op.getStop(c);
    op.makeStop(c);
    EXPECT_NE(op.getStop(c), first);
    std::atomic<int> w3{0};
    auto t3 = Waiter(nullptr, first, w3);
    EXPECT_TRUE(Asleep(*first));
    op.stopTest(c);
    EXPECT_FALSE(first->Closed());
    EXPECT_EQ(first->WaitingReceivers(), 1u);
    EXPECT_EQ(w3, 0);
    first->Close();  // let the waiter go
    t3.join();
    EXPECT_EQ(w3, 2);

    // A timer with an absent stop signal: only the timer wakes the wait.
    op.setTimer(c, base::Timer::New(base::Minute));
    std::atomic<int> w4{0};
    auto t4 = Waiter(op.getTimer(c), op.getStop(c), w4);
    EXPECT_TRUE(Asleep(op.getTimer(c)->C()));
    clock_->Advance(base::Second * 59);
    EXPECT_EQ(clock_->Pending(), 1u);  // the timer is not due yet
    EXPECT_EQ(op.getTimer(c)->C().WaitingReceivers(), 1u);
    EXPECT_EQ(w4, 0);
    clock_->Advance(base::Second);
    t4.join();
    EXPECT_EQ(w4, 1);

    // A stopped timer never wakes its loop; stopping twice or unarmed does nothing.
    op.setTimer(c, base::Timer::New(base::Minute));
    op.makeStop(c);
    std::atomic<int> w5{0};
    const StopSignal stop5 = op.getStop(c);
    auto t5 = Waiter(op.getTimer(c), stop5, w5);
    EXPECT_TRUE(Asleep(*stop5));
    op.stopTimer(c);
    EXPECT_FALSE(op.getTimer(c));
    op.stopTimer(c);
    EXPECT_EQ(clock_->Pending(), 0u);  // nothing left to fire
    clock_->Advance(base::Hour);
    EXPECT_EQ(stop5->WaitingReceivers(), 1u);
    EXPECT_EQ(w5, 0);
    op.stopTest(c);
    t5.join();
    EXPECT_EQ(w5, 2);

    // A second set replaces the first, which keeps running unseen.
    auto a = base::Timer::New(base::Minute);
    op.setTimer(c, a);
    op.setTimer(c, base::Timer::New(base::Hour));
    EXPECT_NE(op.getTimer(c), a);
    clock_->Advance(base::Minute);
    EXPECT_TRUE(a->C().TryRecv());
    op.stopTimer(c);
  }
}

// A loop that ends lets go of its own timer and stop signal only: what a later
// loop stored meanwhile keeps running and can still be raised.
TEST_F(TestTimersTest, LoopsLetGoOfTheirOwnTimerAndStopSignalOnly) {
  for (const auto& op : AllTests()) {
    SCOPED_TRACE(op.name);
    SpeedLatTestConfig c;
    // Make returns the signal it stored.
    const StopSignal mine = op.makeStop(c);
    ASSERT_TRUE(mine);
    EXPECT_EQ(op.getStop(c), mine);
    auto myTimer = base::Timer::New(base::Minute);
    op.setTimer(c, myTimer);

    // Still stored: stopped and cleared; raised and cleared.
    op.stopOwnTimer(c, myTimer);
    EXPECT_FALSE(op.getTimer(c));
    op.closeOwnStop(c, mine);
    EXPECT_FALSE(op.getStop(c));
    EXPECT_EQ(WaitTimerOrStop(nullptr, mine), Woken::Stop);
    clock_->Advance(base::Hour);
    EXPECT_FALSE(myTimer->C().TryRecv());

    // A later loop stored its own: the earlier one's timer is stopped, the
    // later one's still fires; the later one's signal is not raised.
    auto earlier = base::Timer::New(base::Minute);
    op.setTimer(c, earlier);
    const StopSignal earlierStop = op.makeStop(c);
    auto later = base::Timer::New(base::Minute);
    op.setTimer(c, later);
    const StopSignal laterStop = op.makeStop(c);
    op.stopOwnTimer(c, earlier);
    op.closeOwnStop(c, earlierStop);
    EXPECT_EQ(op.getTimer(c), later);
    EXPECT_EQ(op.getStop(c), laterStop);
    EXPECT_FALSE(laterStop->Closed());
    clock_->Advance(base::Minute);
    EXPECT_FALSE(earlier->C().TryRecv());
    EXPECT_TRUE(later->C().TryRecv());

    // Nothing held: nothing happens.
    op.stopOwnTimer(c, nullptr);
    op.closeOwnStop(c, nullptr);
    EXPECT_EQ(op.getStop(c), laterStop);
    op.stopTest(c);
    EXPECT_EQ(WaitTimerOrStop(nullptr, laterStop), Woken::Stop);
    op.stopTimer(c);
  }
  EXPECT_EQ(clock_->Pending(), 0u);
}

// Loops of one test that start and end at once from several tasks (run under
// ThreadSanitizer too): each waits on its own signal and timer, and every one
// ends by its timer or by a stop, none waits forever.
TEST_F(TestTimersTest, OverlappingLoopsEachEnd) {
  SpeedLatTestConfig c;
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> ended{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < 4; ++i) {
      loops.emplace_back([&] {
        const StopSignal stop = c.MakeGeoLatStopCh();
        auto timer = base::Timer::New(base::Second);
        c.SetGeoLatTimer(timer);
        (void)WaitTimerOrStop(timer, stop);
        c.StopOwnGeoLatTimer(timer);
        c.CloseOwnGeoLatStopCh(stop);
        ++ended;
      });
    }
    std::thread stopper([&] {
      for (int i = 0; i < 4; ++i) c.StopGeoLatTest();
    });
    stopper.join();
    // Whatever the order, moving the clock ends every loop still waiting.
    while (ended < 4) {
      clock_->Advance(base::Second);
      std::this_thread::yield();
    }
    for (auto& t : loops) t.join();
  }
  c.StopGeoLatTimer();
  c.StopGeoLatTest();
  EXPECT_EQ(clock_->Pending(), 0u);
}

// A stop and a re-arm of the same test from two tasks, many times over (run
// under ThreadSanitizer too): every loop ends, none waits forever.
TEST_F(TestTimersTest, StopAndRearmFromTwoTasks) {
  SpeedLatTestConfig c;
  for (int i = 0; i < 200; ++i) {
    c.MakeGeoLatStopCh();
    c.SetGeoLatTimer(base::Timer::New(base::Hour));
    auto timer = c.GetGeoLatTimer();
    auto stop = c.GetGeoLatStopCh();
    std::atomic<int> woken{0};
    std::thread loop([&] { woken = WaitTimerOrStop(timer, stop) == Woken::Timer ? 1 : 2; });
    std::thread rearm([&] {
      c.StopGeoLatTimer();
      c.SetGeoLatTimer(base::Timer::New(base::Hour));
      c.MakeGeoLatStopCh();
    });
    std::thread stopper([&] { c.StopGeoLatTest(); });
    rearm.join();
    stopper.join();
    stop->Close();  // whichever signal the stopper raised, this loop's wait ends
    loop.join();
    EXPECT_EQ(woken, 2);
    c.StopGeoLatTimer();
    c.StopGeoLatTest();
  }
  EXPECT_EQ(clock_->Pending(), 0u);
}

}  // namespace
}  // namespace common
