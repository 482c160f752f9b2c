// One running copy per user session. The first start takes a lock file in the
// session's runtime folder; taking it is one atomic step, so of two starts at
// the same moment exactly one wins. The winner listens on a local socket
// beside it, on which a later start asks it to raise its window.
#pragma once

#include <QLockFile>
#include <QString>
#include <functional>
#include <memory>

class QLocalServer;

namespace runner {

class SingleInstance {
 public:
  // `dir` empty: the session's runtime folder (XDG_RUNTIME_DIR).
  explicit SingleInstance(const QString& name = "Corvanta", const QString& dir = QString());
  ~SingleInstance();

  // Takes the lock; false when another copy holds it.
  bool TryAcquire();
  // What the start-up line shows: 0 when no other copy held the lock, else
  // the holder's process id (-1 while the holder is still writing it).
  qint64 HolderValue() const { return holder_; }

  // The first copy: calls `on_raise` whenever a later start asks.
  bool Listen(std::function<void()> on_raise);
  // A later copy: asks the first one to raise its window. False when it
  // cannot be reached (it has no window yet).
  bool AskFirstToRaise(int timeout_ms = 1000);

  QString lock_path() const { return dir_ + "/" + name_ + ".lock"; }
  QString socket_path() const { return dir_ + "/" + name_ + ".sock"; }

 private:
  QString name_;
  QString dir_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
  qint64 holder_ = 0;
};

}  // namespace runner
