// Small helpers the benchmarks share: a positive whole number from the
// environment, and the nearest-rank quantile of a few samples.
#pragma once

#include <algorithm>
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

}  // namespace benchstats
