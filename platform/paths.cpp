/*
 * Picks folders from the environment on each call and keeps no state, so a changed variable shows
 * at the next call. Failures come back as error texts naming the path. UserTempDir tests its
 * fallback itself and resets a loose mode, where CheckOwnPrivate refuses one.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string DataDir() {
  const char* v = std::getenv("TALVO_DATA");
  // Only an unset variable gives the default; one set to empty text yields an empty path.
  return v ? v : kDefaultDataDir;
}

std::string AppDir() {
  const char* v = std::getenv("TALVO_APP");
  return v ? v : kDefaultAppDir;
}

namespace {

std::string WithoutFinalSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

base::Status CheckOwnPrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Failf("{}: {}", path, std::strerror(errno));
  // Tested before the mode, since Linux reports links as 0777.
  if (S_ISLNK(st.st_mode)) return base::Failf("{} is a symbolic link", path);
  if (st.st_uid != ::geteuid()) return base::Failf("{} is owned by uid {}, not {}", path, st.st_uid, ::geteuid());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return base::Failf("{} is writable by group or others (mode {:04o})", path, st.st_mode & 07777);
  return {};
}

base::Result<std::string> UserTempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env && env[0] == '/') {
    std::string dir = WithoutFinalSlash(env);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return dir;
  }
  std::string dir = "/tmp/corvanta-" + std::to_string(::geteuid());
  // An existing entry may be anyone's, so it goes on to the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Failf("cannot make {}: {}", dir, std::strerror(errno));
  struct stat st {};
  // lstat does not follow a link, so a planted one fails the folder test.
  if (::lstat(dir.c_str(), &st) != 0) return base::Failf("{}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("{} is not a folder", dir);
  if (st.st_uid != ::geteuid()) return base::Failf("{} is owned by uid {}, not {}", dir, st.st_uid, ::geteuid());
  // Compares all mode bits: 02700 is reset too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return base::Failf("cannot set the mode of {}: {}", dir, std::strerror(errno));
  return dir;
}

}  // namespace platform
