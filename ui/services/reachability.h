// The reachability watcher: whether the internet can be reached, judged by
// opening TCP connections to the DNS port of three public resolvers
// (settings). It checks once at start; a re-check on each connectivity change
// and one every 12 s sit behind switches that are off. Each verdict is
// signalled, whether anyone listens or not.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

namespace kit {
class UiTimer;
}

namespace ui {

class Reachability : public QObject {
  Q_OBJECT

 public:
  static Reachability& getInstance();
  Reachability();
  ~Reachability() override;

  // Which triggers run besides the check at start.
  static inline bool networkStateChangeCheck = false;
  static inline bool timerBasedCheck = false;
  static constexpr int kTickSeconds = 12;

  void init();
  // Starts one check; its verdict is signalled.
  void checkInternet();
  // One more probe of the first resolver, only logged.
  void pingtest();
  // The three resolvers at once: true at the first that accepts, false once
  // all three have failed.
  void _checkInternetAccess(std::function<void(bool)> done);
  // Whether a TCP connection to the address's port (setting, 53) opens
  // within the probe time-out (setting, 5 s of the clock).
  void _pingDns(const QString& address, std::function<void(bool)> done);
  void _tick();

  bool initialised() const { return initialised_; }

 signals:
  void reachabilityChanged(bool alive);

 private:
  bool initialised_ = false;
  QPointer<kit::UiTimer> timer_;
  bool subscribed_ = false;
};

}  // namespace ui
