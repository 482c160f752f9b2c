#include "talmw/mwmain/mwcomps.h"

#include <mutex>

#include "common/utils/logger/log.h"

namespace mwmain {

MWComps* GetMWCompsInstance() {
  static std::once_flag once;
  static MWComps* inst = nullptr;
  logger::Trace("Entering MWComps:GetMWCompsInstance");
  std::call_once(once, [] {
    logger::Info("Creating New Instance of MWComps");
    inst = new MWComps();
  });
  return inst;
}

}  // namespace mwmain
