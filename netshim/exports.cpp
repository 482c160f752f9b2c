// The shared library's own translation unit; the exports come from the
// implementation linked in whole.
#include "netshim/netshim.h"
