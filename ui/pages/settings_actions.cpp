// The settings screen's log actions, its notices and the service-reset wait.
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <chrono>

#include "common/base/clock.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/text.h"
#include "quill/widgets/toast.h"
#include "ui/app/tal_theme.h"
#include "ui/pages/settings_page.h"
#include "ui/services/tallog.h"
#include "ui/services/tallog_reporter.h"
#include "ui/services/tprefs.h"

namespace ui {

namespace {

constexpr base::Duration kNoticeDuration = base::Second * 2;

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count();
}

// The timer icon of the reset wait dialog.
QPixmap timerIcon(const QColor& c) {
  const qreal dpr = 2;
  QPixmap pm(QSize(48, 48) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(c, 3.5);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(8, 11, 32, 32));
  p.drawLine(QPointF(20, 5), QPointF(28, 5));
  p.drawLine(QPointF(24, 5), QPointF(24, 11));
  p.drawLine(QPointF(24, 27), QPointF(24, 18));
  p.drawLine(QPointF(24, 27), QPointF(31, 27));
  p.drawLine(QPointF(38, 12), QPointF(41, 15));
  return pm;
}

}  // namespace

void SettingsPageState::showUploadMessage(const QString& text) {
  TalLog::debug("showUploadMessage = " + text);
  if (!mounted()) return;
  kit::ToastLook look;
  look.box = QColor(0, 0, 0, 0xB3);  // dark, translucent
  kit::showToast(widget_, text, kNoticeDuration, look);
}

void SettingsPageState::showToastMessage(const QString& text) {
  TalLog::debug("showTestMessage = " + text);
  if (!mounted()) return;
  kit::ToastLook look;
  look.maxLines = 5;
  kit::showToast(widget_, text, kNoticeDuration, look);
}

void SettingsPageState::clearLogFile() {
  // The UI log's own trim: it holds the append lock from the first read to
  // the last write, so no line written meanwhile is lost.
  bool failed = false;
  TalLog::clearLogFile(&failed);
  showUploadMessage(failed ? "Logs clearing failed." : "Old logs cleared successfully.");
}

base::Status SettingsPageState::enableDebugLogs(bool enabled) {
  TPrefs& prefs = TPrefs::getInstance();
  auto stored = prefs.getInt("log_level");
  long long old = stored && stored->has_value() ? **stored : 2;
  // With no level stored, switching off stores 2 as well: 6 would turn trace
  // logging on when the user turned it off.
  const int level = enabled ? 6 : 2;
  if (auto st = TPrefs::getPrefsWindows().set("log_level", level); !st) return st;
  debugLogsEnabled = enabled;
  TalLog::level = level;
  makeRevertBooleanFalse();
  TalLog::error(QString("Log level switched from %1 =>  %2").arg(old).arg(enabled ? "Trace-6" : "Debug-2"));
  base::IgnoreError(TalLog::init(), "the UI log reports its own header failure");
  return {};
}

void SettingsPageState::uploadLogs() {
  TPrefs& prefs = TPrefs::getInstance();
  TalLog::trace("uploadLogs");
  auto stored = prefs.getString("last_log_upload_timestamp");
  std::optional<long long> last;
  if (stored && stored->has_value()) {
    bool ok = false;
    long long v = (*stored)->toLongLong(&ok);
    // Text that is no whole number counts as no entry.
    if (ok) last = v;
  }
  if (!last) {
    TalLog::debug("New entry for LogUpload timestamp recording created.");
    startUpload("settings_page:908");
    return;
  }
  // Whole minutes, truncated toward zero: above -1 means under a full minute
  // has passed, or the stored time lies ahead of the clock.
  long long minutes = (*last - nowMillis()) / 60000;
  if (minutes > -1) {
    TalLog::error(QString("Manual Log Uploading skipped because time difference was less than 1 min : %1").arg(minutes));
    showUploadMessage("File upload skipped.");
    if (mounted()) {
      widget_->setState([&] {
        isUploading = false;
        uploadFraction = 0.0;
      });
    }
    return;
  }
  startUpload("settings_page:894");
}

void SettingsPageState::startUpload(const QString& tag) {
  tallog_reporter::sendLogsToTalClientServer(shared_from_this(), tag, [](std::optional<HttpAnswer>) {
    // Whatever the outcome: the next manual upload waits a minute from now.
    TPrefs::getInstance().setString("last_log_upload_timestamp", QString::number(nowMillis()));
  });
}

void SettingsPageState::onUploadStart() {
  if (mounted()) widget_->setState([&] { isUploading = true; });
}

void SettingsPageState::onUploadProgressChange(double fraction) {
  TalLog::debug(QString("Received = %1").arg(fraction));
  if (mounted()) widget_->setState([&] { uploadFraction = fraction; });
}

void SettingsPageState::onUploadComplete(bool success) {
  if (!mounted()) return;
  widget_->setState([&] {
    isUploading = false;
    uploadFraction = 0.0;
  });
  showUploadMessage(success ? "File uploaded successfully." : "File upload failed.");
}

void SettingsPageState::freezeUi(std::function<void(QVariant)> done) {
  auto stored = TPrefs::getInstance().getInt("reset_service");
  // Never stored: the configuration client's own default.
  long long seconds = stored && stored->has_value() ? **stored : kResetSecondsDefault;
  kit::Navigator* nav = widget_ ? kit::Navigator::of(widget_) : nullptr;
  if (!nav) {
    if (done) done({});
    return;
  }
  const ThemeData& t = TalTheme::getThemeData();
  auto* box = new QWidget;
  box->setObjectName("ResetWaitDialog");
  box->setAttribute(Qt::WA_StyledBackground, true);
  box->setStyleSheet("#ResetWaitDialog{background:white;border-radius:6px;}");
  box->setFixedWidth(300);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(14);
  auto* icon = new QLabel(box);
  icon->setObjectName("ResetWaitIcon");
  icon->setPixmap(timerIcon(t.splash()));
  icon->setAlignment(Qt::AlignCenter);
  auto* countdown =
      new kit::CountdownText(base::Now() + base::Second * seconds, "The current time has expired", box);
  countdown->setObjectName("ResetWaitCountdown");
  countdown->setAlignment(Qt::AlignCenter);
  QFont cf = t.headline5.font();
  cf.setPixelSize(28);
  cf.setWeight(QFont::Medium);
  countdown->setFont(cf);
  auto* text = new QLabel("Resetting the service please wait", box);
  text->setObjectName("ResetWaitText");
  text->setAlignment(Qt::AlignCenter);
  text->setWordWrap(true);
  text->setFont(t.subtitle1.font());
  col->addWidget(icon);
  col->addWidget(countdown);
  col->addWidget(text);
  auto handle = nav->showDialog(box, /*dismissible=*/false);
  if (mounted()) widget_->resetDialog_ = handle;
  std::weak_ptr<kit::DialogHandle> wh = handle;
  countdown->setOnZero([wh] {
    // Closes this dialog only, never whatever lies on top.
    if (auto h = wh.lock()) h->close();
  });
  if (done) handle->onClosed(std::move(done));
}

}  // namespace ui
