#include "common/base/workerpool.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/chan.h"
#include "common/base/eventually.h"
#include "common/base/pooled.h"
#include "tools/testpeers/procstatus.h"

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

// ---- The shared workers of short tasks (GoPooled) ----

namespace {
// Waits (real time, bounded) until `ok` holds.
template <typename F>
bool Within(F ok, std::chrono::milliseconds limit = 10s) {
  return base::Eventually(std::move(ok), limit, 1ms);
}

// Runs `n` short tasks on the shared workers one after another, each waited
// for, calling `after` after each; the threads they ran on.
std::set<std::thread::id> TasksOneAfterAnother(int n, const std::function<void()>& after = {}) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  for (int i = 0; i < n; ++i) {
    std::promise<void> done;
    GoPooled([&] {
      {
        std::lock_guard l(mu);
        seen.insert(std::this_thread::get_id());
      }
      // Not under the lock: once the last task is waited for, `mu` goes.
      done.set_value();
    });
    if (done.get_future().wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "task " << i << " did not run";
      break;
    }
    if (after) after();
  }
  return seen;
}
}  // namespace

TEST(SharedWorkers, ShortTasksOneAfterAnotherReuseAWorker) {
  ASSERT_TRUE(Within([] { return PooledFigures().workers == PooledFigures().idle; }));
  const int threads0 = testpeers::ThreadCount();
  const auto seen = TasksOneAfterAnother(200);
  // One thread a task would be 200 threads; the free worker takes the next.
  EXPECT_LE(seen.size(), static_cast<std::size_t>(kIdleWorkers) + 1);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
  ASSERT_TRUE(Within([] { return PooledFigures().workers == PooledFigures().idle; }));
  EXPECT_TRUE(Within([&] { return testpeers::ThreadCount() <= threads0 + kIdleWorkers; }))
      << testpeers::ThreadCount() << " threads, " << threads0 << " before";
}

TEST(SharedWorkers, BlockedTaskHoldsNoOtherBackAndWorkersShrinkAfterABurst) {
  ASSERT_TRUE(Within([] { return PooledFigures().workers == PooledFigures().idle; }));
  const int threads0 = testpeers::ThreadCount();
  const int workers0 = PooledFigures().workers;
  constexpr int kBurst = 24;
  Chan<bool> release;  // closed to let every blocked task go
  std::atomic<int> started{0}, ended{0};
  for (int i = 0; i < kBurst; ++i)
    GoPooled([&] {
      ++started;
      release.Recv();
      ++ended;
    });
  // Each blocked task has a worker of its own; none waits behind another.
  ASSERT_TRUE(Within([&] { return started.load() == kBurst; })) << started.load();
  std::promise<void> other;
  GoPooled([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_GE(PooledFigures().workers, kBurst);
  release.Close();
  ASSERT_TRUE(Within([&] { return ended.load() == kBurst; }));
  // Idle again: no more than the kept workers wait, the others ended.
  ASSERT_TRUE(Within([] {
    auto f = PooledFigures();
    return f.workers == f.idle && f.idle <= kIdleWorkers;
  }));
  EXPECT_LE(PooledFigures().workers, std::max(workers0, kIdleWorkers));
  EXPECT_TRUE(Within([&] { return testpeers::ThreadCount() <= threads0 + kIdleWorkers; }))
      << testpeers::ThreadCount() << " threads, " << threads0 << " before";
}

// A quiet process keeps no workers: each waiting worker ends once it got no
// task for the linger, and the next task starts a worker again.
TEST(SharedWorkers, WaitingWorkersEndAfterTheLingerAndComeBackForWork) {
  struct Restore {
    ~Restore() { SetPooledIdleLinger({}); }
  } restore;
  SetPooledIdleLinger(50ms);
  ASSERT_TRUE(Within([] { return PooledFigures().workers == 0; })) << PooledFigures().workers << " workers";
  const int threads0 = testpeers::ThreadCount();
  for (int round = 0; round < 2; ++round) {
    std::promise<void> done;
    GoPooled([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready) << "round " << round;
    ASSERT_TRUE(Within([] { return PooledFigures().workers == 0 && PooledFigures().idle == 0; }))
        << "round " << round << ": " << PooledFigures().workers << " workers";
    EXPECT_TRUE(Within([&] { return testpeers::ThreadCount() <= threads0; }))
        << testpeers::ThreadCount() << " threads, " << threads0 << " before";
  }
  // Work that keeps coming within the linger keeps its worker.
  SetPooledIdleLinger(10s);
  const auto seen = TasksOneAfterAnother(20, [] {
    EXPECT_TRUE(Within([] { return PooledFigures().idle == 1; }));  // back to waiting, not ended
  });
  EXPECT_EQ(seen.size(), 1u);
}

TEST(SharedWorkers, FaultGoesToTheGuardAndTheWorkerGoesOn) {
  std::promise<std::string> fault;
  GoPooled([] { throw std::runtime_error("pooled boom"); }, [&](const Fault& f) { fault.set_value(f.message); });
  auto got = fault.get_future();
  ASSERT_EQ(got.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(got.get(), "pooled boom");
  std::promise<void> next;
  GoPooled([&] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(kBound), std::future_status::ready);
}

// A task posted by a thread that moved into a network namespace of its own
// runs in that namespace, as a thread started there would; the shared
// workers (made in the process's namespaces) do not take it.
TEST(SharedWorkers, TaskRunsInItsPostersNamespace) {
  auto ns = [] {
    struct stat st {};
    return ::stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
  };
  std::promise<void> warm;  // a shared worker exists and waits
  GoPooled([&] { warm.set_value(); });
  ASSERT_EQ(warm.get_future().wait_for(kBound), std::future_status::ready);
  ino_t poster = 0, ran = 0;
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root";
    poster = ns();
    std::promise<ino_t> seen;
    GoPooled([&] { seen.set_value(ns()); });
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    ran = f.get();
  });
  t.join();
  EXPECT_NE(poster, 0u);
  EXPECT_EQ(ran, poster);
  EXPECT_NE(ran, ns());
}
