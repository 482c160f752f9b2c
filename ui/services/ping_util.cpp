#include "ui/services/ping_util.h"

#include <QMetaObject>
#include <QRegularExpression>
#include <csignal>

#include "platform/process.h"
#include "quill/widgets/ui_timer.h"
#include "ui/config/feature.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/utils/utils.h"

namespace ui {

QString PingInfo::toString() const {
  double secs = duration.count() / 1000.0;
  int h = int(secs / 3600), m = int(secs / 60) % 60;
  double s = secs - h * 3600 - m * 60;
  return QString("SEQ: %1; TTL: %2; Duration: %3:%4:%5")
      .arg(seq)
      .arg(ttl)
      .arg(h)
      .arg(m, 2, 10, QChar('0'))
      .arg(QString::asprintf("%09.6f", s));
}

std::optional<PingInfo> parseUnixPingLine(const QString& line) {
  static const QRegularExpression re(R"(icmp_seq=(\d+) ttl=(\d+) time=((\d+).?(\d+)))");
  if (line.contains("bytes from")) {
    auto m = re.match(line);
    if (!m.hasMatch()) return std::nullopt;
    PingInfo p;
    p.seq = m.captured(1).toInt();
    p.ttl = m.captured(2).toInt();
    // The time as printed ("0.045", "14.2", "123"), in milliseconds.
    p.duration = std::chrono::duration<double, std::milli>(m.captured(3).toDouble());
    p.reply = true;
    return p;
  }
  if (line.contains("Request timeout") || line.contains("no answer yet for icmp_seq=")) return PingInfo{};
  return std::nullopt;
}

std::optional<PingInfo> parseWindowsPingLine(const QString& line) {
  static const QRegularExpression re(R"(bytes=(\d+) time=(\d+)ms TTL=(\d+))");
  if (line.startsWith("Reply from")) {
    auto m = re.match(line);
    if (!m.hasMatch()) return std::nullopt;
    PingInfo p;
    p.seq = m.captured(1).toInt();
    p.ttl = m.captured(3).toInt();
    p.duration = std::chrono::duration<double, std::milli>(m.captured(2).toDouble());
    p.reply = true;
    return p;
  }
  if (line.contains("Request timeout") || line.contains("Request timed out")) return PingInfo{};
  return std::nullopt;
}

PingUtil& PingUtil::getInstance() {
  static PingUtil p;
  return p;
}

PingUtil::PingUtil() = default;

PingUtil::~PingUtil() {
  if (process_) {
    // A program that ended already cannot take the signal; the wait reaps it all the same.
    base::IgnoreError(process_->Signal(SIGTERM), "the program may have ended on its own");
    process_->Wait();
  }
}

void PingUtil::init() {
  initialised_ = true;
  PING = Feature::RECONNECT_FROM_QUILL;
  TalLog::debug("Ping init");
  if (!PING) {
    TalLog::debug("Not Ping");
    return;
  }
  // This build checks as Windows does: a probe every 10 s.
  INTERVAL = 10;
  MAX_TIMEOUT_SECONDS = 20;
  startPingAndroid();
}

void PingUtil::startPingAndroid() {
  TalLog::debug("startPingAndroid");
  if (timer_) timer_->cancel();
  timer_ = kit::UiTimer::periodic(this, base::Second * INTERVAL, [this] { tick(); });
}

void PingUtil::tick() {
  TalLog::trace("tick");
  QString verdict = QString("isReachable:") + (isReachable ? "true" : "false");
  TalLog::trace(verdict);
  TalLog::error(verdict);
  QPointer<PingUtil> self(this);
  simpleGetWithHttpsUrl([self](std::optional<HttpAnswer> answer) {
    if (self) self->onProbe(answer.has_value());
  });
}

void PingUtil::onProbe(bool answered) {
  TalLog::debug(QString("tick() > Internet check ping to server isWorkingInternet : ") + (answered ? "true" : "false"));
  TalLog::debug(QString("Ping : ") + (answered ? "0" : "-1"));
  if (!answered) {
    TalLog::debug(QString("Ping : timeout %1").arg(count_));
    ++count_;
    isReachable = false;
    if (count_ * INTERVAL >= MAX_TIMEOUT_SECONDS) {
      TalLog::debug("send timeout");
      emit reachabilityChanged(false);
      count_ = 0;
    }
    return;
  }
  isReachable = true;
  if (count_ > 0) emit reachabilityChanged(true);
  count_ = 0;
}

void PingUtil::startPingDesktop() {
  TalLog::debug("startPingDesktop");
  base::Status st = ping(INTERVAL, [this](const PingInfo& info) { onRecord(info); });
  if (!st) TalLog::error("ping cannot start: " + QString::fromStdString(st.error().Text()));
  TalLog::debug("done");
}

void PingUtil::onRecord(const PingInfo& info) {
  if (info.reply) {
    isReachable = true;
    if (count_ > 0) emit reachabilityChanged(true);
    count_ = 0;
    TalLog::debug(QString("Successs Ping : %1").arg(qint64(info.duration.count())));
    return;
  }
  isReachable = false;
  ++count_;
  TalLog::debug(QString("Ping : timeout %1").arg(count_));
  TalLog::error(QString("Ping failed : timeout %1").arg(count_));
  if (count_ * INTERVAL >= MAX_TIMEOUT_SECONDS) {
    emit reachabilityChanged(false);
    count_ = 0;
  }
}

base::Status PingUtil::ping(double interval, std::function<void(const PingInfo&)> onRecord) {
  onRecord_ = std::move(onRecord);
  pending_.clear();
  // "-O" makes iputils print a line for a lost reply, which the parser reads as a time-out.
  std::vector<std::string> args{settings().pingTarget.toStdString(), "-O", "-s 64",
                                "-i " + QString::number(interval).toStdString()};
  // The output arrives on the process's reader thread; the destructor waits
  // for that thread, so `this` outlives every call, and a queued call to a
  // watcher that is gone is dropped by Qt.
  auto started = platform::Process::Start(
      settings().pingProgram.toStdString(), args, {},
      [this](std::string_view out) {
        QByteArray chunk(out.data(), qsizetype(out.size()));
        QMetaObject::invokeMethod(this, [this, chunk] { feed(chunk); }, Qt::QueuedConnection);
      },
      [](std::string_view) {});
  if (!started) return base::Fail(started.error());
  if (process_) {
    // A program that ended already cannot take the signal; the wait reaps it all the same.
    base::IgnoreError(process_->Signal(SIGTERM), "the program may have ended on its own");
    process_->Wait();
  }
  process_ = std::move(*started);
  return {};
}

void PingUtil::feed(const QByteArray& chunk) {
  pending_ += chunk;
  qsizetype nl;
  while ((nl = pending_.indexOf('\n')) >= 0) {
    QString line = QString::fromUtf8(pending_.left(nl)).trimmed();
    pending_.remove(0, nl + 1);
    // This build reads the ping program of the system it runs on.
    if (auto info = parseUnixPingLine(line); info && onRecord_) onRecord_(*info);
  }
}

}  // namespace ui
