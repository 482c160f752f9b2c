// Published rows from nats-server to the configuration agent's callbacks:
// rows per second through the worker pool, for several pool sizes, and the
// process's thread count during the burst beside the pool size (a thread per
// row would show the burst's size here instead).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <nats/nats.h>

#include "common/utils/logger/log.h"
#include "talmw/cfglib/subscriber.h"
#include "talmw/cfglib/testing/testmanager.h"
#include "tools/testpeers/procstatus.h"
#include "tools/testpeers/testpeers.h"

namespace {

// A namespace-scope initializer, so the level is set before main runs any benchmark and log output
// does not weigh on the figures.
const bool kQuiet = [] {
  logger::SetLevel(logger::ErrorLevel);
  return true;
}();

constexpr int kRows = 10000;

// Rows are published on the manager's connection and received on a separate one. Server, manager
// and agent are created anew for each call of this function, outside the timed loop.
void BM_PublishedRowsToCallbacks(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  testpeers::NatsServer server;
  if (!server.ok()) {
    state.SkipWithError("nats-server did not start");
    return;
  }
  cfglib::testing::CfgManager manager(server.Url());
  natsConnection* conn = nullptr;
  if (!manager.ok() || natsConnection_ConnectTo(&conn, server.Url().c_str()) != NATS_OK) {
    state.SkipWithError("no connection to nats-server");
    return;
  }
  (void)manager.Answer("download.amf_global", std::string(1, '\0'));  // an empty table
  int peak_threads = 0;
  {
    // The inner scope destroys the subscriber before its connection is destroyed below.
    cfglib::Subscriber agent(conn, workers);
    std::mutex mu;
    std::condition_variable cv;
    int got = 0;
    (void)agent.RegisterAndDownloadCfgData({cfgtables::CfgDataTypeAmfGlobal}, [&](const cfgtables::CfgData& d) {
      benchmark::DoNotOptimize(d.DataJSON.data());
      std::lock_guard l(mu);
      // `got` runs on across rounds, and the waiter is woken only at full multiples of 10,000
      // rather than once per row.
      if (++got % kRows == 0) cv.notify_all();
      return base::Ok();
    });
    (void)natsConnection_FlushTimeout(conn, 10000);
    const std::string row = R"({"id":"0a0a0a0a-0000-4000-8000-00000000000a","amf_name":"amf-1","log_level":"info"})";
    int round = 0;
    for (auto _ : state) {
      ++round;
      // Every message carries the same row, with "UPDATE" in the reply field of the NATS message.
      for (int i = 0; i < kRows; ++i) {
        (void)natsConnection_PublishRequest(manager.conn(), "amf_global", "UPDATE", row.data(),
                                            static_cast<int>(row.size()));
        // Sampled ten times per burst, and once more after it. The count covers the whole process,
        // including threads outside the pool.
        if (i % 1000 == 0) peak_threads = std::max(peak_threads, testpeers::ThreadCount());
      }
      (void)natsConnection_FlushTimeout(manager.conn(), 10000);
      std::unique_lock l(mu);
      // The target is cumulative: round 3 waits for 30,000 rows. The predicate is checked before
      // sleeping, so a burst that finished earlier is not missed. On a timeout, break still
      // reaches the clean-up below.
      if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return got >= round * kRows; })) {
        state.SkipWithError("rows were lost (slow consumer)");
        break;
      }
      peak_threads = std::max(peak_threads, testpeers::ThreadCount());
    }
  }
  natsConnection_Destroy(conn);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRows, benchmark::Counter::kIsRate);
  state.counters["pool_size"] = static_cast<double>(workers);
  state.counters["peak_threads"] = peak_threads;
}
// The work runs on other threads, so the rates must use wall-clock time; this thread's CPU time
// would leave that work out.
BENCHMARK(BM_PublishedRowsToCallbacks)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
