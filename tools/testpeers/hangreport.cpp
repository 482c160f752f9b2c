#include "tools/testpeers/hangreport.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace testpeers {

std::chrono::seconds HangReportDelay(const std::string& timeoutText) {
  long secs = 0;
  const char* end = timeoutText.data() + timeoutText.size();
  auto [p, ec] = std::from_chars(timeoutText.data(), end, secs);
  if (ec != std::errc() || p != end || secs <= 60) return std::chrono::seconds(0);
  return std::chrono::seconds(secs - 60);
}

namespace {

[[noreturn]] void ReportAndAbort(std::chrono::seconds after) {
  std::fprintf(stderr, "\nhang report: still running after %lld s; the stacks of its threads:\n",
               static_cast<long long>(after.count()));
  std::fflush(stderr);
  if (platform::HaveProgram("gdb")) {
    // Where only a process's ancestors may trace it, the debugger (our
    // child) needs this leave.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    auto r = platform::Run("gdb", {"-p", std::to_string(::getpid()), "-batch", "-nx", "-ex", "thread apply all bt"},
                           {.timeout = std::chrono::seconds(45), .merge_stderr = true});
    if (r)
      std::fprintf(stderr, "%s\n", r->out.c_str());
    else
      std::fprintf(stderr, "gdb: %s\n", r.error().Text().c_str());
  } else {
    std::fprintf(stderr, "(no gdb on this machine to show them)\n");
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void ReportHangBeforeTimeout() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* v = std::getenv("CORVANTA_TEST_TIMEOUT");
    const auto delay = HangReportDelay(v ? v : "");
    if (delay.count() == 0) return;
    // A watchdog against a real hang, so it waits in real time; a run that
    // ends in time never wakes it.
    std::thread([delay] {
      std::this_thread::sleep_for(delay);
      ReportAndAbort(delay);
    }).detach();
  });
}

}  // namespace testpeers
