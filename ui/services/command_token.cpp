/*
 * Turns a token file into a value that callers fetch before each request, with a state that says
 * why there is none. Requests go through current(), which calls load() when the file's inode, size
 * or modification time differs from identity_, the configured path moved, or the last state was
 * not kOk. Every outcome passes through set(), which stores the state and logs changes only. After
 * a refusal, refused() marks the state so that the next current() reads the file again.
 */
#include "ui/services/command_token.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/wire/service_wire.h"

namespace ui {

QString commandTokenStateName(CommandTokenState::Kind k) {
  switch (k) {
    case CommandTokenState::Kind::kOk: return "ok";
    case CommandTokenState::Kind::kMissing: return "missing";
    case CommandTokenState::Kind::kUnreadable: return "unreadable";
    case CommandTokenState::Kind::kMalformed: return "malformed";
    case CommandTokenState::Kind::kRefused: return "refused";
  }
  return "unknown";
}

namespace {

QString GroupName(gid_t gid) {
  struct group g;
  struct group* out = nullptr;
  char buf[4096];
  // A group without an entry also returns 0 but leaves out null, so both are checked; either
  // failure falls back to the number.
  if (getgrgid_r(gid, &g, buf, sizeof buf, &out) == 0 && out) return QString::fromLocal8Bit(out->gr_name);
  return QString::number(gid);
}

}  // namespace

void CommandToken::set(CommandTokenState::Kind k, const QString& path, const QString& reason, const QString& group) {
  // The group is stored but not compared, so a change of group alone adds no log line.
  bool changed = !everSet_ || k != state_.state || path != state_.path || reason != state_.reason;
  everSet_ = true;
  // refused() passes references into state_, so a full temporary is built before the old state is
  // overwritten.
  state_ = CommandTokenState{k, path, reason, group};
  if (!changed) return;
  QString line = "Command token " + path + ": " + commandTokenStateName(k);
  if (!reason.isEmpty()) line += " (" + reason + ")";
  TalLog::error(line);
}

void CommandToken::load() {
  const QString path = settings().commandTokenPath();
  const std::string p = path.toStdString();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Saved first, since the calls below may change errno.
    int e = errno;
    identity_.reset();
    token_.clear();
    set(e == ENOENT ? CommandTokenState::Kind::kMissing : CommandTokenState::Kind::kUnreadable, path,
        QString::fromLocal8Bit(std::strerror(e)), {});
    return;
  }
  const QString group = GroupName(st.st_gid);
  Identity id{st.st_ino, st.st_size, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  // Taken before the file is opened: if it is replaced in between, the identity is the older one
  // and the next current() reads again.
  identity_ = id;
  token_.clear();
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set(CommandTokenState::Kind::kUnreadable, path, QString::fromLocal8Bit(std::strerror(errno)), group);
    return;
  }
  std::string contents;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      set(CommandTokenState::Kind::kUnreadable, path, QString::fromLocal8Bit(std::strerror(e)), group);
      return;
    }
    if (n == 0) break;
    contents.append(buf, static_cast<std::size_t>(n));
    // Full chunks of 256 stop at 4352 bytes, so a huge file can't fill memory.
    if (contents.size() > 4096) break;  // far beyond a token: malformed anyway
  }
  ::close(fd);
  auto token = uiwire::ReadToken(contents);
  std::fill(contents.begin(), contents.end(), '\0');
  if (!token) {
    set(CommandTokenState::Kind::kMalformed, path, QString::fromStdString(token.error().Text()), group);
    return;
  }
  token_ = std::move(*token);
  set(CommandTokenState::Kind::kOk, path, {}, group);
}

std::optional<std::string> CommandToken::current() {
  bool reread = !everSet_ || state_.state != CommandTokenState::Kind::kOk || state_.path != settings().commandTokenPath();
  if (!reread) {
    struct stat st {};
    if (::stat(state_.path.toStdString().c_str(), &st) != 0) {
      reread = true;
    } else {
      Identity id{st.st_ino, st.st_size,
                  static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
      reread = !identity_ || !(*identity_ == id);
    }
  }
  if (reread) load();
  if (state_.state != CommandTokenState::Kind::kOk) return std::nullopt;
  return token_;
}

void CommandToken::refused() {
  set(CommandTokenState::Kind::kRefused, state_.path.isEmpty() ? settings().commandTokenPath() : state_.path,
      "the service answered Unauthorized", state_.group);
}

void CommandToken::reset() {
  identity_.reset();
  token_.clear();
  state_ = {};
  everSet_ = false;
}

}  // namespace ui
