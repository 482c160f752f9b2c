// Short tasks under the crash guard on the process's shared workers.
#pragma once

#include <functional>

namespace utils {

// Starts `body` under HandleCrash(mustRecover) as a short task: it runs on
// the process's shared workers (base::GoPooled) instead of a thread started
// and ended for it.
void GoShort(std::function<void()> body, bool mustRecover = true);

}  // namespace utils
