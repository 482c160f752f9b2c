// Validating a new IPv4 pool against 10,000 stored IPv4 pools served by the
// in-memory configuration server (none overlaps it, so every one is read and
// compared), per validation, beside reading the same 10,000 rows with the
// pool table's EncodeAsArray in the same run: "ratio" is the validation's
// time over the read's. Both fetch the rows from the server first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/cfgtables/memserver.h"
#include "common/cfgtables/smfpool.h"
#include "common/utils/logger/log.h"

namespace {

constexpr int kPools = 10000;

// Standard output sent to /dev/null for the life of the object: the pool
// table writes one line there per validation.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

void BM_PoolValidationVsEncode(benchmark::State& state) {
  logger::SetLevel(logger::ErrorLevel);
  cfgtables::MemCfgServer server;
  for (int i = 0; i < kPools; ++i) {
    // 10.0.0.0/24, 10.0.1.0/24, ... up to 10.39.15.0/24.
    std::string start = fmt::format("10.{}.{}.0", i / 256, i % 256);
    std::string end = fmt::format("10.{}.{}.255", i / 256, i % 256);
    auto st = server.Put("smf_ip_range", fmt::format(R"({{"id":"{:08x}-0000-4000-8000-000000000000","name":"pool-{}",)"
                                                     R"("pool_type":"IPV4","start_ip":"{}","prefix":24,"end_ip":"{}",)"
                                                     R"("upf_id":"10.1.0.1:8805","upf_name":"upf1"}})",
                                                     i + 1, i, start, end));
    if (!st) {
      state.SkipWithError("stored pool refused");
      return;
    }
  }
  cfgtables::ScopedCfgServer scoped(&server);
  const auto& table = cfgtables::SmfIPRangeTableInstance();
  const std::string fresh =
      R"({"id":"ffffffff-0000-4000-8000-000000000000","name":"new","pool_type":"IPV4","start_ip":"10.200.0.0",)"
      R"("prefix":16,"upf_id":"10.1.0.1:8805"})";

  QuietStdout quiet;
  using Clock = std::chrono::steady_clock;
  Clock::duration validate{}, encode{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    cfgtables::Validated v = table.ValidateAndUpdateUUID(fresh, std::nullopt);
    auto t1 = Clock::now();
    std::string rows = table.EncodeAsArray(server.GetAllRows("smf_ip_range"));
    auto t2 = Clock::now();
    if (v.err || rows.empty()) {
      state.SkipWithError("validation or read failed");
      return;
    }
    benchmark::DoNotOptimize(v.data.data());
    benchmark::DoNotOptimize(rows.data());
    validate += t1 - t0;
    encode += t2 - t1;
    server.ClearQueries();
  }
  const double n = static_cast<double>(state.iterations());
  const double validate_ms = std::chrono::duration<double, std::milli>(validate).count() / n;
  const double encode_ms = std::chrono::duration<double, std::milli>(encode).count() / n;
  state.counters["validate_ms"] = validate_ms;
  state.counters["encode_ms"] = encode_ms;
  state.counters["ratio"] = validate_ms / encode_ms;
}
BENCHMARK(BM_PoolValidationVsEncode)->Unit(benchmark::kMillisecond);

}  // namespace
