#include "parsers/nas/alarms.h"

#include <mutex>
#include <utility>

namespace nas {

namespace {
std::mutex g_mu;
std::shared_ptr<AlarmPoster>& Installed() {
  static std::shared_ptr<AlarmPoster> p;
  return p;
}
}  // namespace

std::shared_ptr<AlarmPoster> SetAlarmPoster(std::shared_ptr<AlarmPoster> poster) {
  std::lock_guard l(g_mu);
  return std::exchange(Installed(), std::move(poster));
}

std::shared_ptr<AlarmPoster> InstalledAlarmPoster() {
  std::lock_guard l(g_mu);
  return Installed();
}

}  // namespace nas
