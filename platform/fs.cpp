/*
 * Puts the file system calls behind result types, with the system's error text in the failures.
 * Whole-file writes share one path: the content goes to a temporary file in the target's folder
 * and takes the final name in one step, by rename to replace or by link to create. Descriptors are
 * opened close-on-exec, and the lock and the opened file own theirs until destroyed. Cleanup calls
 * can change errno, so it is saved before them wherever it is still needed.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

const base::Error ErrFileExists = base::Error::New("file exists");
// Taken from strerror, so that a missing file reads like any other system failure and can still be
// matched as a value.
const base::Error ErrNotExist = base::Error::New(std::strerror(ENOENT));
const base::Error ErrNotRegular = base::Error::New("not a regular file");

namespace {

// Writes `data` to a new temporary file beside `path` (mkostemp: random name,
// O_CREAT|O_EXCL, so an existing name or link there is never opened), with
// mode `mode`, flushed unless `flush` says otherwise. On success `*tmp` names
// it.
base::Status WriteTemp(const std::string& path, std::string_view data, mode_t mode, std::string* tmp,
                       Flush flush = Flush::Durable) {
  std::string name = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::Failf("open {}: {}", name, std::strerror(errno));
  // Only for failures while `fd` is open: it closes the descriptor and removes the file. errno is
  // copied first because both calls may overwrite it.
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return base::Failf("{} {}: {}", what, name, std::strerror(e));
  };
  // mkostemp creates the file with mode 0600, and fchmod is not subject to the umask, so the file
  // gets exactly `mode`.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  const char* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take only part of the data; the loop goes on from the first byte not yet written.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  // The flush must come before the caller's rename or link, or a power failure could leave the
  // final name on incomplete content.
  if (flush == Flush::Durable && ::fsync(fd) != 0) return fail("write");
  // A late write error can show up only here. `fail` is not used, since it would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    return base::Failf("write {}: {}", name, std::strerror(e));
  }
  *tmp = std::move(name);
  return {};
}

}  // namespace

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, Flush flush) {
  std::string tmp;
  if (auto st = WriteTemp(path, data, mode, &tmp, flush); !st) return st;
  // The temporary file lies in the same folder, hence normally on the same file system, which
  // rename needs to swap the name in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Failf("rename {}: {}", path, std::strerror(e));
  }
  return {};
}

base::Status CreateFileExclusive(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  if (auto st = WriteTemp(path, data, mode, &tmp); !st) return st;
  // link(2) fails with EEXIST when anything, a dangling link included, has the name.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Kept before the unlink, which runs on success too: by then `path` is a second name of the same
  // file, and only the temporary name goes.
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return {};
  if (e == EEXIST) return base::Fail(ErrFileExists);
  return base::Failf("link {}: {}", path, std::strerror(e));
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<int> OpenFd(const std::string& path, OpenMode mode, mode_t perm) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::Append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    case OpenMode::Truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case OpenMode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
  }
  int fd = ::open(path.c_str(), flags, perm);
  if (fd < 0) {
    if (errno == ENOENT) return base::Fail(ErrNotExist);
    return base::Fail(base::Error::New(std::strerror(errno)));
  }
  return fd;
}

base::Result<FileLock> FileLock::Acquire(const std::string& path, mode_t perm) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return base::Fail(base::Error::New(std::strerror(errno)));
  // Blocks until the lock is free; a signal that interrupts the wait just starts it again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::New(std::strerror(e)));
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  // A moved-from lock holds -1 and must not close anything, or it would release the lock of its
  // new owner.
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor lets the lock go
}

std::optional<gid_t> GroupId(const std::string& name) {
  group g{};
  group* found = nullptr;
  // Holds the strings the entry points to. ERANGE means it is too small, so it doubles (4096,
  // 8192, ...) until the entry fits; other errors leave `found` null.
  std::string buf(4096, '\0');
  while (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (!found) return std::nullopt;
  return found->gr_gid;
}

std::string GroupName(gid_t gid) {
  group g{};
  group* found = nullptr;
  std::string buf(4096, '\0');
  while (::getgrgid_r(gid, &g, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (!found) return std::to_string(gid);
  return found->gr_name;
}

base::Status SetOwner(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) return base::Failf("chown {}: {}", path, std::strerror(errno));
  return {};
}

base::Status SetMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return base::Failf("chmod {}: {}", path, std::strerror(errno));
  return {};
}

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo i;
  i.regular = S_ISREG(st.st_mode);
  i.directory = S_ISDIR(st.st_mode);
  i.symlink = S_ISLNK(st.st_mode);
  i.size = static_cast<int64_t>(st.st_size);
  i.modTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  i.mode = st.st_mode;
  i.uid = st.st_uid;
  i.gid = st.st_gid;
  return i;
}

}  // namespace

base::Result<FileInfo> StatFile(const std::string& path, bool followLinks) {
  struct stat st;
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return base::Fail(base::Error::New(std::strerror(errno)));
  return InfoOf(st);
}

base::Result<OpenedFile> OpenedFile::Open(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one. Both kinds are then turned away by the type check.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Fail(ErrNotExist);
    return base::Fail(base::Error::New(std::strerror(errno)));
  }
  struct stat st;
  // Asks the descriptor, not the path, so the type check holds for the very file that is read
  // later.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Error::New(std::strerror(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(ErrNotRegular);
  }
  return OpenedFile(fd, InfoOf(st));
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::string> OpenedFile::ReadAll(std::size_t limit) {
  std::string text;
  char buf[4096];
  // pread takes its own offset, so each call starts at the beginning of the file and leaves the
  // descriptor's position alone.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(std::strerror(errno)));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so a file that keeps growing is given up at most one 4096-byte
    // block past `limit`; exactly `limit` bytes still pass.
    if (text.size() > limit) return base::Failf("longer than {} bytes", limit);
    at += n;
  }
}

base::Status OpenedFile::SetOwnerMode(uid_t uid, gid_t gid, mode_t mode) {
  // Owner before mode: a change of owner can clear the set-user-ID and set-group-ID bits, which
  // the fchmod then sets as asked.
  if (::fchown(fd_, uid, gid) != 0) return base::Failf("chown: {}", std::strerror(errno));
  if (::fchmod(fd_, mode) != 0) return base::Failf("chmod: {}", std::strerror(errno));
  struct stat st;
  // Refreshed so that Info() shows the new owner and mode.
  if (::fstat(fd_, &st) == 0) info_ = InfoOf(st);
  return {};
}

}  // namespace platform
