// The service's folders. TALVO_DATA and TALVO_APP name them; when a variable
// is not set the platform default applies. Also the desktop user's own
// temporary folder, where provisioning tools leave files for the window.
#pragma once

#include <string>

#include "common/base/error.h"

namespace platform {

inline constexpr const char* kDefaultDataDir = "/var/lib/corvanta";
inline constexpr const char* kDefaultAppDir = "/opt/corvanta";

// TALVO_DATA or the default.
std::string DataDir();
// TALVO_APP or the default.
std::string AppDir();

// The user's temporary folder, without a final "/": $TMPDIR when it is set to
// an absolute folder that the user owns, else /tmp/corvanta-<uid>, made with
// mode 0700 when missing (and set to 0700 when it is the user's). A
// /tmp/corvanta-<uid> that is not the user's own private folder is refused:
// the shared /tmp lets any local user plant it.
base::Result<std::string> UserTempDir();

// Whether `path` is the user's own: it exists, its owner is the user running
// this process and neither group nor others may write it. The error names the
// reason ("owned by uid 65534, not 0", "writable by group or others (mode 0777)").
base::Status CheckOwnPrivate(const std::string& path);

}  // namespace platform
