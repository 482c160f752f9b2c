// File helpers for files the service owns.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"

namespace platform {

// Writes `data` to a temporary file beside `path`, flushes it and renames it
// over `path`, so that a crash never leaves a half-written file. The file
// gets permission bits `mode`. The temporary file has an unpredictable name
// in the same folder and is created exclusively, never through a link, so a
// name planted in advance cannot redirect the write.
//
// Durable waits until the new content is on the disk before it takes the
// name, so it also outlives a power failure. Replace leaves the flush to the
// system: a reader (and a later start after a crash of the program) still sees
// the old file or the new one whole, never a part; for files made anew on
// every use, where waiting for the disk would only slow the caller.
enum class Flush { Durable, Replace };
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                             Flush flush = Flush::Durable);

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
// A missing file fails with an error that matches ErrNotExist through Is().
// ReadWrite opens for reading and writing, creating the file when missing.
enum class OpenMode { Read, Append, Truncate, ReadWrite };
base::Result<int> OpenFd(const std::string& path, OpenMode mode, mode_t perm = 0666);
extern const base::Error ErrNotExist;

// An exclusive advisory lock on the file `path`, held until the object is
// destroyed; it covers other processes too. The file is created with `perm`
// when missing and is never opened through a symbolic link. Acquire waits
// for a holder to let go.
class FileLock {
 public:
  static base::Result<FileLock> Acquire(const std::string& path, mode_t perm = 0600);
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Ownership and permission bits of an existing file.
std::optional<gid_t> GroupId(const std::string& name);  // nullopt: no such group
std::string GroupName(gid_t gid);                       // the number when the group has no name
base::Status SetOwner(const std::string& path, uid_t uid, gid_t gid);
base::Status SetMode(const std::string& path, mode_t mode);

// What the file system records of a file.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  bool symlink = false;  // only when links are not followed
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;  // nanoseconds
  mode_t mode = 0;                                // type and permission bits
  uid_t uid = 0;                                  // owner
  gid_t gid = 0;                                  // group
};
// `followLinks` false: a symbolic link is described itself.
base::Result<FileInfo> StatFile(const std::string& path, bool followLinks = true);

// A regular file opened for reading without following a symbolic link (and
// without waiting on a FIFO), so that what is checked, read and changed is
// one and the same file, whatever is renamed into its place meanwhile.
class OpenedFile {
 public:
  // Fails for a link ("Too many levels of symbolic links"), a missing file
  // (matches ErrNotExist through Is()) and anything but a regular file
  // (ErrNotRegular).
  static base::Result<OpenedFile> Open(const std::string& path);
  OpenedFile(OpenedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), info_(o.info_) {}
  OpenedFile& operator=(OpenedFile&&) = delete;
  OpenedFile(const OpenedFile&) = delete;
  ~OpenedFile();

  // What the file system records of the opened file.
  const FileInfo& Info() const { return info_; }
  // The whole content, at most `limit` bytes (a longer file fails).
  base::Result<std::string> ReadAll(std::size_t limit = 1 << 20);
  // Owner, group and permission bits of the opened file.
  base::Status SetOwnerMode(uid_t uid, gid_t gid, mode_t mode);

 private:
  OpenedFile(int fd, const FileInfo& info) : fd_(fd), info_(info) {}
  int fd_;
  FileInfo info_;
};
extern const base::Error ErrNotRegular;

}  // namespace platform
