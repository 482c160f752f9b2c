// The service's command token as the window reads it: the file
// <service data folder>/conf/cmd.token (a setting), 64 lowercase hex
// characters and a line end. Read at the link's init and again before a
// send when the file changed (inode, size, modification time), the last read
// failed, or the service refused the last token. The value never reaches a
// log line; each change of state is logged once at error level.
#pragma once

#include <sys/types.h>

#include <QString>
#include <optional>
#include <string>

namespace ui {

struct CommandTokenState {
  enum class Kind { kOk, kMissing, kUnreadable, kMalformed, kRefused };
  Kind state = Kind::kMissing;
  QString path;
  QString reason;  // empty for kOk; the system's error text for kMissing and kUnreadable
  QString group;   // the file's group (name, or number without a name); empty when there is no file
};

// "ok", "missing", "unreadable", "malformed", "refused".
QString commandTokenStateName(CommandTokenState::Kind k);

class CommandToken {
 public:
  // Reads the file now, whatever was read before.
  void load();
  // The token for the next request, reading the file again when needed;
  // none when no valid token is at hand.
  std::optional<std::string> current();
  // The service answered "Unauthorized" to the last request.
  void refused();
  const CommandTokenState& state() const { return state_; }
  // Forgets everything (tests).
  void reset();

 private:
  struct Identity {
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const Identity&) const = default;
  };
  void set(CommandTokenState::Kind k, const QString& path, const QString& reason, const QString& group);
  std::optional<Identity> identity_;
  std::string token_;
  CommandTokenState state_;
  bool everSet_ = false;
};

}  // namespace ui
