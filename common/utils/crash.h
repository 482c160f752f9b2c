// The crash guard installed at the head of every task and of the foundation
// operations that must never take the process down.
#pragma once

#include <functional>

#include "common/base/task.h"

namespace utils {

// A guard that writes the fault and the failing task's stack to the service
// log at the error level:
//   "HandleCrash: <fault>", ">>>>> START CrashDump: ", one record a stack
//   line, "<<<<< END CrashDump: ", "mustRecover: <flag>".
// The guarded body then ends as if it had returned.
base::Guard HandleCrash(bool mustRecover);

// Runs `body` under HandleCrash(mustRecover).
void Guarded(bool mustRecover, const std::function<void()>& body);

// Starts `body` as a task under HandleCrash(mustRecover).
void GoGuarded(std::function<void()> body, bool mustRecover = true);

// Writes the records of a caught fault as HandleCrash does (for code that
// catches a fault itself).
void LogCrash(const base::Fault& f, bool mustRecover);

// Writes ">>>>> START CrashDump: ", one error record a line of the fault's
// stack (tabs as four blanks; the text ends with a line break, so the last
// record is empty) and "<<<<< END CrashDump: ".
void LogCrashDump(const base::Fault& f);

// Makes HandleCrash(true) the default guard of base::Go and logs fatal
// signals before the process ends. Called once at start.
void InstallCrashGuard();

}  // namespace utils
