#include "common/base/workerpool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/chan.h"

using namespace base;
using namespace std::chrono_literals;

namespace {
constexpr auto kBound = 10s;  // generous: CI runs on two loaded cores
}

TEST(WorkerPool, RunsEveryPostedTaskOnItsOwnFixedWorkers) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3);
    EXPECT_EQ(pool.Size(), 3u);
    for (int i = 0; i < 1000; ++i)
      pool.Post([&] {
        std::lock_guard l(mu);
        seen.insert(std::this_thread::get_id());
        ++ran;
      });
  }  // the destructor runs what is queued, then joins
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_LE(seen.size(), 3u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, ZeroThreadsMeansOne) {
  WorkerPool pool(0);
  EXPECT_EQ(pool.Size(), 1u);
  std::promise<void> done;
  pool.Post([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
}

TEST(WorkerPool, TasksRunConcurrentlyUpToThePoolSize) {
  // Each of the three tasks waits until all three have started: that can only
  // end if three workers run them at once.
  auto pool = std::make_unique<WorkerPool>(3);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> passed{0};
  for (int i = 0; i < 3; ++i)
    pool->Post([&] {
      std::unique_lock l(mu);
      ++started;
      cv.notify_all();
      if (cv.wait_for(l, kBound, [&] { return started == 3; })) ++passed;
    });
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, kBound, [&] { return started == 3; }));
  l.unlock();
  // The tasks end by themselves once all have started; the destructor joins.
  pool.reset();
  EXPECT_EQ(passed.load(), 3);
}

TEST(WorkerPool, AThrowingTaskGoesToTheGuardAndTheWorkerGoesOn) {
  Chan<Fault> faults(4);
  WorkerPool pool(1, [&](const Fault& f) { faults.Send(f); });
  pool.Post([] { throw std::runtime_error("index out of range"); });
  std::promise<void> after;
  pool.Post([&] { after.set_value(); });
  auto f = faults.Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, "index out of range");
  EXPECT_EQ(after.get_future().wait_for(kBound), std::future_status::ready);
}

TEST(WorkerPool, ATaskMayPostMoreWorkWhileThePoolIsBeingDestroyed) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  {
    WorkerPool pool(2);
    pool.Post([&, gate] {
      gate.wait();
      pool.Post([&] { ++ran; });
      ++ran;
    });
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 2);
}
