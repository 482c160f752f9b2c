// Figures of this process from /proc/self/status, for tests and benchmarks
// that watch their own threads or memory.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace testpeers {

// The number a field starts with ("Threads" counts threads; "VmRSS" and
// "VmHWM" are in KiB), or -1 when the field is missing.
inline double ProcStatus(std::string_view field) {
  const std::string key = std::string(field) + ":";
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size()));
  }
  return -1;
}

// The process's thread count, or -1 when it cannot be read.
inline int ThreadCount() { return static_cast<int>(ProcStatus("Threads")); }

}  // namespace testpeers
