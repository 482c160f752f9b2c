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

struct ZipEntry {
  std::string path;  // the file on disk
  std::string name;  // its name in the archive
};

// The streaming form for large files: `destination` is written by libzip
// while it reads each file from disk, so the memory used stays small however
// large the files are. Each entry holds the bytes its file had when it was
// added (a file that grows meanwhile, such as a live log, is cut there);
// entries keep the given order and are deflated. The archive appears under
// its name only once complete. Fails when a file cannot be read or the
// archive cannot be written; no partial archive is left.
base::Status ZipFiles(const std::string& destination, const std::vector<ZipEntry>& entries);

}  // namespace utils
