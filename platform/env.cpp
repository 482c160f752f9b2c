/*
 * Wraps getenv so that callers get an owned copy or a checked port number instead of a raw
 * pointer.
 */
#include "platform/env.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> EnvVar(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

int EnvPort(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long p = std::strtol(v, &end, 10);
  // `end` on the terminator refuses trailing text such as "80x"; 0 and 65536 are out of range.
  if (end && *end == '\0' && p > 0 && p < 65536) return static_cast<int>(p);
  return def;
}

}  // namespace platform
