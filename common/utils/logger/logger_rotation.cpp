// The live log file, its rotation and the compression of rotated files.
#include "common/utils/logger/logger.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>

#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/crash.h"
#include "common/utils/logger/logger_internal.h"
#include "common/utils/zip.h"
#include "platform/fs.h"

namespace logger {

using namespace internal;
using base::Duration;
using base::TimePoint;

// -------------------------------------------------------------- compressors

base::Result<std::string> ZipFile(const std::string& path) { return utils::Zip(path + ".zip", {path}); }

// Reads the whole file into memory, so the need grows with the size of the rotated log. The source
// file is left in place; startCompression removes it after success.
base::Result<std::string> GzipFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Failf("open {}: {}", path, ErrnoText(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Failf("read {}: {}", path, ErrnoText(errno));
  std::string dst = path + ".gz";
  auto opened = platform::OpenFd(dst, platform::OpenMode::Truncate);
  if (!opened) return base::Failf("open {}: {}", dst, opened.error());
  int fd = *opened;
  // On success gz owns fd and gzclose closes it too; the separate close below is for the failure
  // case alone.
  gzFile gz = gzdopen(fd, "wb");
  if (!gz) {
    ::close(fd);
    return base::Failf("gzip {}: cannot open", dst);
  }
  std::size_t off = 0;
  bool ok = true;
  while (off < data.size() && ok) {
    // gzwrite takes an unsigned length and returns an int, so the data goes in pieces of at most 1
    // MiB: 2.5 MiB takes three calls.
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size() - off, 1 << 20));
    ok = gzwrite(gz, data.data() + off, chunk) == static_cast<int>(chunk);
    off += chunk;
  }
  // gzclose stands first in the condition so that it runs even after a failed write. It also
  // flushes the last data, so its result can reveal an error the writes did not.
  ok = (gzclose(gz) == Z_OK) && ok;
  if (!ok) return base::Failf("gzip {}: write failed", dst);
  return dst;
}

// -------------------------------------------------------------- live file

std::shared_ptr<FdOutput> getLogFile(const std::string& path) {
  fs::path p(path);
  std::error_code ec;
  fs::path dir = p.parent_path();
  if (!dir.empty()) {
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
    // Applied to a folder that already exists as well, so that other users can reach the log
    // inside it. Errors in ec are passed over; if the folder is unusable, the open below reports
    // it.
    fs::permissions(dir, fs::perms(0755), ec);
  }
  // Readable by every local user (the window and the diagnostics upload only
  // read it), writable by the service alone: a log anyone could write lines
  // into would be uploaded as the service's own.
  auto fd = platform::OpenFd(path, platform::OpenMode::Append, 0644);
  if (!fd) {
    logger::Infof("failed to open log file..ERROR: open {}: {}", path, fd.error());
    return nullptr;
  }
  (void)::fchmod(*fd, 0644);  // a file left by an older version may be 0666
  return std::make_shared<FdOutput>(*fd, true);
}

// Gives the live file its fixed name and makes it the process output. If it cannot be opened, the
// record holds no file and an empty path, the output stays where it was, and the rotation routine
// skips its checks.
void LoggerConfig::logInitV1() {
  std::string path;
  {
    std::lock_guard l(mu);
    LogFileCreationTime = base::Now();
    path = (fs::path(LogDir) / (LogFilePrefix + ".log")).string();
  }
  std::error_code ec;
  // logInit leaves a symlink under this same name. Without its removal the open would follow it
  // and append to a dated file. symlink_status looks at the link itself, not at its target.
  if (fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path, ec);
  auto f = getLogFile(path);
  {
    std::lock_guard l(mu);
    currentLogFile = f;
    currentLogPath = f ? path : std::string();
  }
  if (f) SetOutput(f);
}

// Reads LogDir, LogFilePrefix and the layout, so the caller must hold mu. A second request for
// 09:00:00 gives "talvo_20261216T090000-1.log", the next one "-2".
std::string LoggerConfig::rotatedName(TimePoint t) {
  std::string stem =
      (fs::path(LogDir) / (LogFilePrefix + "_" + base::FormatLayout(t, LogFileTimestampFormat.c_str()))).string();
  // Two rotations within one second of the layout would share a name, and the
  // second copy would be appended to a file that is being archived and then
  // removed. Such a name gets a counter.
  auto taken = [](const std::string& p) {
    std::error_code ec;
    // The archives are checked too, because the plain file disappears once compressed while its
    // name must stay taken.
    return fs::exists(p, ec) || fs::exists(p + ".zip", ec) || fs::exists(p + ".gz", ec);
  };
  std::string name = stem + ".log";
  for (int i = 1; taken(name); ++i) name = fmt::format("{}-{}.log", stem, i);
  return name;
}

// Locks mu itself, so the caller must not hold it: std::mutex cannot be locked twice by one
// thread.
void LoggerConfig::startCompression(const std::string& path) {
  CompressionType type;
  {
    std::lock_guard l(mu);
    type = LogRotationConfig->CompressionType;
  }
  // The task may outlive this call, so path and type are captured by value and the record is not
  // touched.
  utils::GoGuarded([path, type] {
    base::Result<std::string> r = type == ZipCompressionType    ? ZipFile(path)
                                  : type == GzipCompressionType ? GzipFile(path)
                                                                : base::Failf("unknown compression type {}", type);
    if (!r) {
      logger::Errorf("failed to gzip file: {} ERROR: {}", path, r.error());
      return;
    }
    std::error_code ec;
    // Reached after a successful archive only; on an error, such as an unknown type, the rotated
    // file stays uncompressed.
    fs::remove(path, ec);
  });
}

// Copies the live file aside and empties it in place. The file keeps its name and identity, so the
// output already open on it goes on working without a SetOutput.
void LoggerConfig::logRotate() {
  std::string live, copyPath;
  {
    std::lock_guard l(mu);
    LogFileCreationTime = base::Now();
    live = currentLogPath;
    copyPath = rotatedName(LogFileCreationTime);
  }
  auto copy = getLogFile(copyPath);
  if (!copy) return;
  auto opened = platform::OpenFd(live, platform::OpenMode::Read);
  if (!opened) {
    logger::Errorf("Failed to open {} file, ERROR: open {}: {}", live, live, opened.error());
    return;
  }
  int rfd = *opened;
  std::string copyErr, truncErr;
  {
    // No line may fall between the copy and the truncation.
    auto hold = LockOutput();
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        copyErr = fmt::format("read {}: {}", live, ErrnoText(errno));
        break;
      }
      ssize_t off = 0;
      while (off < n) {
        // A write may take fewer bytes than asked: if 40000 of 65536 are taken, the next call
        // sends the remaining 25536.
        ssize_t w = ::write(copy->fd(), buf + off, static_cast<std::size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          copyErr = fmt::format("write {}: {}", copyPath, ErrnoText(errno));
          break;
        }
        off += w;
      }
      // The break in the write loop leaves that loop alone; this check ends the reading as well.
      if (!copyErr.empty()) break;
    }
    // Runs only after a complete copy, so a failed read or write leaves the live lines where they
    // are. The live file is open for appending, so the next line lands at its new end, offset 0.
    if (copyErr.empty() && ::truncate(live.c_str(), 0) != 0) {
      truncErr = fmt::format("truncate {}: {}", live, ErrnoText(errno));
    }
  }
  ::close(rfd);
  // Errors are only noted while hold is in force and logged here, since the log output is the very
  // thing hold locks.
  if (!copyErr.empty()) {
    logger::Errorf("Failed to backup log file..ERROR: {}", copyErr);
    return;
  }
  if (!truncErr.empty()) {
    logger::Errorf("Failed to Truncate log file, ERROR: {}", truncErr);
    return;
  }
  copy.reset();  // the archive is made from the closed copy
  startCompression(copyPath);
}

// Switches to a fresh dated file and points "<prefix>.log" at it. The order matters: the output
// moves to the new file first, then the old one is let go and compressed.
void LoggerConfig::logInit() {
  std::string newPath, link;
  {
    std::lock_guard l(mu);
    LogFileCreationTime = base::Now();
    newPath = rotatedName(LogFileCreationTime);
    link = (fs::path(LogDir) / (LogFilePrefix + ".log")).string();
  }
  auto f = getLogFile(newPath);
  if (!f) return;  // keep writing to the file we have
  std::shared_ptr<FdOutput> prev;
  std::string prevPath;
  {
    std::lock_guard l(mu);
    previousLogFile = currentLogFile;
    previousLogPath = currentLogPath;
    currentLogFile = f;
    currentLogPath = newPath;
    prev = previousLogFile;
    prevPath = previousLogPath;
  }
  SetOutput(f);
  std::error_code ec;
  // Checks the link itself, so a dangling link is found as well; followed to its missing target it
  // would look absent and creating the new link would fail.
  if (fs::exists(fs::symlink_status(link, ec))) fs::remove(link, ec);
  fs::create_symlink(newPath, link, ec);
  if (ec) logger::Errorf("Failed to create symlink ERROR: symlink {} {}: {}", newPath, link, ec.message());
  logger::Infof("logfile created: {}", newPath);
  // On the first call there is no previous file and nothing to archive.
  if (prev) {
    logger::Infof("closing logfile: {}", prevPath);
    {
      std::lock_guard l(mu);
      previousLogFile.reset();
    }
    // Both references held here are dropped before compression starts, so that this record no
    // longer keeps the old file open.
    prev.reset();
    startCompression(prevPath);
  }
}

// ---------------------------------------------------------------- routines

void LoggerConfig::rotationRoutine(LogRotateVersion version) {
  auto ticker = base::Ticker::New(10 * base::Second);
  {
    std::lock_guard l(mu);
    LogRotationConfig->rotationRunning = true;
  }
  // Init opened the live file before it started this routine.
  logger::Error(version == LogRotateVersion1 ? "Starting Log Rotation V1 routine" : "Starting Log Rotation routine");
  std::shared_ptr<base::Timer> timer;
  for (;;) {
    {
      std::lock_guard l(mu);
      timer = LogRotationConfig->RotateTriggerTimer;
      if (!timer) timer = LogRotationConfig->RotateTriggerTimer = StartedTimer(LogRotationConfig->NextRotateTime);
    }
    bool tick = false;
    base::Select({base::Case(ticker->C(), [&](auto) { tick = true; }), base::Case(timer->C(), [](auto) {})});
    if (tick) {
      std::lock_guard l(mu);
      // Leaving the loop also releases this lock, so mu can be taken again after it.
      if (!LogRotate) break;
      continue;
    }
    logger::Trace("Log Rotate Triggered");
    std::string live;
    int64_t limit;
    Duration maxAge;
    TimePoint created, now = base::Now();
    {
      std::lock_guard l(mu);
      // Set at each check, whether or not the file is then rotated.
      LogRotationConfig->LastRotateTime = now;
      live = currentLogFile ? currentLogPath : std::string();
      limit = LogRotationConfig->Size;
      maxAge = LogRotationConfig->Duration;
      created = LogFileCreationTime;
    }
    std::error_code ec;
    const auto size = live.empty() ? std::uintmax_t(-1) : fs::file_size(live, ec);
    if (!live.empty() && !ec) {
      // Size must exceed the limit while age need only reach it: 200 bytes with a limit of 200
      // stay, 201 are rotated, and a file exactly 2 h old is rotated at a 2 h limit.
      if (static_cast<int64_t>(size) > limit || now - created >= maxAge) {
        // version was fixed when the routine started, so a changed setting does not alter a
        // running routine.
        if (version == LogRotateVersion1) {
          logRotate();
        } else {
          logInit();
        }
      }
    }
    std::lock_guard l(mu);
    rearm(LogRotationConfig->RotateTriggerTimer, LogRotationConfig->NextRotateTime);
  }
  logger::Error(version == LogRotateVersion1 ? "Stopping Log Rotation V1 routine" : "Stopping Log Rotation routine");
  ticker->Stop();
  std::lock_guard l(mu);
  LogRotationConfig->rotationRunning = false;
  if (LogRotationConfig->RotateTriggerTimer) LogRotationConfig->RotateTriggerTimer->Stop();
}

void LoggerConfig::doLogRotateV1() { rotationRoutine(LogRotateVersion1); }
void LoggerConfig::doLogRotate() { rotationRoutine(LogRotateVersion0); }

}  // namespace logger
