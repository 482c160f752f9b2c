// EncodeAsArray over 10,000 stored rows (rows/s), beside parsing and dumping
// the same rows with nlohmann alone in the same run: "ratio" is EncodeAsArray's
// rate over nlohmann's (the cost of the row rules on top of the JSON work).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/base/json.h"
#include "common/cfgtables/shapes.h"
#include "common/cfgtables/testing/testrow.h"
#include "common/utils/logger/log.h"

namespace {

const bool kQuiet = [] {
  logger::SetLevel(logger::ErrorLevel);
  return true;
}();

constexpr int kRows = 10000;

// Rows depend only on i, so every run measures the same input. Row 300 gets small 44 (300 % 256),
// medium 300, wide 900, count -300 and node edge-12. Doubled braces in the format are literal JSON
// braces.
std::vector<std::string> StoredRows() {
  std::vector<std::string> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    rows.push_back(fmt::format(
        R"({{"id":"{:08x}-0000-4000-8000-{:012x}","name":"row-{}","note":"","enabled":{},"small":{},"medium":{},)"
        R"("wide":{},"count":{},"parent_id":"00000000-0000-0000-0000-000000000000","tags":["a{}","b"],)"
        R"("node_name":"edge-{}"}})",
        i, i * 7, i, i % 2 == 0 ? "true" : "false", i % 256, i % 65536, i * 3, -i, i, i % 16));
  }
  return rows;
}

void BM_EncodeAsArrayVsNlohmann(benchmark::State& state) {
  const auto rows = StoredRows();
  using Clock = std::chrono::steady_clock;
  // The benchmark's own timer covers both halves of an iteration, so each half is summed
  // separately here.
  Clock::duration encode{}, plain{};
  size_t bytes = 0;
  for (auto _ : state) {
    // Both halves run back to back in every iteration, on the same rows, so changes in machine
    // load tend to affect them alike. t1 ends the first and starts the second.
    auto t0 = Clock::now();
    std::string out = cfgtables::EncodeRows<cfgtables::testing::KindsRow>("KindsTable", rows);
    auto t1 = Clock::now();
    base::Json arr = base::Json::array();
    for (const auto& r : rows) arr.push_back(base::Json::parse(r));
    std::string ref = arr.dump();
    auto t2 = Clock::now();
    // Keeps the compiler from dropping either result; it sits after t2, outside both timings.
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(ref.data());
    encode += t1 - t0;
    plain += t2 - t1;
    bytes = out.size();
  }
  const double n = static_cast<double>(state.iterations()) * kRows;
  const double encode_rate = n / std::chrono::duration<double>(encode).count();
  const double plain_rate = n / std::chrono::duration<double>(plain).count();
  state.counters["encode_rows_per_s"] = encode_rate;
  state.counters["nlohmann_rows_per_s"] = plain_rate;
  // The row count cancels out, leaving plain time over encode time: 20 ms of encoding against 10
  // ms of nlohmann gives 0.5, and above 1 means EncodeRows was faster.
  state.counters["ratio"] = encode_rate / plain_rate;
  state.counters["array_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeAsArrayVsNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
