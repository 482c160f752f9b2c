// Ending the UI: the screens close, then the process ends with a status.
#pragma once

#include <functional>

namespace kit {

// Closes the screens and ends the UI process with `status` (the window stays
// until then). With a handler installed, only the handler runs.
void closeApplication(int status);
// Tests install a recorder in place of ending the process; nullptr restores it.
void setCloseApplicationHandler(std::function<void(int)> handler);

}  // namespace kit
