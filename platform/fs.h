// File helpers for files the service owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/base/error.h"

namespace platform {

// Writes `data` to a temporary file beside `path`, flushes it and renames it
// over `path`, so that a crash never leaves a half-written file. The file
// gets permission bits `mode`. The temporary file has an unpredictable name
// in the same folder and is created exclusively, never through a link, so a
// name planted in advance cannot redirect the write.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates `path` with the whole of `data` only if no file (or link) of that
// name exists: the content is written to a temporary file first and then
// linked into place, so a reader never sees a partial file. When another
// writer won, the error is ErrFileExists and `path` is left as it is.
base::Status CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);
extern const base::Error ErrFileExists;

// The whole content of a file.
base::Result<std::string> ReadFile(const std::string& path);

// Descriptors for files written by descriptor (the log files): opened
// close-on-exec, created with permission bits `perm` (less the umask) when
// missing. A failure carries the system's text ("No such file or directory").
enum class OpenMode { Read, Append, Truncate };
base::Result<int> OpenFd(const std::string& path, OpenMode mode, mode_t perm = 0666);

// What the file system records of a file.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  bool symlink = false;  // only when links are not followed
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;  // nanoseconds
  mode_t mode = 0;  // type and permission bits
};
// `followLinks` false: a symbolic link is described itself.
base::Result<FileInfo> StatFile(const std::string& path, bool followLinks = true);

}  // namespace platform
