#include "talmw/utils/env.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/utils/logger/log.h"

namespace mwutils {

namespace {
const char* Lookup(const std::string& name) { return std::getenv(name.c_str()); }
}  // namespace

uint32_t GetEnvInt(const std::string& name, int64_t def) {
  logger::Trace("Entering UeCtxtConfig:GetEnvInt");
  logger::Infof("GetEnvInt for {}", name);
  if (const char* v = Lookup(name)) {
    std::string_view s(v);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!s.empty() && s[0] != '+' && s[0] != '-' && ec == std::errc() && p == s.data() + s.size() && n <= 0xFFFFFFFFull)
      return static_cast<uint32_t>(n);
  }
  logger::Infof("GetEnvInt for {}. Returning Default", name);
  return static_cast<uint32_t>(static_cast<uint64_t>(def));
}

double GetEnvFloat64(const std::string& name, double def) {
  logger::Trace("Entering UeCtxtConfig:GetEnvFloat64");
  logger::Infof("GetEnvFloat64 for {}", name);
  if (const char* v = Lookup(name)) {
    std::string_view s(v);
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return d;
  }
  logger::Infof("GetEnvFloat64 for {}. Returning Default[{}]", name, def);
  return def;
}

std::string GetEnvString(const std::string& name, const std::string& def) {
  logger::Trace("Entering GetEnvString");
  logger::Infof("GetEnvString for {}", name);
  if (const char* v = Lookup(name)) return v;
  logger::Infof("GetEnvString for {}. Returning Default", name);
  return def;
}

bool GetEnvBool(const std::string& name, bool def) {
  logger::Trace("Entering GetEnvBool");
  logger::Infof("GetEnvBool for {}", name);
  if (const char* v = Lookup(name)) {
    std::string_view s(v);
    for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
      if (s == t) return true;
    for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
      if (s == f) return false;
  }
  logger::Infof("GetEnvBool for {}. Returning Default", name);
  return def;
}

}  // namespace mwutils
