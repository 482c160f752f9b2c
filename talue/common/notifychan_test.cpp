/*
 * Checks the one-shot notifier against a manual clock and an in-memory log, so the ten-second
 * limit costs no real time. ManualScope installs both for the length of a test. Where readers run
 * on other threads, the tests wait until their timers are pending before they move the clock or
 * close the notifier.
 */
#include "talue/common/notifychan.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/utils/logger/log.h"

namespace {

struct ManualScope {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<logger::MemoryOutput> mem = std::make_shared<logger::MemoryOutput>();
  std::shared_ptr<logger::Output> old;
  ManualScope() {
    base::SetClock(clock);
    old = logger::SetOutput(mem);
  }
  ~ManualScope() {
    logger::SetOutput(old);
    base::SetClock(nullptr);
  }
  int Count(const std::string& s) {
    int n = 0;
    for (auto& l : mem->Lines()) n += l.find(s) != std::string::npos;
    return n;
  }
};

TEST(NotifyChan, ReadOutcomesOnTheClock) {
  struct Case {
    const char* name;
    int closeAfterSec;  // -1: closed before the read; 0: never
    bool want;
    int wantElapsedSec;
  };
  const Case cases[] = {
      {"closed 3 s into the wait", 3, true, 3},
      {"closed before the read", -1, true, 0},
      {"never closed", 0, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualScope s;
    auto n = tcommon::NewNotifyChanT();
    if (c.closeAfterSec < 0) n->SafeClose();
    auto start = s.clock->Now();
    auto reader = std::async(std::launch::async, [&] {
      bool r = n->Read();
      return std::make_pair(r, s.clock->Now() - start);
    });
    if (c.closeAfterSec >= 0) {
      // The timer must exist before the clock moves: in the never-closed case, one set after the 9
      // s step would be due at 19 s, and the 10 s advanced in total would not fire it.
      ASSERT_TRUE(s.clock->WaitForPending(1));
      if (c.closeAfterSec > 0) {
        s.clock->Advance(base::Second * c.closeAfterSec);
        n->SafeClose();
      } else {
        s.clock->Advance(base::Second * 9);
        EXPECT_EQ(s.clock->Pending(), 1u);  // the read's timer has not fired
        EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        s.clock->Advance(base::Second);
      }
    }
    auto [got, elapsed] = reader.get();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(elapsed, base::Second * c.wantElapsedSec);
    EXPECT_EQ(n->IsClosed(), c.want);
    EXPECT_EQ(s.Count("timeout reading from NotifyChan"), c.want ? 0 : 1);
    // The read's timer is gone in every case.
    EXPECT_EQ(s.clock->Pending(), 0u);
  }
}

TEST(NotifyChan, SecondCloseOnlyLogs) {
  ManualScope s;
  auto n = tcommon::NewNotifyChanT();
  EXPECT_FALSE(n->IsClosed());
  n->SafeClose();
  n->SafeClose();
  EXPECT_TRUE(n->IsClosed());
  EXPECT_EQ(s.Count("NotifyChan Safely Closed"), 1);
  EXPECT_EQ(s.Count("already closed"), 1);
  // Returns at once, although nothing advances the clock.
  EXPECT_TRUE(n->Read());
}

TEST(NotifyChan, ManyReadersWokenByOneClose) {
  ManualScope s;
  auto n = tcommon::NewNotifyChanT();
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(std::async(std::launch::async, [n] { return n->Read(); }));
  // Read holds the notifier's mutex from before it schedules its timer until it waits. With four
  // timers pending, the close therefore finds every reader waiting, and one close must wake them
  // all.
  ASSERT_TRUE(s.clock->WaitForPending(4));
  n->SafeClose();
  for (auto& r : readers) EXPECT_TRUE(r.get());
}

}  // namespace
