// The crash guard of the VICI client's tasks. It writes the flag first, then
// the fault, then either "recovered from crash" (flag set) or the failing
// task's stack between the dump markers (flag clear).
#pragma once

#include "common/base/task.h"

namespace vici {

base::Guard HandleCrash(bool mustRecover);

}  // namespace vici
