#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/base/clock.h"
#include "common/utils/logger/log.h"

namespace {

class ProcLog : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<logger::MemoryOutput>();
    old_ = logger::SetOutput(out_);
    level_ = logger::GetLevel();
  }
  void TearDown() override {
    logger::SetOutput(old_);
    logger::SetLevel(level_);
  }
  std::shared_ptr<logger::MemoryOutput> out_;
  std::shared_ptr<logger::Output> old_;
  uint32_t level_;
};

TEST_F(ProcLog, LineFormat) {
  logger::SetLevel(logger::InfoLevel);
  logger::WithField("key", "value").WithField("n", 3).Errorf("hello {} world", 1);
  logger::Info("quote \" and\nline");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(
      lines[0],
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=error msg="hello 1 world" key=value n=3)re"))
      << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(time="[^"]+" level=info msg="quote \\" and\\nline")")) << lines[1];
}

TEST_F(ProcLog, FieldValuesQuotedWhenNeeded) {
  logger::WithField("a", "two words").WithField("b", "").WithField("c", "x/y@z").Errorf("m");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(a="two words" b="" c=x/y@z)"), std::string::npos) << lines[0];
}

TEST_F(ProcLog, LevelFilter) {
  struct Row {
    uint32_t level;
    int expected;  // lines out of error, warning, info, debug, trace
  } rows[] = {{logger::PanicLevel, 0}, {logger::ErrorLevel, 1}, {logger::WarnLevel, 2},
              {logger::InfoLevel, 3},  {logger::DebugLevel, 4}, {logger::TraceLevel, 5}};
  for (auto r : rows) {
    out_->Clear();
    logger::SetLevel(r.level);
    logger::Error("e");
    logger::Warn("w");
    logger::Info("i");
    logger::Debug("d");
    logger::Tracef("t {}", 1);
    EXPECT_EQ(static_cast<int>(out_->Lines().size()), r.expected) << r.level;
  }
}

TEST(ProcLogNames, RoundTrip) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(logger::LevelName(i), names[i]);
    EXPECT_EQ(logger::ParseLevel(names[i]), i);
  }
  EXPECT_EQ(logger::LevelName(7), "unknown");
  EXPECT_FALSE(logger::ParseLevel("loud"));
}

TEST_F(ProcLog, PanicThrowsAfterLogging) {
  EXPECT_THROW(logger::Panicf("boom {}", 2), std::runtime_error);
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=panic msg=\"boom 2\""), std::string::npos);
}

TEST_F(ProcLog, ConcurrentWritersKeepLinesWhole) {
  logger::SetLevel(logger::ErrorLevel);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logger::Errorf("t{} i{}", t, i);
    });
  for (auto& t : ts) t.join();
  auto lines = out_->Lines();
  EXPECT_EQ(lines.size(), 1600u);
  for (auto& l : lines) EXPECT_TRUE(RE2::FullMatch(l, R"(time="[^"]+" level=error msg="t\d i\d+")")) << l;
}

}  // namespace
