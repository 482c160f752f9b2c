#include "ui/pages/home_polling.h"

#include <chrono>
#include <stdexcept>

#include "common/base/clock.h"
#include "quill/widgets/ui_timer.h"
#include "ui/config/config_service.h"
#include "ui/pages/home_page.h"
#include "ui/services/tallog.h"
#include "ui/services/tallog_reporter.h"
#include "ui/services/tprefs.h"
#include "ui/wire/service_wire.h"

namespace ui {

namespace home_polling {

namespace {

Fetch& fetchStep() {
  static Fetch f;
  return f;
}

// One automatic upload at a time, whichever home screen started it.
bool g_autoUploadRunning = false;

// The upload's progress goes to the screen while it is shown; an upload that
// outlives its screen reports to nobody.
class ScreenUploadHandler : public LogFileUploadHandler {
 public:
  explicit ScreenUploadHandler(std::weak_ptr<HomePageNewUIV2State> screen) : screen_(std::move(screen)) {}
  void onUploadStart() override {
    if (auto s = screen_.lock()) s->onUploadStart();
  }
  void onUploadProgressChange(double fraction) override {
    if (auto s = screen_.lock()) s->onUploadProgressChange(fraction);
  }
  void onUploadComplete(bool success) override {
    if (auto s = screen_.lock()) s->onUploadComplete(success);
  }

 private:
  std::weak_ptr<HomePageNewUIV2State> screen_;
};

long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count();
}

// Runs the upload under `tag`; the time of its end is stored once it has ended.
void startAutoUpload(std::weak_ptr<HomePageNewUIV2State> screen, const QString& tag) {
  g_autoUploadRunning = true;
  tallog_reporter::sendLogsToTalClientServer(std::make_shared<ScreenUploadHandler>(std::move(screen)), tag,
                                             [](std::optional<HttpAnswer>) {
                                               g_autoUploadRunning = false;
                                               TPrefs::getInstance().setString(kLastAutoUploadKey,
                                                                               QString::number(nowMillis()));
                                             });
}

}  // namespace

std::optional<int> fetch(QWidget* context) {
  if (fetchStep()) return fetchStep()(context);
  return config_service::runConfig(context);
}

void setFetchForTest(Fetch f) { fetchStep() = std::move(f); }

bool autoUploadRunning() { return g_autoUploadRunning; }

}  // namespace home_polling

void HomePageNewUIV2State::initializePollingMechanism() {
  // The fetch is started, not awaited: the interval is the one in force before its answer.
  std::optional<int> interval = home_polling::fetch(widget_);
  if (interval) {
    pollingSeconds = *interval;
    TalLog::debug("Homepage.pollingIntervalSeconds : " + QString::number(pollingSeconds));
  } else {
    // No configuration read yet (a start without network): keep polling at the
    // screen's own interval until one names its interval, or the configuration
    // would be fetched this once only.
    TalLog::error("Homepage.pollingIntervalSeconds : null; polling every " + QString::number(pollingSeconds) +
                  " s until the configuration names an interval");
  }
  if (pollingTimer) pollingTimer->cancel();
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  pollingTimer = kit::UiTimer::periodic(widget_, base::Second * pollingSeconds, [w] {
    if (auto s = w.lock()) s->pollingMechanism();
  });
}

void HomePageNewUIV2State::pollingMechanism() {
  if (disposed_) return;
  std::optional<int> interval = home_polling::fetch(widget_);
  if (interval && *interval != pollingSeconds) {
    if (pollingTimer) pollingTimer->cancel();
    initializePollingMechanism();
    TalLog::debug("HomePage.pollingMechanism :Change in Polling value found");
  } else {
    TalLog::debug("HomePage.pollingMechanism :No Change in Polling value observed");
  }
}

void HomePageNewUIV2State::autoLogUpload(const uiwire::StatusData& st) {
  if (!st.autoUploadLogStatus.present || st.autoUploadLogStatus.value != std::optional<bool>(true)) return;
  TalLog::error("AutoLogUpload detected true");
  TPrefs& prefs = TPrefs::getInstance();
  auto stored = prefs.getString(home_polling::kLastAutoUploadKey);
  if (!stored) throw std::runtime_error(stored.error().Text());
  TalLog::error("Auto Log Upload last saved time : " + stored->value_or("null"));
  QString tag;
  if (stored->has_value()) {
    TalLog::error("Valid Auto log upload case occurred");
    bool ok = false;
    long long last = (*stored)->toLongLong(&ok);
    if (!ok) throw std::runtime_error(("FormatException: Invalid radix-10 number\n" + **stored).toStdString());
    // Whole seconds, truncated toward zero.
    long long difference = (last - home_polling::nowMillis()) / 1000;
    TalLog::error("Auto Log Upload difference (secs): " + QString::number(difference));
    if (difference > -home_polling::kAutoUploadSpacingSeconds) {
      TalLog::error("Auto Log Uploading skipped because time difference was less than 900 (secs) : " +
                    QString::number(difference));
      return;
    }
    tag = "home_page:2085";
  } else {
    TalLog::error("New entry for AutoLogUpload timestamp recording created.");
    tag = "home_page:2094";
  }
  // The stored time changes only once an upload has ended, so statuses every
  // 5 s during a long upload would each start another one.
  if (home_polling::autoUploadRunning()) {
    TalLog::error("Auto Log Upload skipped: an automatic upload is still under way");
    return;
  }
  // The status goes on at once: its state is applied now, not after the upload,
  // where it could overwrite a later status's.
  home_polling::startAutoUpload(weak(), tag);
}

}  // namespace ui
