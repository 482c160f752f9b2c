// VICI sessions on the shared worker pool, with redis-server for their
// checkpoints. At 1,000 and 10,000 sessions: state changes per second (each
// writes its checkpoint) and, in the same run through the same Redis client,
// plain SETs per second, with their ratio; the process's threads and
// resident memory (/proc/self/status) beside the pool size. Then 10,000
// session timers started and stopped per second on the real clock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/base/workerpool.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/vicisession.h"
#include "talmw/metrics/metrics.h"
#include "talmw/sessdb/sessdb.h"
#include "talmw/timer/taltimer.h"
#include "tools/testpeers/procstatus.h"
#include "tools/testpeers/testpeers.h"

namespace {

constexpr std::size_t kPoolSize = 4;

using testpeers::ProcStatus;

void WaitFor(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_StateChangesAgainstSets(benchmark::State& state) {
  logger::SetLevel(logger::PanicLevel);
  static testpeers::RedisServer redis;
  if (!redis.ok()) {
    state.SkipWithError("redis-server is not available");
    return;
  }
  auto db = sessdb::RedisClient::Connect("127.0.0.1", redis.port());
  if (!db) {
    state.SkipWithError("no Redis client");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  auto metrics = std::make_shared<metrics::TalMetrics>();
  auto taken = std::make_shared<metrics::Gauge>();
  metrics->GaugeMap[vici::GaugeSessNwuMsgTaken] = taken;

  base::WorkerPool pool(kPoolSize);
  auto owner = std::make_shared<vici::VICISessOwner>();
  owner->Sessdb = *db;
  owner->Metrics = metrics;
  owner->Pool = [&pool](base::Strand::Task t) { pool.Post(std::move(t)); };
  std::vector<std::shared_ptr<vici::VICISession>> sessions;
  sessions.reserve(n);
  for (int i = 0; i < n; ++i) sessions.push_back(vici::VICISession::NewVICISession(owner, 1000000 + i, "ue"));

  // Every NWu 104 is one change of state (to INACTIVE's successor, then
  // CONNECTED again) with its checkpoint; the 100 behind it on the same
  // session is taken only once the change has ended.
  const std::vector<uint8_t> result(9, 0);
  double posted = 0;
  double changes = 0, changeSecs = 0, sets = 0, setSecs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (auto& s : sessions) {
      s->PostNwuMsg(vici::NewVICIUDPMsg(vici::NWuCreateChildStatus, s->CtxtID(), result), vici::UDPAddr{});
      s->PostNwuMsg(vici::NewVICIUDPMsg(vici::NWuGetQosParams, s->CtxtID(), {0}), vici::UDPAddr{});
    }
    posted += 2.0 * n;
    WaitFor([&] { return taken->Value() >= posted; });
    changeSecs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    changes += n;

    std::atomic<int> done{0};
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      pool.Post([&, i] {
        (void)(*db)->SetKeyValue("bench-set:" + std::to_string(i), "{\"CurState\":4}", 0);
        ++done;
      });
    }
    WaitFor([&] { return done.load() >= n; });
    setSecs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    sets += n;
  }
  state.counters["changes_per_s"] = changes / changeSecs;
  state.counters["sets_per_s"] = sets / setSecs;
  state.counters["ratio"] = (changes / changeSecs) / (sets / setSecs);
  state.counters["threads"] = ProcStatus("Threads");
  state.counters["rss_kb"] = ProcStatus("VmRSS");
  state.counters["pool"] = static_cast<double>(kPoolSize);
  for (auto& s : sessions) s->PostClear();
}
BENCHMARK(BM_StateChangesAgainstSets)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 timers of the sessions' length started, then stopped.
void BM_SessionTimers(benchmark::State& state) {
  logger::SetLevel(logger::PanicLevel);
  taltimer::TalTimer timer;
  constexpr int kTimers = 10000;
  std::vector<uint32_t> ids(kTimers);
  double ops = 0, secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTimers; ++i) ids[i] = timer.StartTimer(vici::kVICISessTimerMs, [](uint32_t) {});
    for (int i = 0; i < kTimers; ++i) timer.StopTimer(ids[i]);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ops += kTimers;
  }
  state.counters["timers_per_s"] = ops / secs;
  state.counters["threads"] = ProcStatus("Threads");
}
BENCHMARK(BM_SessionTimers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
