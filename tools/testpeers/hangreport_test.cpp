/*
 * Checks the hang report in two ways: the delay computed from a time-out text, and a real report
 * from a program that is stuck. For the second, the test program starts itself again with only
 * that test selected, and an environment variable tells the child to hang while the parent reads
 * its output.
 */
#include "tools/testpeers/hangreport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tools/testpeers/require.h"

namespace testpeers {
namespace {

TEST(HangReport, FiresAMinuteBeforeTheTimeOutOrNotAtAll) {
  struct Case {
    std::string text;
    long delay;
  };
  // 61 is the smallest text that arms a report. "120s" fails because characters remain after the
  // number, " 120" because from_chars skips no blanks, and the last one because it overflows long.
  for (const Case& c : std::vector<Case>{{"600", 540},
                                         {"900", 840},
                                         {"61", 1},
                                         {"60", 0},
                                         {"0", 0},
                                         {"-5", 0},
                                         {"", 0},
                                         {"120s", 0},
                                         {" 120", 0},
                                         {"99999999999999999999", 0}}) {
    EXPECT_EQ(HangReportDelay(c.text).count(), c.delay) << '"' << c.text << '"';
  }
}

// The program itself, run again with a time-out of 61 s, arms the report and
// then waits in a named function: the report names it and the run aborts.
extern "C" [[gnu::noinline]] void HangReportTestStuckHere() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(HangReport, AStuckProgramShowsWhereAndAborts) {
  // Only the child has this variable; without the branch each run would start another.
  if (std::getenv("HANGREPORT_CHILD")) {
    ReportHangBeforeTimeout();
    HangReportTestStuckHere();
  }
  REQUIRE_PEER(platform::HaveProgram("gdb"), "gdb");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The child reports after 61 - 60 = 1 s and gives gdb at most 45 s, so 100 s leaves room for
  // both.
  auto r = platform::Run(self, {"--gtest_filter=HangReport.AStuckProgramShowsWhereAndAborts"},
                         {.timeout = std::chrono::seconds(100),
                          .env = {{"HANGREPORT_CHILD", "1"}, {"CORVANTA_TEST_TIMEOUT", "61"}},
                          .merge_stderr = true});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 128 + SIGABRT) << r->out;
  EXPECT_NE(r->out.find("hang report: still running after 1 s"), std::string::npos) << r->out;
  // The name can come only from gdb's stack listing.
  EXPECT_NE(r->out.find("HangReportTestStuckHere"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace testpeers
