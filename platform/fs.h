// File helpers for files the service owns.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/base/error.h"

namespace platform {

// Writes `data` to a temporary file beside `path`, flushes it and renames it
// over `path`, so that a crash never leaves a half-written file. The file
// gets permission bits `mode`.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// The whole content of a file.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace platform
