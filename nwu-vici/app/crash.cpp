#include "nwu-vici/app/crash.h"

#include <string>

#include "common/base/gofmt.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"

namespace vici {

base::Guard HandleCrash(bool mustRecover) {
  return [mustRecover](const base::Fault& f) {
    logger::Errorf("mustRecover: {}", base::GoBool(mustRecover));
    logger::Errorf("HandleCrash: {}", f.message);
    if (mustRecover) {
      logger::Error("recovered from crash");
      return;
    }
    utils::LogCrashDump(f);
  };
}

}  // namespace vici
