// A service of one-shot timers that deliver their expiry as a timer id to the
// owner: on a channel, or through a function. Every timer waits on the
// process clock's schedule (no task per running timer); a stop that comes
// first wins, and then the expiry is never delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>

#include "common/base/chan.h"
#include "common/base/clock.h"

namespace taltimer {

using ExpiryChan = base::Chan<uint32_t>;
// Takes an expired timer's id; runs on the clock's thread and must not block.
using ExpiryFn = std::function<void(uint32_t)>;

struct TalTimerInfo {
  uint32_t TimerID = 0;
  std::shared_ptr<base::Chan<bool>> StopChan;  // closed to stop the timer
  std::shared_ptr<ExpiryChan> ExpChan;
  ExpiryFn ExpFn;
  std::shared_ptr<base::Clock> Clock;  // the process clock when started
  uint64_t ScheduleID = 0;             // the expiry's id on that clock
  std::shared_ptr<base::Timer> Timer;  // not used
};

class TalTimer {
 public:
  // Starts a timer of `milliseconds`; its id is sent on `expiry` when it fires.
  // Starts a timer of `milliseconds`; its id is sent on `expiry` when it
  // fires, from a task started for that send.
  uint32_t StartTimer(uint32_t milliseconds, std::shared_ptr<ExpiryChan> expiry);
  // Starts a timer of `milliseconds`; `expiry` is called with its id when it
  // fires.
  uint32_t StartTimer(uint32_t milliseconds, ExpiryFn expiry);
  void StopTimer(uint32_t id);
  void PrintMapKeys();
  std::size_t Running();

  std::map<uint32_t, std::shared_ptr<TalTimerInfo>> TimerMap;
  std::shared_mutex TimerMapMutex;

 private:
  uint32_t start(uint32_t milliseconds, std::shared_ptr<TalTimerInfo> info);
  void trackTimerExpiry(std::shared_ptr<TalTimerInfo> info);
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace taltimer
