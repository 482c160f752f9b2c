// Tracing span handed through the NAS codec: the narrow recording side of the
// middleware's spans (tracer::SpanLog), passed as a plain pointer. A null span
// is valid everywhere: recording on it does nothing. The codec only records
// failures on it. A caller holding a tracer::SpanPtr passes span.get().
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/base/error.h"
#include "talmw/tracer/span.h"

namespace nas {

using Span = tracer::SpanLog;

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
  span->SetErrorTag();
}

}  // namespace nas
