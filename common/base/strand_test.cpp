#include "common/base/strand.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/workerpool.h"

namespace base {
namespace {

// An executor the test runs by hand: Post queues, RunOne runs the oldest.
struct ManualExecutor {
  std::deque<Strand::Task> q;
  void Post(Strand::Task t) { q.push_back(std::move(t)); }
  bool RunOne() {
    if (q.empty()) return false;
    auto t = std::move(q.front());
    q.pop_front();
    t();
    return true;
  }
  void RunAll() {
    while (RunOne()) {
    }
  }
};

// Counts down to zero; Wait gives up after a generous bound.
class Countdown {
 public:
  explicit Countdown(int n) : n_(n) {}
  void Done() {
    std::lock_guard lk(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

TEST(Strand, RunsTasksInPostOrderAndSchedulesOneTurn) {
  ManualExecutor ex;
  Strand s(ex);
  std::vector<std::string> log;
  EXPECT_TRUE(s.Post([&] { log.push_back("a"); }));
  EXPECT_TRUE(s.Post([&] { log.push_back("b"); }));
  EXPECT_TRUE(s.Post([&] { log.push_back("c"); }));
  EXPECT_EQ(ex.q.size(), 1u);  // one turn for the three
  EXPECT_EQ(s.Pending(), 3u);
  EXPECT_TRUE(log.empty());  // nothing runs inside Post
  ex.RunAll();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.Pending(), 0u);

  // Idle again: the next post schedules a new turn.
  EXPECT_TRUE(s.Post([&] { log.push_back("d"); }));
  EXPECT_EQ(ex.q.size(), 1u);
  ex.RunAll();
  EXPECT_EQ(log.back(), "d");
}

TEST(Strand, ATaskPostingToItsStrandRunsFirstToItsEnd) {
  ManualExecutor ex;
  Strand s(ex);
  std::vector<std::string> log;
  s.Post([&] {
    log.push_back("outer start");
    EXPECT_TRUE(s.RunningInThisThread());
    s.Post([&] { log.push_back("inner"); });
    log.push_back("outer end");
  });
  EXPECT_FALSE(s.RunningInThisThread());
  ex.RunAll();
  EXPECT_EQ(log, (std::vector<std::string>{"outer start", "outer end", "inner"}));
  EXPECT_FALSE(s.RunningInThisThread());
}

TEST(Strand, LongQueuesGiveTheWorkerBackBetweenTurns) {
  ManualExecutor ex;
  Strand a(ex), b(ex);
  std::vector<char> log;
  for (int i = 0; i < 100; ++i) a.Post([&] { log.push_back('a'); });
  b.Post([&] { log.push_back('b'); });
  ASSERT_EQ(ex.q.size(), 2u);
  ex.RunOne();  // a's first turn stops after a share and queues its next turn
  EXPECT_LT(log.size(), 100u);
  EXPECT_GT(log.size(), 0u);
  ex.RunOne();  // b's turn runs before a's rest
  EXPECT_EQ(log.back(), 'b');
  ex.RunAll();
  EXPECT_EQ(std::count(log.begin(), log.end(), 'a'), 100);
  EXPECT_EQ(a.Pending(), 0u);
}

TEST(Strand, CloseDropsTheWaitingTasksAndRefusesPosts) {
  ManualExecutor ex;
  Strand s(ex);
  std::vector<std::string> log;
  s.Post([&] { log.push_back("first"); });
  s.Post([&] {
    log.push_back("closing");
    s.Close();
    log.push_back("closing goes on");
  });
  s.Post([&] { log.push_back("never"); }, [&] { log.push_back("dropped 3"); });
  s.Post([&] { log.push_back("never"); });  // no dropped step: just gone
  s.Post([&] { log.push_back("never"); }, [&] { log.push_back("dropped 5"); });
  ex.RunAll();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "closing", "dropped 3", "dropped 5", "closing goes on"}));
  EXPECT_TRUE(s.Closed());
  EXPECT_EQ(s.Pending(), 0u);

  bool ran = false, dropped = false;
  EXPECT_FALSE(s.Post([&] { ran = true; }, [&] { dropped = true; }));
  ex.RunAll();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(dropped);  // the poster learnt it from Post
  s.Close();              // again: nothing
  EXPECT_TRUE(ex.q.empty());
}

TEST(Strand, AThrowingTaskGoesToTheGuardAndTheNextRuns) {
  ManualExecutor ex;
  std::vector<std::string> faults;
  Strand s(ex, [&](const Fault& f) { faults.push_back(f.message); });
  bool next = false;
  s.Post([] { throw std::runtime_error("boom"); });
  s.Post([&] { next = true; });
  ex.RunAll();
  EXPECT_EQ(faults, std::vector<std::string>{"boom"});
  EXPECT_TRUE(next);
  EXPECT_FALSE(s.RunningInThisThread());
}

TEST(Strand, DestroyedStrandRunsNothingOfItsQueuedTurn) {
  ManualExecutor ex;
  bool ran = false, dropped = false;
  {
    Strand s(ex);
    s.Post([&] { ran = true; }, [&] { dropped = true; });
  }
  EXPECT_TRUE(dropped);
  ASSERT_EQ(ex.q.size(), 1u);
  ex.RunAll();  // the turn handed out before runs after the strand is gone
  EXPECT_FALSE(ran);
}

// Many strands on a few workers: every strand's tasks run one at a time and
// in order, while the strands run in parallel.
TEST(Strand, SerialPerStrandOnParallelWorkers) {
  constexpr int kStrands = 50, kTasks = 200;
  std::optional<WorkerPool> workers(std::in_place, 4);
  struct Probe {
    std::atomic<int> inside{0};
    std::vector<int> seen;
    bool overlap = false;
  };
  std::vector<Probe> probes(kStrands);
  std::vector<std::unique_ptr<Strand>> strands;
  for (int i = 0; i < kStrands; ++i) strands.push_back(std::make_unique<Strand>(*workers));
  Countdown done(kStrands * kTasks);
  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p) {
    posters.emplace_back([&, p] {
      for (int i = p; i < kStrands; i += 2) {
        for (int t = 0; t < kTasks; ++t) {
          Probe& pr = probes[i];
          EXPECT_TRUE(strands[i]->Post([&pr, t, &done] {
            if (pr.inside.fetch_add(1) != 0) pr.overlap = true;
            pr.seen.push_back(t);
            pr.inside.fetch_sub(1);
            done.Done();
          }));
        }
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(done.Wait());
  workers.reset();  // joined: nothing of the strands runs any more
  for (int i = 0; i < kStrands; ++i) {
    EXPECT_FALSE(probes[i].overlap) << i;
    ASSERT_EQ(probes[i].seen.size(), static_cast<size_t>(kTasks)) << i;
    for (int t = 0; t < kTasks; ++t) ASSERT_EQ(probes[i].seen[t], t) << i;
  }
  strands.clear();
}

// Posts racing a close: each task either runs, or is dropped, or its post is
// refused; exactly one of the three, never none.
TEST(Strand, EveryPostRacingACloseIsAccountedForOnce) {
  constexpr int kPosters = 3, kPosts = 300;
  for (int round = 0; round < 5; ++round) {
    std::optional<WorkerPool> workers(std::in_place, 2);
    auto s = std::make_unique<Strand>(*workers);
    std::vector<std::atomic<int>> fate(kPosters * kPosts);
    std::atomic<int> refused{0};
    Countdown settled(kPosters * kPosts);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPosts; ++i) {
          const int id = p * kPosts + i;
          bool ok = s->Post(
              [&, id] {
                fate[id].fetch_add(1);
                settled.Done();
              },
              [&, id] {
                fate[id].fetch_add(100);
                settled.Done();
              });
          if (!ok) {
            fate[id].fetch_add(10000);
            refused.fetch_add(1);
            settled.Done();
          }
        }
      });
    }
    std::this_thread::yield();
    s->Close();
    for (auto& t : posters) t.join();
    ASSERT_TRUE(settled.Wait());
    workers.reset();
    for (int id = 0; id < kPosters * kPosts; ++id) {
      const int f = fate[id].load();
      ASSERT_TRUE(f == 1 || f == 100 || f == 10000) << "task " << id << " fate " << f;
    }
    s.reset();
  }
}

}  // namespace
}  // namespace base
