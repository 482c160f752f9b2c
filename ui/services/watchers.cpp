/*
 * Two process-wide singletons, each built on the first getInstance call; init marks the object
 * initialised, then writes one trace line.
 */
#include "ui/services/watchers.h"

#include "ui/services/tallog.h"

namespace ui {

Reachability& Reachability::getInstance() {
  static Reachability r;
  return r;
}

void Reachability::init() {
  initialised_ = true;
  TalLog::trace("Reachability.init");
}

PingUtil& PingUtil::getInstance() {
  static PingUtil p;
  return p;
}

void PingUtil::init() {
  initialised_ = true;
  TalLog::trace("PingUtil.init");
}

}  // namespace ui
