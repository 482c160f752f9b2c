#include "runner/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace runner {

namespace {
constexpr char kRaise[] = "raise\n";
}

SingleInstance::SingleInstance(const QString& name, const QString& dir) : name_(name), dir_(dir) {
  if (dir_.isEmpty()) dir_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir_.isEmpty()) dir_ = QDir::tempPath();
}

SingleInstance::~SingleInstance() {
  delete server_;
  if (lock_) lock_->unlock();
}

bool SingleInstance::TryAcquire() {
  QDir().mkpath(dir_);
  lock_ = std::make_unique<QLockFile>(lock_path());
  // Held for the life of the process; never treated as stale by age.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) {
    holder_ = 0;
    return true;
  }
  qint64 pid = 0;
  QString host, app;
  holder_ = lock_->getLockInfo(&pid, &host, &app) ? pid : -1;
  lock_.reset();
  return false;
}

bool SingleInstance::Listen(std::function<void()> on_raise) {
  if (!lock_) return false;
  delete server_;
  server_ = new QLocalServer();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket left by a copy that crashed: ours now, since we hold the lock.
  QLocalServer::removeServer(socket_path());
  if (!server_->listen(socket_path())) return false;
  QObject::connect(server_, &QLocalServer::newConnection, server_, [this, on_raise] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::readyRead, s, [s, on_raise] {
        while (s->canReadLine()) {
          if (s->readLine() == kRaise && on_raise) on_raise();
        }
      });
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    }
  });
  return true;
}

bool SingleInstance::AskFirstToRaise(int timeout_ms) {
  QLocalSocket s;
  s.connectToServer(socket_path());
  if (!s.waitForConnected(timeout_ms)) return false;
  s.write(kRaise);
  bool ok = s.waitForBytesWritten(timeout_ms);
  s.disconnectFromServer();
  if (s.state() != QLocalSocket::UnconnectedState) s.waitForDisconnected(timeout_ms);
  return ok;
}

}  // namespace runner
