// Reading a UI request's fields, shared by the command handlers. A required
// field that is missing or of another type throws FieldError, which the
// command dispatcher turns into the failed answer with the same text.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/base/error.h"
#include "common/base/json.h"
#include "common/utils/logger/log.h"
#include "ueapp/app/config.h"
#include "ueapp/app/server.h"

namespace talue {

// What a command answers: a text, a null message (nullopt) or an error.
using Answer = base::Result<std::optional<std::string>>;

inline std::optional<std::string> Text(std::string s) { return std::optional<std::string>(std::move(s)); }

// A required field that is missing or of another type stops the handling.
struct FieldError {
  std::string text;
};

// The member, or null when it is missing or null.
inline const base::Json* Field(const base::Json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || it->is_null()) return nullptr;
  return &*it;
}

inline std::string RequiredText(const base::Json& req, const char* key) {
  const base::Json* v = Field(req, key);
  if (!v) throw FieldError{fmt::format("{} not found in request", key)};
  if (!v->is_string()) throw FieldError{fmt::format("Failed to decode {} ", key)};
  return v->get<std::string>();
}

inline bool RequiredBool(const base::Json& req, const char* key) {
  const base::Json* v = Field(req, key);
  if (!v) throw FieldError{fmt::format("{} not found in request", key)};
  if (!v->is_boolean()) throw FieldError{fmt::format("Failed to decode {} ", key)};
  return v->get<bool>();
}

inline double RequiredNumber(const base::Json& req, const char* key) {
  const base::Json* v = Field(req, key);
  if (!v) throw FieldError{fmt::format("{} not found in request", key)};
  if (!v->is_number()) throw FieldError{fmt::format("Failed to decode {} ", key)};
  return v->get<double>();
}

inline std::optional<bool> OptionalBool(const base::Json& req, const char* key) {
  const base::Json* v = Field(req, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The member's text when it is a string, else "".
inline std::string TextOr(const base::Json& req, const char* key) {
  auto it = req.find(key);
  return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A request's number with its fraction cut off, held to the range of T: a
// value beyond it is the nearest end, never an undefined conversion.
template <typename T>
T Truncated(double v) {
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Runs `f` on the UE configuration under its lock; without the UE
// application nothing is done.
template <typename F>
void WithUeConfig(F f) {
  auto srv = app::server.Get();
  if (!srv || !srv->UeConfig) {
    logger::Error("UE configuration is not initialised");
    return;
  }
  std::lock_guard l(srv->UeConfig->lock);
  f(*srv->UeConfig);
}

// Stores the configuration record (see lifecycle.h's GetUserConfig).
base::Status WriteRecord();

}  // namespace talue
