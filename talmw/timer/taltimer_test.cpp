#include <gtest/gtest.h>

#include <vector>

#include "common/base/eventually.h"
#include "common/utils/logger/log.h"
#include "talmw/timer/taltimer.h"

namespace {

class TalTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<base::ManualClock>();
    base::SetClock(clock_);
    out_ = std::make_shared<logger::MemoryOutput>();
    old_ = logger::SetOutput(out_);
  }
  void TearDown() override {
    logger::SetOutput(old_);
    base::SetClock(nullptr);
  }
  bool Logged(const std::string& s) {
    for (auto& l : out_->Lines())
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<logger::MemoryOutput> out_;
  std::shared_ptr<logger::Output> old_;
};

TEST_F(TalTimerTest, ZeroMillisecondsDeliversAtOnce) {
  taltimer::TalTimer t;
  auto ch = std::make_shared<taltimer::ExpiryChan>(0);
  uint32_t id = t.StartTimer(0, ch);
  clock_->Advance(base::Duration::zero());
  EXPECT_EQ(ch->Recv(), id);
  EXPECT_EQ(t.Running(), 0u) << "the entry goes before the expiry is delivered";
}

TEST_F(TalTimerTest, FiresOnlyWhenDueAndStopIsFinal) {
  taltimer::TalTimer t;
  auto ch = std::make_shared<taltimer::ExpiryChan>(4);
  uint32_t a = t.StartTimer(1000, ch);
  uint32_t b = t.StartTimer(1000, ch);
  EXPECT_NE(a, b);
  EXPECT_EQ(t.Running(), 2u);
  t.StopTimer(b);
  EXPECT_EQ(t.Running(), 1u);
  clock_->Advance(std::chrono::milliseconds(999));
  bool timed_out = false;
  ch->RecvFor(std::chrono::milliseconds(20), &timed_out);
  EXPECT_TRUE(timed_out);
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(ch->RecvFor(std::chrono::seconds(10)), a);
  ch->RecvFor(std::chrono::milliseconds(20), &timed_out);
  EXPECT_TRUE(timed_out) << "a stopped timer never delivers";
}

TEST_F(TalTimerTest, StoppingUnknownOrExpiredTimerLogs) {
  taltimer::TalTimer t;
  t.StopTimer(12345);
  EXPECT_TRUE(Logged("level=error msg=\"Timer is already expired\""));
  auto ch = std::make_shared<taltimer::ExpiryChan>(1);
  uint32_t id = t.StartTimer(0, ch);
  clock_->Advance(base::Duration::zero());
  EXPECT_EQ(ch->Recv(), id);
  out_->Clear();
  t.StopTimer(id);
  EXPECT_TRUE(Logged("Timer is already expired"));
}

TEST_F(TalTimerTest, ClosedOwnerChannelIsLogged) {
  taltimer::TalTimer t;
  auto ch = std::make_shared<taltimer::ExpiryChan>(0);
  ch->Close();
  uint32_t id = t.StartTimer(0, ch);
  clock_->Advance(base::Duration::zero());
  EXPECT_TRUE(base::Eventually([&] { return Logged("Channel closed: " + std::to_string(id)); }));
}

TEST_F(TalTimerTest, ManyTimersHaveDistinctIds) {
  taltimer::TalTimer t;
  auto ch = std::make_shared<taltimer::ExpiryChan>(100);
  std::set<uint32_t> ids;
  for (int i = 0; i < 100; ++i) ids.insert(t.StartTimer(60000, ch));
  EXPECT_EQ(ids.size(), 100u);
  logger::SetLevel(logger::DebugLevel);
  t.PrintMapKeys();
  logger::SetLevel(logger::InfoLevel);
  EXPECT_TRUE(Logged("TalTimerMap. Len:100, Keys:["));
  for (auto id : ids) t.StopTimer(id);
  EXPECT_EQ(t.Running(), 0u);
}

// The function form: the expiry is handed over on the clock's own step (no
// task waits per running timer), and a stop that comes first is final.
TEST_F(TalTimerTest, FunctionExpiryRunsOnTheClockAndStopWins) {
  taltimer::TalTimer t;
  std::vector<uint32_t> fired;
  uint32_t a = t.StartTimer(5000, [&](uint32_t id) { fired.push_back(id); });
  uint32_t b = t.StartTimer(5000, [&](uint32_t id) { fired.push_back(id); });
  EXPECT_EQ(clock_->Pending(), 2u) << "one entry of the clock's schedule per timer";
  t.StopTimer(b);
  EXPECT_EQ(clock_->Pending(), 1u) << "a stop takes the timer off the schedule";
  clock_->Advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(fired.empty());
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(fired, std::vector<uint32_t>{a});
  EXPECT_EQ(t.Running(), 0u);
  t.StopTimer(a);  // after its expiry: only the line
  EXPECT_TRUE(Logged("Timer is already expired"));
}

}  // namespace
