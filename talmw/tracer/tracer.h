// Tracing spans of the middleware. A span is optional everywhere: every
// function here accepts "no span" (nullptr) and then does nothing. The
// service never makes a tracer; components that do hand one in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base/error.h"
#include "common/base/json.h"
#include "talmw/tracer/span.h"

namespace tracer {

// A span context in Jaeger's text form "trace:span:parent:flags" (hex).
struct SpanContext {
  uint64_t traceIdHigh = 0;
  uint64_t traceIdLow = 0;
  uint64_t spanId = 0;
  uint64_t parentId = 0;
  uint8_t flags = 0;
  std::string String() const;
};
base::Result<SpanContext> ContextFromString(const std::string& text);

class Span : public SpanLog {
 public:
  void LogKV(const std::string& key, const std::string& value) override = 0;
  virtual void SetTag(const std::string& key, const base::Json& value) = 0;
  void SetErrorTag() override { SetTag("error", true); }
  virtual void Finish() = 0;
  virtual SpanContext Context() const = 0;
};
using SpanPtr = std::shared_ptr<Span>;

// The tracer behind TalTracer.
class Tracer {
 public:
  virtual ~Tracer() = default;
  // A root span, or one that follows from `from`.
  virtual SpanPtr StartSpan(const std::string& operation, const std::optional<SpanContext>& from) = 0;
};

// HTTP request headers, as far as tracing reads them.
using Headers = std::map<std::string, std::string>;
// A context that may carry a span.
struct Context {
  SpanPtr span;
};

struct TalTracer {
  std::shared_ptr<Tracer> OTracer;
  std::function<void()> Closer;

  void CloseTracer();
  SpanPtr CreateSpan(const std::string& spanID, const std::string& tag);
  SpanPtr StartSpanFromSC(const std::string& spanID, const SpanContext& sc);
  SpanPtr CreateSpanFromRequest(const Headers& request, const std::string& spanID, const std::string& tag);
  SpanPtr CreateSpanFromContext(const Context& ctx, const std::string& tag);
  // The request prepared for client-side tracing (the span context injected
  // as "uber-trace-id") and the span that traces it.
  std::pair<Headers, SpanPtr> CreateTraceRequest(const Headers& request);
  base::Result<SpanPtr> GetSpanFromString(const std::string& tag, const std::string& text);
  void CloseSpan(const SpanPtr& span);
};

void CloseSpan(const SpanPtr& span);

// The span gets the log entry "event" = the formatted text.
template <typename... A>
void LogEventSpan(const SpanPtr& span, fmt::format_string<A...> f, A&&... a) {
  if (!span) return;
  span->LogKV("event", fmt::format(f, std::forward<A>(a)...));
}

// The span gets "event" = the text, "error" = the error, and the tag error=true.
template <typename... A>
void LogErrorSpan(const SpanPtr& span, const base::Error& err, fmt::format_string<A...> f, A&&... a) {
  if (!span) return;
  span->LogKV("event", fmt::format(f, std::forward<A>(a)...));
  span->LogKV("error", err.Text());
  span->SetTag("error", true);
}

// An in-process tracer that keeps its spans (tests and local diagnostics).
class RecordingTracer : public Tracer {
 public:
  struct Record {
    std::string operation;
    SpanContext context;
    std::optional<SpanContext> followsFrom;
    std::vector<std::pair<std::string, std::string>> logs;
    std::map<std::string, base::Json> tags;
    bool finished = false;
  };
  SpanPtr StartSpan(const std::string& operation, const std::optional<SpanContext>& from) override;
  std::vector<Record> Spans();

 private:
  friend class RecordedSpan;
  std::mutex mu_;
  std::vector<std::shared_ptr<Record>> spans_;
  uint64_t next_ = 1;
};

}  // namespace tracer
