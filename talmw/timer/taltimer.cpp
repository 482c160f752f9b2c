#include "talmw/timer/taltimer.h"

#include <mutex>
#include <vector>

#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"

namespace taltimer {

namespace {
void StepLog(const char* step, uint32_t id) {
  logger::Tracef("Entering TalTimer:{}", step);
  logger::WithField("module", "TALTIMER").WithField("timerid", id).Debug(step);
}
}  // namespace

uint32_t TalTimer::StartTimer(uint32_t milliseconds, std::shared_ptr<ExpiryChan> expiry) {
  logger::Trace("Entering TalTimer:StartTimer");
  auto info = std::make_shared<TalTimerInfo>();
  info->StopChan = std::make_shared<base::Chan<bool>>(0);
  info->ExpChan = std::move(expiry);
  return start(milliseconds, std::move(info));
}

uint32_t TalTimer::StartTimer(uint32_t milliseconds, ExpiryFn expiry) {
  logger::Trace("Entering TalTimer:StartTimer");
  auto info = std::make_shared<TalTimerInfo>();
  info->StopChan = std::make_shared<base::Chan<bool>>(0);
  info->ExpFn = std::move(expiry);
  return start(milliseconds, std::move(info));
}

uint32_t TalTimer::start(uint32_t milliseconds, std::shared_ptr<TalTimerInfo> info) {
  info->Clock = base::GetClockPtr();
  std::unique_lock l(TimerMapMutex);
  uint32_t id;
  do {
    id = static_cast<uint32_t>(rng_());
  } while (id == 0 || TimerMap.count(id));
  StepLog("generateTimerID", id);
  info->TimerID = id;
  TimerMap[id] = info;
  StepLog("addTimerToMap", id);
  // Scheduled under the lock, so that a stop always finds the clock's id.
  info->ScheduleID = info->Clock->Schedule(base::Millisecond * milliseconds, [this, info] { trackTimerExpiry(info); });
  StepLog("StartTimer", id);
  return id;
}

void TalTimer::StopTimer(uint32_t id) {
  logger::Trace("Entering TalTimer:StopTimer");
  StepLog("StopTimer", id);
  std::shared_ptr<TalTimerInfo> info;
  {
    std::unique_lock l(TimerMapMutex);
    auto it = TimerMap.find(id);
    if (it != TimerMap.end()) {
      info = it->second;
      TimerMap.erase(it);
      StepLog("rmvTimerToMap", id);
    }
  }
  if (info) {
    info->StopChan->Close();
    info->Clock->Cancel(info->ScheduleID);
  } else {
    logger::Error("Timer is already expired");
  }
  logger::Trace("Exiting TalTimer:StopTimer");
}

void TalTimer::PrintMapKeys() {
  std::shared_lock l(TimerMapMutex);
  std::vector<uint32_t> keys;
  for (auto& [k, v] : TimerMap) keys.push_back(k);
  logger::Debugf("TalTimerMap. Len:{}, Keys:{}", keys.size(), base::GoList(keys));
}

std::size_t TalTimer::Running() {
  std::shared_lock l(TimerMapMutex);
  return TimerMap.size();
}

// Runs on the clock's thread when the timer falls due.
void TalTimer::trackTimerExpiry(std::shared_ptr<TalTimerInfo> info) {
  logger::Trace("Entering TalTimer:trackTimerExpiry");
  bool mine = false;
  {
    std::unique_lock l(TimerMapMutex);
    auto it = TimerMap.find(info->TimerID);
    // A stop that took the entry first wins: the expiry is not delivered.
    if (it != TimerMap.end() && it->second == info) {
      TimerMap.erase(it);
      StepLog("rmvTimerToMap", info->TimerID);
      mine = true;
    }
  }
  if (!mine) {
    logger::Debugf("Stopping trackTimerExpiry: {}", info->TimerID);
    return;
  }
  logger::Debugf("Expired trackTimerExpiry: {}", info->TimerID);
  if (info->ExpFn) {
    info->ExpFn(info->TimerID);
  } else {
    // The owner's channel may make the sender wait: a task of its own.
    utils::GoGuarded([info] {
      if (!info->ExpChan || !info->ExpChan->Send(info->TimerID)) {
        logger::Errorf("Channel closed: {}", info->TimerID);
      }
    });
  }
  logger::Trace("Exiting TalTimer:trackTimerExpiry");
}

}  // namespace taltimer
