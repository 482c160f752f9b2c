#include "talmw/tracer/tracer.h"

#include <charconv>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "talmw/talerrors/talerrors.h"

namespace tracer {

std::string SpanContext::String() const {
  std::string trace =
      traceIdHigh ? fmt::format("{:x}{:016x}", traceIdHigh, traceIdLow) : fmt::format("{:x}", traceIdLow);
  return fmt::format("{}:{:x}:{:x}:{:x}", trace, spanId, parentId, flags);
}

namespace {
bool ParseHex(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

base::Result<SpanContext> ContextFromString(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view s(text);
  for (;;) {
    auto c = s.find(':');
    parts.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  if (parts.size() != 4) return base::Failf("String does not match tracer state format");
  SpanContext sc;
  std::string_view trace = parts[0];
  if (trace.size() > 32) return base::Failf("TraceID cannot be longer than 32 hex characters: {}", trace);
  bool ok = true;
  if (trace.size() > 16) {
    ok = ParseHex(trace.substr(0, trace.size() - 16), sc.traceIdHigh) &&
         ParseHex(trace.substr(trace.size() - 16), sc.traceIdLow);
  } else {
    ok = ParseHex(trace, sc.traceIdLow);
  }
  uint64_t flags = 0;
  ok = ok && ParseHex(parts[1], sc.spanId) && ParseHex(parts[2], sc.parentId) && ParseHex(parts[3], flags) &&
       flags < 256;
  if (!ok) return base::Failf("cannot parse span context {}", base::GoQuote(text));
  sc.flags = static_cast<uint8_t>(flags);
  return sc;
}

void TalTracer::CloseTracer() {
  logger::Trace("Entering TalTracer:CloseTracer");
  if (Closer) Closer();
}

SpanPtr TalTracer::CreateSpan(const std::string& spanID, const std::string& tag) {
  logger::Trace("Entering TalTracer:CreateSpan");
  if (!OTracer) return nullptr;
  auto span = OTracer->StartSpan(spanID, std::nullopt);
  if (span) span->SetTag("Tag", tag);
  return span;
}

SpanPtr TalTracer::StartSpanFromSC(const std::string& spanID, const SpanContext& sc) {
  logger::Trace("Entering TalTracer:StartSpanFromSC");
  if (!OTracer) return nullptr;
  return OTracer->StartSpan(spanID, sc);
}

SpanPtr TalTracer::CreateSpanFromRequest(const Headers& request, const std::string& spanID, const std::string& tag) {
  logger::Trace("Entering TalTracer:CreateSpanFromRequest");
  base::Result<SpanContext> sc = base::Failf("opentracing: SpanContext not found in Extract carrier");
  if (auto it = request.find("uber-trace-id"); it != request.end()) sc = ContextFromString(it->second);
  logger::Debugf("wCreateSpanFromRequest wireContext err:{}", sc ? base::Error() : sc.error());
  SpanPtr out;
  if (sc) {
    logger::Debug("No Span found. Getting ctxt from HTTP Headers");
    out = StartSpanFromSC(spanID, *sc);
  } else {
    logger::Debug("No Span found. Creating new");
    out = CreateSpan(spanID, tag);
  }
  logger::Trace("Exiting TalTracer:CreateSpanFromRequest");
  return out;
}

SpanPtr TalTracer::CreateSpanFromContext(const Context& ctx, const std::string&) {
  logger::Trace("Entering TalTracer:CreateSpanFromContext");
  SpanPtr out = OTracer ? ctx.span : nullptr;
  logger::Trace("Exiting TalTracer:CreateSpanFromContext");
  return out;
}

std::pair<Headers, SpanPtr> TalTracer::CreateTraceRequest(const Headers& request) {
  logger::Trace("Entering TalTracer:CreateTraceRequest");
  Headers out = request;
  if (!OTracer) return {out, nullptr};
  auto span = OTracer->StartSpan("HTTP Client", std::nullopt);
  if (span) out["uber-trace-id"] = span->Context().String();
  return {out, span};
}

base::Result<SpanPtr> TalTracer::GetSpanFromString(const std::string& tag, const std::string& text) {
  if (text.empty()) return base::Fail(talerrors::ErrInvalidLength);
  auto sc = ContextFromString(text);
  if (!sc) {
    logger::Error("Error converting span");
    return base::Fail(sc.error());
  }
  auto span = StartSpanFromSC(tag, *sc);
  logger::Debugf("New span is created:{}", span ? span->Context().String() : "<nil>");
  return span;
}

void TalTracer::CloseSpan(const SpanPtr& span) { tracer::CloseSpan(span); }

void CloseSpan(const SpanPtr& span) {
  logger::Trace("Entering TalTracer:CloseSpan");
  if (span) span->Finish();
}

class RecordedSpan : public Span {
 public:
  RecordedSpan(RecordingTracer* t, std::shared_ptr<RecordingTracer::Record> r) : t_(t), r_(std::move(r)) {}
  void LogKV(const std::string& key, const std::string& value) override {
    std::lock_guard l(t_->mu_);
    r_->logs.emplace_back(key, value);
  }
  void SetTag(const std::string& key, const base::Json& value) override {
    std::lock_guard l(t_->mu_);
    r_->tags[key] = value;
  }
  void Finish() override {
    std::lock_guard l(t_->mu_);
    r_->finished = true;
  }
  SpanContext Context() const override { return r_->context; }

 private:
  RecordingTracer* t_;
  std::shared_ptr<RecordingTracer::Record> r_;
};

SpanPtr RecordingTracer::StartSpan(const std::string& operation, const std::optional<SpanContext>& from) {
  std::lock_guard l(mu_);
  auto r = std::make_shared<Record>();
  r->operation = operation;
  r->followsFrom = from;
  r->context.traceIdLow = from ? from->traceIdLow : next_;
  r->context.traceIdHigh = from ? from->traceIdHigh : 0;
  r->context.spanId = next_++;
  r->context.parentId = from ? from->spanId : 0;
  r->context.flags = 1;
  spans_.push_back(r);
  return std::make_shared<RecordedSpan>(this, r);
}

std::vector<RecordingTracer::Record> RecordingTracer::Spans() {
  std::lock_guard l(mu_);
  std::vector<Record> out;
  for (auto& s : spans_) out.push_back(*s);
  return out;
}

}  // namespace tracer
