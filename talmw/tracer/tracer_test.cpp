#include <gtest/gtest.h>

#include "talmw/talerrors/talerrors.h"
#include "talmw/tracer/tracer.h"

namespace {

TEST(Span, NoSpanDoesNothing) {
  tracer::SpanPtr none;
  tracer::LogEventSpan(none, "decode {} failed", "x");
  tracer::LogErrorSpan(none, talerrors::ErrTooShortToParse, "decode {}", 1);
  tracer::CloseSpan(none);
  tracer::TalTracer off;
  EXPECT_EQ(off.CreateSpan("a", "b"), nullptr);
  EXPECT_EQ(off.CreateSpanFromContext(tracer::Context{}, "t"), nullptr);
}

TEST(Span, ErrorSpanAddsTwoLogsAndTag) {
  auto rt = std::make_shared<tracer::RecordingTracer>();
  tracer::TalTracer t{rt, nullptr};
  auto span = t.CreateSpan("nas", "decode");
  tracer::LogErrorSpan(span, talerrors::ErrTooShortToParse, "decode {} failed", "RegistrationRequest");
  tracer::LogEventSpan(span, "ok {}", 2);
  t.CloseSpan(span);
  auto spans = rt->Spans();
  ASSERT_EQ(spans.size(), 1u);
  auto& s = spans[0];
  EXPECT_EQ(s.operation, "nas");
  EXPECT_EQ(s.tags["Tag"], "decode");
  EXPECT_EQ(s.tags["error"], true);
  ASSERT_EQ(s.logs.size(), 3u);
  EXPECT_EQ(s.logs[0], (std::pair<std::string, std::string>{"event", "decode RegistrationRequest failed"}));
  EXPECT_EQ(s.logs[1], (std::pair<std::string, std::string>{"error", "PDU too short to decode"}));
  EXPECT_EQ(s.logs[2], (std::pair<std::string, std::string>{"event", "ok 2"}));
  EXPECT_TRUE(s.finished);
}

TEST(Span, ContextTextForm) {
  tracer::TalTracer t{std::make_shared<tracer::RecordingTracer>(), nullptr};
  auto empty = t.GetSpanFromString("x", "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error() == talerrors::ErrInvalidLength);
  EXPECT_FALSE(t.GetSpanFromString("x", "not-a-context"));
  EXPECT_FALSE(t.GetSpanFromString("x", "1:2:3"));
  auto ok = t.GetSpanFromString("x", "abc:10:0:1");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Context().traceIdLow, 0xabcu);
  EXPECT_EQ((*ok)->Context().parentId, 0x10u);
  auto sc = tracer::ContextFromString("0123456789abcdef0011223344556677:1:0:1");
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->String(), "123456789abcdef0011223344556677:1:0:1");
  auto fromReq = t.CreateSpanFromRequest({{"uber-trace-id", "5:6:0:1"}}, "req", "tag");
  EXPECT_EQ(fromReq->Context().parentId, 6u);
  auto [headers, span] = t.CreateTraceRequest({});
  EXPECT_EQ(headers.at("uber-trace-id"), span->Context().String());
}

}  // namespace
