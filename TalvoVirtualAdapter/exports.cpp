// The shared library's own translation unit; the exports come from the
// adapter library linked in whole.
#include "TalvoVirtualAdapter/TalvoDriverInterface.h"
