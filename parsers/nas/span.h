// Tracing span handed through the NAS codec. A null span is valid everywhere:
// recording on it does nothing. The codec only records failures on it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/base/error.h"

namespace nas {

// A unit of work of a tracer. Implementations append log entries and tags.
class Span {
 public:
  virtual ~Span() = default;
  virtual void LogKV(std::string_view key, std::string_view value) = 0;
  virtual void SetTag(std::string_view key, bool value) = 0;
};

// One log entry "event" = the formatted text; nothing without a span.
template <typename... A>
void LogEventSpan(Span* span, fmt::format_string<A...> f, A&&... a) {
  if (span == nullptr) return;
  span->LogKV("event", fmt::format(f, std::forward<A>(a)...));
}

// Log entries "event" = the formatted text and "error" = the error, then the
// tag "error" = true; nothing without a span.
template <typename... A>
void LogErrorSpan(Span* span, const base::Error& err, fmt::format_string<A...> f, A&&... a) {
  if (span == nullptr) return;
  span->LogKV("event", fmt::format(f, std::forward<A>(a)...));
  span->LogKV("error", err.Text());
  span->SetTag("error", true);
}

}  // namespace nas
