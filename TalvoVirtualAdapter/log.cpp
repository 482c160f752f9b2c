/*
 * Builds the library's log lines and appends them to a file, opening and closing it for each line.
 * Log formats the message, puts process, thread and local time in front and passes the line to
 * WriteLogLine, which picks the file and falls back to a second one when the first can't be
 * opened. A failed write is itself reported through Log, with a per-thread flag that stops the
 * recursion. The connectivity note at the end logs only when the answer is not a plain
 * "connected".
 */
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "TalvoVirtualAdapter/internal.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/netstate/netstate.h"
#include "platform/paths.h"

namespace talvo {

namespace {
// Guards both overrides. The path functions return copies, so the lock is not held during file
// access.
std::mutex g_paths_mu;
std::string g_default_override;
std::string g_fallback_override;
thread_local bool t_in_write_report = false;

int OpenAppend(const std::string& path) {
  auto fd = platform::OpenFd(path, platform::OpenMode::Append, 0644);
  return fd ? *fd : -1;
}
}  // namespace

std::string DefaultLogPath() {
  std::lock_guard l(g_paths_mu);
  if (!g_default_override.empty()) return g_default_override;
  return std::string(platform::kDefaultDataDir) + "/log/talvo.log";
}

std::string FallbackLogPath() {
  std::lock_guard l(g_paths_mu);
  if (!g_fallback_override.empty()) return g_fallback_override;
  return "/var/lib/talvo/log/talvo-dll-1.log";
}

void SetLogPathsForTest(const std::string& default_path, const std::string& fallback_path) {
  std::lock_guard l(g_paths_mu);
  g_default_override = default_path;
  g_fallback_override = fallback_path;
}

void WriteLogLine(const char* line) {
  std::string path;
  if (auto data = platform::EnvVar("TALVO_DATA")) {
    path = *data + "/log/talvo.log";
  } else {
    path = DefaultLogPath();
  }
  if (path.size() > 1023) path.resize(1023);
  int fd = OpenAppend(path);
  if (fd < 0) fd = OpenAppend(FallbackLogPath());
  if (fd < 0) return;  // neither file: the line is dropped
  size_t len = std::strlen(line);
  ssize_t n = ::write(fd, line, len);
  // Saved at once because close may change errno.
  int err = errno;
  ::close(fd);
  if (n < 0 && !t_in_write_report) {
    // The report comes back into WriteLogLine; if that write fails too, the set flag ends it
    // there.
    t_in_write_report = true;
    Log("WriteFile : Failed : %d\n", err);
    t_in_write_report = false;
  }
}

void Log(const char* fmt, ...) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char message[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  char line[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"  // a long line is cut at 1023 bytes by design
  // The prefix and the message share 1024 bytes, so a long message loses its end, newline
  // included. Numbers are not zero-padded, and 45678 microseconds print as 45.
  snprintf(line, sizeof line, "[%ld : %ld] : [%hu : %hu : %hu   %hu : %hu : %hu : %hu] : %s",
           static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)),
           static_cast<unsigned short>(local.tm_mday), static_cast<unsigned short>(local.tm_mon + 1),
           static_cast<unsigned short>(local.tm_year + 1900), static_cast<unsigned short>(local.tm_hour),
           static_cast<unsigned short>(local.tm_min), static_cast<unsigned short>(local.tm_sec),
           static_cast<unsigned short>(tv.tv_usec / 1000), message);
#pragma GCC diagnostic pop
  WriteLogLine(line);
}

uint32_t NotifyNetworkStatus() {
  bool connected = false;
  uint32_t rc = platform::netstate::IsConnected(&connected);
  if (rc == 0 && connected) return 0;
  // A query that succeeds without a connection logs "0 : 0"; -1 appears only if the query failed
  // but still set the flag.
  Log("NotifyNetworkStatus: %lu : %d\n", static_cast<unsigned long>(rc), connected ? -1 : 0);
  return 1;
}

}  // namespace talvo
