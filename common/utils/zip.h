// ZIP archives of files and folders, built in memory and written whole.
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"

namespace utils {

// Archives every non-empty path of `sources` (a file gives one entry; a
// folder an entry for itself and everything below it, in name order, depth
// first). Entry names are relative to the folder that holds the source, with
// "/" separators; entries are deflated and carry size, modification time and
// permission bits. The archive is complete in memory before `destination`
// is created (0644) or replaced. An unreadable entry ends the walk of its
// source without an error; finishing or writing the archive can fail.
// Returns the destination path.
base::Result<std::string> Zip(const std::string& destination, const std::vector<std::string>& sources);

}  // namespace utils
