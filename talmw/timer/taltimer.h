// A service of one-shot timers that deliver their expiry as a timer id on a
// channel of the owner.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>

#include "common/base/chan.h"
#include "common/base/clock.h"

namespace taltimer {

using ExpiryChan = base::Chan<uint32_t>;

struct TalTimerInfo {
  uint32_t TimerID = 0;
  std::shared_ptr<base::Chan<bool>> StopChan;  // closed to stop the timer
  std::shared_ptr<ExpiryChan> ExpChan;
  std::shared_ptr<base::Timer> Timer;
};

class TalTimer {
 public:
  // Starts a timer of `milliseconds`; its id is sent on `expiry` when it fires.
  uint32_t StartTimer(uint32_t milliseconds, std::shared_ptr<ExpiryChan> expiry);
  void StopTimer(uint32_t id);
  void PrintMapKeys();
  std::size_t Running();

  std::map<uint32_t, std::shared_ptr<TalTimerInfo>> TimerMap;
  std::shared_mutex TimerMapMutex;

 private:
  void trackTimerExpiry(std::shared_ptr<TalTimerInfo> info);
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace taltimer
