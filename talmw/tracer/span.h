// The part of a tracing span that libraries below the middleware record on
// (the NAS codec): text log entries and the error tag. It pulls in nothing of
// the tracer; tracer::Span is one, so a caller holding a tracer::SpanPtr
// passes span.get().
#pragma once

#include <string>

namespace tracer {

class SpanLog {
 public:
  virtual ~SpanLog() = default;
  virtual void LogKV(const std::string& key, const std::string& value) = 0;
  // The tag "error" = true.
  virtual void SetErrorTag() = 0;
};

}  // namespace tracer
