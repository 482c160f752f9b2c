// Tasks: the service's concurrent activities. Every task runs its body under
// a crash guard, which is told about any exception that escapes the body and
// lets the task end as if the body had returned; the process goes on.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace base {

// What a guard learns about a fault that escaped a guarded body.
struct Fault {
  std::string message;             // the fault's own text (what())
  std::vector<std::string> stack;  // the failing task's stack, one frame a line
};

using Guard = std::function<void(const Fault&)>;

// The guard used by Go() when none is given. The foundation installs its
// crash guard here at start; until then faults are written to stderr.
void SetDefaultGuard(Guard g);
Guard DefaultGuard();

// Runs `body` under `guard`: an exception that escapes the body is handed to
// the guard and swallowed.
void RunGuarded(const std::function<void()>& body, const Guard& guard);

// Starts `body` as a new task (a detached thread) under `guard`.
void Go(std::function<void()> body, Guard guard = {});

// The calling thread's stack, innermost frame first, as text lines.
std::vector<std::string> CaptureStack(int skip = 1);

// Installs handlers for fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) that write the signal and a stack to stderr and to `sink` (when
// set), then end the process: such faults cannot be recovered.
void InstallFatalSignalHandlers(void (*sink)(const char* line) = nullptr);

}  // namespace base
