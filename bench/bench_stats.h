// Small helpers the benchmarks share: a positive whole number from the
// environment, the nearest-rank quantile of a few samples, and each run of a
// body timed with its median and 99th percentile as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace benchstats {

// The environment's positive whole number `name`, or `def`.
inline int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  const int n = std::atoi(v);
  return n > 0 ? n : def;
}

// The sample at quantile q (0..1) by the nearest-rank rule.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}

// Runs `body` once per iteration and adds its time in microseconds to `us`.
// A run that returns false ends the benchmark, skipped with `failure`; the
// result is then false.
template <typename F>
bool TimeEach(benchmark::State& state, const char* failure, F&& body, std::vector<double>& us) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!body()) {
      state.SkipWithError(failure);
      return false;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return true;
}

// The counters "median_us" (the middle sample, the upper one of an even
// count) and "p99_us" (the sample at n * 99 / 100) of `us`, which it sorts;
// none for no samples.
inline void LatencyCounters(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace benchstats
