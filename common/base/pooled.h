// Short tasks on the process's shared workers.
#pragma once

#include <chrono>
#include <functional>

#include "common/base/task.h"

namespace base {

// Starts a short task under `guard` on the process's shared workers: a
// worker that is free takes it at once, otherwise a new worker starts, so a
// task never waits behind another (a task that blocks for long costs one
// worker, as a thread of its own would). A worker that finds nothing to do
// waits for the next task; at most kIdleWorkers wait so, the others end, and
// a waiting worker that got no task for kIdleLinger ends too, so a quiet
// process keeps no workers (nor their stacks). For the many small jobs (an
// event to send, a status to gather, a report) that would otherwise start
// and end a thread each.
inline constexpr int kIdleWorkers = 4;
inline constexpr std::chrono::milliseconds kIdleLinger{30'000};
void GoPooled(std::function<void()> body, Guard guard = {});

// How long a waiting worker lingers before it ends (kIdleLinger unless a
// test sets a shorter one; zero or less restores the default). Real time,
// not the process's clock: a test's manual clock never sees the workers.
void SetPooledIdleLinger(std::chrono::milliseconds linger);

// The shared workers now, and how many of them wait for a task (tests).
struct PoolFigures {
  int workers = 0;
  int idle = 0;
};
PoolFigures PooledFigures();

}  // namespace base
