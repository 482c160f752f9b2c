// A test program still running shortly before ctest would stop it
// (CORVANTA_TEST_TIMEOUT, the seconds every registered test is given)
// prints the stacks of its threads and aborts. A hang then shows where it
// hangs, instead of ending in ctest's bare "Timeout" with no output.
#pragma once

#include <chrono>
#include <string>

namespace testpeers {

// Arms the report once per process; later calls do nothing. Without the
// variable (a benchmark, a test program run by hand) nothing is armed.
void ReportHangBeforeTimeout();

// The seconds after which an armed report fires, for a time-out of
// `timeoutText` seconds: a minute before it, or nothing (0) when the text
// is not a whole number above a minute.
std::chrono::seconds HangReportDelay(const std::string& timeoutText);

}  // namespace testpeers
