// The ping watcher: whether the internet answers, for the home screen's own
// reconnect logic. It keeps the last verdict in isReachable and signals each
// change (false when the path has been lost for MAX_TIMEOUT_SECONDS, true at
// the first answer after a failure). It runs only where RECONNECT_FROM_QUILL
// is on; this build (the Windows behaviour) leaves it off, so init only logs.
//
// Two ways of checking: an HTTPS probe every INTERVAL seconds on a UiTimer
// (startPingAndroid, tick; the Windows way), or the system's ping program
// running continuously with its output parsed line by line
// (startPingDesktop, ping).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/base/error.h"

namespace kit {
class UiTimer;
}
namespace platform {
class Process;
}

namespace ui {

// One result line of the ping program: a reply or a time-out.
struct PingInfo {
  int seq = 0;
  int ttl = 0;
  std::chrono::duration<double, std::milli> duration{0};
  bool reply = false;
  // "SEQ: 3; TTL: 117; Duration: 0:00:00.014200"
  QString toString() const;
};

// iputils' lines: "64 bytes from 192.0.2.1: icmp_seq=3 ttl=117 time=14.2 ms"
// is a reply (the time as printed, in milliseconds); "Request timeout ..."
// and "no answer yet for icmp_seq=N" (printed with -O) are time-outs; any
// other line is nothing.
std::optional<PingInfo> parseUnixPingLine(const QString& line);
// Windows' lines: "Reply from 192.0.2.1: bytes=32 time=15ms TTL=117" gives
// sequence 32 (the bytes= value), TTL 117, 15 ms; "Request timed out" /
// "Request timeout" is a time-out.
std::optional<PingInfo> parseWindowsPingLine(const QString& line);

class PingUtil : public QObject {
  Q_OBJECT

 public:
  static PingUtil& getInstance();
  PingUtil();
  ~PingUtil() override;

  static inline bool PING = false;
  static inline int INTERVAL = 4;
  static inline int MAX_TIMEOUT_SECONDS = 20;
  // The last verdict; false until a check has answered.
  static inline bool isReachable = false;

  void init();
  void startPingAndroid();
  // One probe; the verdict is handled when it answers.
  void tick();
  void startPingDesktop();
  // Starts the ping program toward the pingTarget setting, every `interval`
  // seconds; each parsed line reaches `onRecord` on the event loop. Fails
  // when the program cannot be started.
  base::Status ping(double interval, std::function<void(const PingInfo&)> onRecord);

  int failureCount() const { return count_; }
  bool initialised() const { return initialised_; }

 signals:
  // The stream of verdicts.
  void reachabilityChanged(bool reachable);

 private:
  void onProbe(bool answered);
  void onRecord(const PingInfo& info);
  void feed(const QByteArray& chunk);

  bool initialised_ = false;
  int count_ = 0;
  QPointer<kit::UiTimer> timer_;
  std::unique_ptr<platform::Process> process_;
  QByteArray pending_;
  std::function<void(const PingInfo&)> onRecord_;
};

}  // namespace ui
