// The service's folders. TALVO_DATA and TALVO_APP name them; when a variable
// is not set the platform default applies.
#pragma once

#include <string>

namespace platform {

inline constexpr const char* kDefaultDataDir = "/var/lib/corvanta";
inline constexpr const char* kDefaultAppDir = "/opt/corvanta";

// TALVO_DATA or the default.
std::string DataDir();
// TALVO_APP or the default.
std::string AppDir();

}  // namespace platform
