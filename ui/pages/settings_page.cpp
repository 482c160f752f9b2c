/*
 * Builds the settings screen as one column of rows and keeps it in step with a state object. A
 * queued call loads the stored switches one by one. Each value lands in a field of
 * SettingsPageState, a rebuild follows, and onRebuild copies the fields to the widgets. Clicks
 * take the same path: a row calls the state, the state stores or sends something and asks the page
 * for a rebuild. The page owns the state, while the state and the row callbacks point back without
 * owning, so answers that come after the page is gone do nothing. The test sections are made at
 * the first rebuild that needs them and only hidden afterwards.
 */
#include "ui/pages/settings_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <chrono>

#include "common/base/clock.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/text.h"
#include "quill/widgets/toast.h"
#include "quill/widgets/ui_timer.h"
#include "ui/app/tal_theme.h"
#include "ui/config/feature.h"
#include "ui/pages/settings_rows.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/services/tallog_reporter.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"

namespace ui {

namespace {

// How long after a loaded switch turns out to be on the page is rebuilt once more, on top of the
// rebuild made when the value was read.
constexpr base::Duration kLateRebuild = base::Millisecond * 250;
// The outline buttons of the rows ("Upload", "Reset", "Clear", "Open").
QPushButton* rowButton(const char* name, const QString& text, QWidget* parent) {
  // The parent may be null. The button then belongs to nobody until the caller puts it into a row,
  // as actionRow does with its action.
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setCursor(Qt::PointingHandCursor);
  const ThemeData& t = TalTheme::getThemeData();
  b->setStyleSheet(QString("QPushButton{border:1px solid %1;border-radius:4px;padding:6px 14px;background:white;"
                           "color:%2;font-weight:500;}QPushButton:pressed{background:%3;}")
                       .arg(t.splash().name(), t.accent().name(), t.splash().lighter(170).name()));
  return b;
}

// A row with a title at its start and `action` at its end.
QWidget* actionRow(const char* name, const QString& title, QWidget* action, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(name);
  // The property, not the label, is what collectTitles reads, so a row made without it stays out
  // of the list of titles.
  row->setProperty("rowTitle", title);
  row->setMinimumHeight(48);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(16, 4, 16, 4);
  auto* label = new QLabel(title, row);
  label->setObjectName(QString(name) + "Title");
  label->setFont(TalTheme::getThemeData().listTitle().font());
  h->addWidget(label, 1);
  // The action may come without a parent, as the row buttons do. From here the row owns it and
  // deletes it.
  action->setParent(row);
  h->addWidget(action, 0, Qt::AlignVCenter);
  return row;
}

// Collects the row titles shown in `layout`, top to bottom.
void collectTitles(QLayout* layout, const QWidget* top, QStringList& out) {
  // Goes depth first: a row gives its own title before those of the widgets inside it. Visibility
  // is asked relative to `top`, so the answer does not depend on the page being on the screen, and
  // a hidden widget drops its whole subtree. Stretches are neither widget nor layout and fall
  // through.
  if (!layout) return;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget()) {
      if (!w->isVisibleTo(top)) continue;
      QVariant t = w->property("rowTitle");
      if (t.isValid() && !t.toString().isEmpty()) out << t.toString();
      collectTitles(w->layout(), top, out);
    } else if (QLayout* l = item->layout()) {
      collectTitles(l, top, out);
    }
  }
}

}  // namespace

// ---- UploadRing ----

UploadRing::UploadRing(QWidget* parent) : QWidget(parent) {
  setObjectName("UploadRing");
  setFixedSize(sizeHint());
}

void UploadRing::setFraction(double f) {
  // onRebuild passes the fraction at each rebuild, changed or not, so an equal value ends here
  // without a repaint.
  if (f == fraction_) return;
  fraction_ = f;
  setAccessibleName(centreText(f));
  update();
}

// The text carries no percent sign: 0.125 gives "12.5" and 1.0 gives "100.0".
QString UploadRing::centreText(double fraction) { return QString::number(fraction * 100, 'f', 1); }

void UploadRing::paintEvent(QPaintEvent*) {
  const ThemeData& t = TalTheme::getThemeData();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The 4-pixel pen reaches 2 pixels to either side of the path. An inset of 3 therefore keeps the
  // stroke inside the 40 by 40 widget, with a pixel to spare.
  QRectF r = QRectF(rect()).adjusted(3, 3, -3, -3);
  p.setPen(QPen(QColor(0xE0, 0xE0, 0xE0), 4));
  p.drawEllipse(r);
  QPen arc(t.splash(), 4);
  arc.setCapStyle(Qt::FlatCap);
  p.setPen(arc);
  // Qt counts arcs in sixteenths of a degree, from three o'clock and counter-clockwise. 90 * 16
  // puts the start at twelve o'clock and the minus sign turns it clockwise: a fraction of 0.25
  // spans -1440, a quarter turn to the right. The clamp keeps the arc within one full turn.
  p.drawArc(r, 90 * 16, -int(std::clamp(fraction_, 0.0, 1.0) * 360 * 16));
  QFont f = t.caption.font();
  f.setPixelSize(10);
  p.setFont(f);
  p.setPen(t.accent());
  p.drawText(rect(), Qt::AlignCenter, centreText(fraction_));
}

// ---- SettingsPageState ----

SettingsPageState::SettingsPageState(SettingsPage* widget) : widget_(widget) {}

// The state can outlive its page, because callbacks hold it for the time of a call. The QPointer
// turns null once the widget is destroyed, and isDisposed() covers a page that still exists but
// has ended. Code that may run late asks this before it touches widget_.
bool SettingsPageState::mounted() const { return widget_ && !widget_->isDisposed(); }

void SettingsPageState::makeRevertBooleanFalse() {
  // No field changes here. The rows call this before their own action just to get the page
  // rebuilt.
  if (mounted()) widget_->rebuild();
}

void SettingsPageState::initState() {
  // Needs a shared_ptr that already owns this state, so the page makes it with make_shared before
  // calling here. The queued call runs from the event loop, after the page's constructor has
  // returned, and the weak pointer lets it find nothing if the page was closed before that.
  std::weak_ptr<SettingsPageState> w = weak_from_this();
  QMetaObject::invokeMethod(
      widget_,
      widget_->guarded([w] {
        if (auto s = w.lock()) s->initSharedPrefs();
      }),
      Qt::QueuedConnection);
  title = "Settings";
  // The toasts are the page's own (kit::showToast on the page).
}

void SettingsPageState::initSharedPrefs() {
  TPrefs& prefs = TPrefs::getInstance();
  SettingsPage* page = widget_;
  auto later = [page] {
    kit::UiTimer::once(page, kLateRebuild, page->guarded([page] { page->rebuild(); }));
  };
  // The rows whose defaults come from the loaded values are made once the
  // loading has ended, however it ended.
  struct Finish {
    // As a destructor this runs on each return below, so the object must stay declared ahead of
    // the first one. The debug row then takes debugLogsEnabled as the reads left it: true after a
    // stored level of 6, false when the loading stopped earlier.
    SettingsPage* page;
    ~Finish() {
      if (!page->isDisposed()) page->setState([&] { page->makeDebugRow(); });
    }
  } finish{page};

  if (!prefs.containsKey("private_cert")) prefs.setBool("private_cert", false);
  auto cert = prefs.getBool("private_cert");
  // The reads have two layers. An empty outer value is a failed read and ends the loading. A key
  // that is merely missing is a good read with no value inside, and value_or(false) turns it into
  // off.
  if (!cert) return;
  TalLog::trace(QString("private_cert = %1").arg(cert->value_or(false) ? "true" : "false"));
  page->rebuild();

  auto show = prefs.getBool("should_show_test_servers");
  if (!show) return;
  page->setState([&] { showTestServers = show->value_or(false); });

  auto options = prefs.getBool("test_options");
  if (!options) return;
  page->setState([&] { testOptionsShown = options->value_or(false); });
  if (testOptionsShown) later();

  if (Feature::RESTRICT_LOG_LEVELS) {
    auto level = prefs.getInt("log_level");
    if (!level) return;
    // Only exactly 6 counts as debug logging. A stored 7, or no stored level, leaves the field
    // false.
    page->setState([&] { debugLogsEnabled = level->has_value() && **level == 6; });
    if (debugLogsEnabled) later();
  }

  auto hrt = prefs.getBool("hrt");
  if (!hrt) return;
  page->setState([&] { hrtEnabled = hrt->value_or(false); });
  if (hrtEnabled) later();

  auto auto_ = prefs.getBool("auto_login");
  if (!auto_) return;
  page->setState([&] { autoLogin = auto_->value_or(false); });
}

QVariantMap SettingsPageState::result() const {
  return QVariantMap{{"logout", logout}, {"isServiceReset", isServiceReset}};
}

void SettingsPageState::resetServices() {
  TalLog::trace("resetServices");
  // The request goes out before the wait dialog opens. The flag comes last, and result() later
  // carries it to the screen that pushed this one.
  ueapp::resetService();
  freezeUi();
  if (mounted()) widget_->setState([&] { isServiceReset = true; });
}

void SettingsPageState::onAvoidAutoLoginToggle(bool value) {
  // The value is stored and shown as it comes, with no inversion: true means that automatic
  // sign-in is on.
  TPrefs::getInstance().setBool("auto_login", value);
  if (mounted()) widget_->setState([&] { autoLogin = value; });
}

base::Status SettingsPageState::enableHideFrequentLogsOption(bool enabled) {
  // The trace line is written only after the value is stored. A failed store goes back to the
  // switch row, which then undoes its own change.
  if (auto st = TPrefs::getPrefsWindows().set("periodic_logs", enabled); !st) return st;
  TalLog::trace(QString("Periodic logs set to %1").arg(enabled ? "true" : "false"));
  return {};
}

base::Status SettingsPageState::enableTestServersInPreferences(bool enabled) {
  // This key is not the row's own "show_test_servers": it is the one initSharedPrefs reads at the
  // next opening. The live flag follows only after a good store, so the server list and the stored
  // value do not part when storing fails.
  if (auto st = TPrefs::getPrefsWindows().set(tal_servers::kShowTestServersKey, enabled); !st) return st;
  tal_servers::shouldShowTestServers = enabled;
  return {};
}

// ---- SettingsPage ----

SettingsPage::SettingsPage(QWidget* parent) : kit::Page(parent) {
  setObjectName("SettingsPage");
  // Must come before buildRows(), whose callbacks take weak pointers to it, and before
  // initState(), which needs a shared owner.
  state_ = std::make_shared<SettingsPageState>(this);
  const ThemeData& t = TalTheme::getThemeData();
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, t.scaffoldBackgroundColor);
  setPalette(pal);

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  e_.title = new QLabel(this);
  e_.title->setObjectName("SettingsTitle");
  e_.title->setAlignment(Qt::AlignCenter);
  e_.title->setFont(t.headline6.font());
  e_.title->setMinimumHeight(48);
  // Hidden until onRebuild knows whether a top bar shows the title instead.
  e_.title->hide();
  v->addWidget(e_.title);

  e_.scroll = new QScrollArea(this);
  e_.scroll->setObjectName("SettingsScroll");
  e_.scroll->setFrameShape(QFrame::NoFrame);
  e_.scroll->setWidgetResizable(true);
  e_.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  e_.scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Made without a parent; setWidget() below hands it to the scroll area, which then owns it and
  // fits it to its own width.
  e_.body = new QWidget;
  e_.body->setObjectName("SettingsBody");
  e_.body->setAutoFillBackground(true);
  e_.body->setPalette(pal);
  e_.rows = new QVBoxLayout(e_.body);
  e_.rows->setContentsMargins(0, 0, 0, 16);
  e_.rows->setSpacing(0);
  e_.scroll->setWidget(e_.body);
  v->addWidget(e_.scroll, 1);

  // The rows come first because onRebuild uses the upload widgets without a null check, and the
  // loading started by initState() ends in rebuilds.
  buildRows();
  state_->initState();
}

// Called in this destructor because, once the base class's destructor runs, a virtual call no
// longer reaches the dispose() of this class.
SettingsPage::~SettingsPage() { disposeOnce(); }

void SettingsPage::dispose() {
  // Late answers (uploads, timers) find the page gone and leave it alone.
}

QVariant SettingsPage::backResult() const { return state_->result(); }

void SettingsPage::buildRows() {
  const ThemeData& t = TalTheme::getThemeData();
  const TextStyle heading = t.headline6;
  // The callbacks hold the state weakly. One that fires late finds nothing to lock, and no row
  // keeps the state alive past its page.
  std::weak_ptr<SettingsPageState> w = state_;

  e_.logsTitle = new TitleTile("Logs", heading, e_.body);
  e_.rows->addWidget(e_.logsTitle);
  // The debug switch follows once the preferences are loaded (makeDebugRow).
  if (!Feature::RESTRICT_LOG_LEVELS) {
    // Labels and values pair up by position, and the number after them is the index of the
    // default, not its value. Index 3 is "Warn" with the value 3. In the "Authentication API" row
    // the two differ: index 0 is "Production", stored as 1.
    e_.logLevel = new SettingsDropdown({"Log level",
                                        {"Panic", "Fatal", "Error", "Warn", "Info", "Debug", "Trace"},
                                        {0, 1, 2, 3, 4, 5, 6},
                                        3,
                                        "log_level",
                                        [w] {
                                          if (auto s = w.lock()) s->makeRevertBooleanFalse();
                                        }},
                                       e_.body);
    e_.rows->addWidget(e_.logLevel);
  }

  e_.uploadAction = new QStackedWidget;
  e_.uploadAction->setObjectName("SettingsUploadAction");
  // The button and the ring each sit at the row's end of their own page.
  auto endOf = [this](QWidget* w) {
    auto* holder = new QWidget(e_.uploadAction);
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 0, 0, 0);
    h->addStretch(1);
    w->setParent(holder);
    h->addWidget(w, 0, Qt::AlignVCenter);
    e_.uploadAction->addWidget(holder);
  };
  e_.uploadButton = rowButton("SettingsUploadButton", "Upload", nullptr);
  e_.uploadRing = new UploadRing;
  // The order fixes the page numbers that onRebuild switches between: 0 is the button, 1 is the
  // ring.
  endOf(e_.uploadButton);
  endOf(e_.uploadRing);
  // The larger width and the larger height of the two are taken, so the row does not move when the
  // ring replaces the button.
  e_.uploadAction->setFixedSize(e_.uploadButton->sizeHint().expandedTo(e_.uploadRing->sizeHint()));
  e_.uploadRow = actionRow("SettingsUploadRow", "Upload Logs", e_.uploadAction, e_.body);
  e_.rows->addWidget(e_.uploadRow);
  connect(e_.uploadButton, &QPushButton::clicked, this, [this] {
    state_->makeRevertBooleanFalse();
    // Set before uploadLogs(), so the ring is up before the upload begins. When the upload is
    // skipped, the flag has to be taken back for the button to return.
    setState([&] { state_->isUploading = true; });
    state_->uploadLogs();
  });

  e_.serviceTitle = new TitleTile("Service", heading, e_.body);
  e_.rows->addWidget(e_.serviceTitle);
  // With the flag off the row is not made at all and both pointers stay null, so users of
  // elements() must check them.
  if (Feature::RESET_SERVICE) {
    e_.resetButton = rowButton("SettingsResetButton", "Reset", nullptr);
    e_.resetRow = actionRow("SettingsResetRow", "Reset Service", e_.resetButton, e_.body);
    e_.rows->addWidget(e_.resetRow);
    connect(e_.resetButton, &QPushButton::clicked, this, [this] {
      state_->makeRevertBooleanFalse();
      state_->resetServices();
    });
  }

  e_.advancedTitle = new TitleTile("Advanced Features", heading, e_.body);
  e_.rows->addWidget(e_.advancedTitle);
  // The slot is made even when no HRT row goes into it, because makeTestOptions and
  // makeSplitTunnel look up its position to place their sections. Hidden, it takes no room but
  // keeps its index.
  e_.hrtSlot = new QWidget(e_.body);
  e_.hrtSlot->setObjectName("SettingsHrtSlot");
  auto* hrtLayout = new QVBoxLayout(e_.hrtSlot);
  hrtLayout->setContentsMargins(0, 0, 0, 0);
  hrtLayout->setSpacing(0);
  e_.rows->addWidget(e_.hrtSlot);
  if (Feature::TPM) buildEnableHrtRow();
  e_.hrtSlot->setVisible(e_.hrtRow != nullptr);
  // Takes up the spare height so that the rows stay at the top. Later sections are inserted by
  // index above it; adding them at the end would put them below the gap.
  e_.rows->addStretch(1);
}

void SettingsPage::makeDebugRow() {
  // Runs at the end of the loading. The second check keeps a further call from making a second
  // row.
  if (!Feature::RESTRICT_LOG_LEVELS || e_.debugLogs) return;
  std::weak_ptr<SettingsPageState> w = state_;
  auto debug = [w](bool on) {
    return SettingsSwitch::now([w, on]() -> base::Status {
      auto s = w.lock();
      // A state that is gone counts as success, so the row keeps what it has stored instead of
      // undoing it.
      if (!s) return {};
      s->makeRevertBooleanFalse();
      return s->enableDebugLogs(on);
    });
  };
  e_.debugLogs = new SettingsSwitch({"Enable Debug Logs", "debug_logs_enabled", state_->debugLogsEnabled, debug(true),
                                     debug(false), TalTheme::getThemeData().splash()},
                                    e_.body);
  e_.rows->insertWidget(e_.rows->indexOf(e_.logsTitle) + 1, e_.debugLogs);
}

void SettingsPage::makeTestOptions() {
  const ThemeData& t = TalTheme::getThemeData();
  const QColor active = t.splash();
  std::weak_ptr<SettingsPageState> w = state_;
  // Wraps an action for a switch row: rebuild the page, run `fn`, and hand its status back to the
  // row. A null `fn` leaves just the rebuild, for switches whose stored value is all that matters.
  auto rebuildThen = [w](std::function<base::Status(SettingsPageState&)> fn) {
    return SettingsSwitch::now([w, fn]() -> base::Status {
      auto s = w.lock();
      if (!s) return {};
      s->makeRevertBooleanFalse();
      return fn ? fn(*s) : base::Status{};
    });
  };

  e_.testOptions = new QWidget(e_.body);
  e_.testOptions->setObjectName("SettingsTestOptions");
  auto* col = new QVBoxLayout(e_.testOptions);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  // 1: the section's title.
  col->addWidget(new TitleTile("Test Options", t.headline6, e_.testOptions));
  // 2: the trim of the UI log.
  e_.clearButton = rowButton("SettingsClearButton", "Clear", nullptr);
  col->addWidget(actionRow("SettingsClearRow", "Clear old logs", e_.clearButton, e_.testOptions));
  connect(e_.clearButton, &QPushButton::clicked, this, [this] {
    state_->makeRevertBooleanFalse();
    state_->clearLogFile();
  });
  // 3: the per-poll log lines.
  e_.periodicLogs = new SettingsSwitch(
      {"Periodic logs", "periodic_logs", false,
       SettingsSwitch::now([w] { return w.lock() ? w.lock()->enableHideFrequentLogsOption(true) : base::Status{}; }),
       SettingsSwitch::now([w] { return w.lock() ? w.lock()->enableHideFrequentLogsOption(false) : base::Status{}; }),
       active},
      e_.testOptions);
  // Its callbacks leave out the rebuild the other switches ask for, since no field of the state
  // changes with this one.
  col->addWidget(e_.periodicLogs);
  // 4: the section's own switch; off removes the section at once.
  e_.testOptionsSwitch = new SettingsSwitch({"Enable/Disable Test Options", "test_options", false, rebuildThen(nullptr),
                                             rebuildThen([this](SettingsPageState& s) -> base::Status {
                                               // The rebuild hides the section and does not delete
                                               // it. That matters because this callback belongs to
                                               // a switch inside that very section and is still
                                               // running.
                                               setState([&] { s.testOptionsShown = false; });
                                               return {};
                                             }),
                                             active},
                                            e_.testOptions);
  col->addWidget(e_.testOptionsSwitch);
  // 5: test servers in the server list.
  e_.showTestServers = new SettingsSwitch(
      {"Show Test Servers", "show_test_servers", state_->showTestServers,
       rebuildThen([](SettingsPageState& s) { return s.enableTestServersInPreferences(true); }),
       rebuildThen([](SettingsPageState& s) { return s.enableTestServersInPreferences(false); }), active},
      e_.testOptions);
  // Two keys are in play. The row keeps its own under "show_test_servers", while its default comes
  // from the state's field, loaded from "should_show_test_servers".
  col->addWidget(e_.showTestServers);
  // 6: automatic sign-in.
  e_.autoLogin = new SettingsSwitch({"Enable/Disable Auto Login", "auto_login", state_->autoLogin,
                                     rebuildThen([](SettingsPageState& s) -> base::Status {
                                       s.onAvoidAutoLoginToggle(true);
                                       return {};
                                     }),
                                     rebuildThen([](SettingsPageState& s) -> base::Status {
                                       s.onAvoidAutoLoginToggle(false);
                                       return {};
                                     }),
                                     active},
                                    e_.testOptions);
  // The row has already stored "auto_login" when its callback runs. The toggle writes the same
  // value again and brings the state's field in line.
  col->addWidget(e_.autoLogin);
  // 7: canned answers in place of the service; off ends the UI.
  e_.testUe = new SettingsSwitch({"Enable Test Response for UE", "test_ue", false, rebuildThen(nullptr),
                                  rebuildThen([](SettingsPageState&) -> base::Status {
                                    // The row has stored false before this call, so the next start
                                    // finds the switch off.
                                    kit::closeApplication(0);
                                    return {};
                                  }),
                                  active},
                                 e_.testOptions);
  col->addWidget(e_.testUe);
  // 8: the subscriber API's environment, taken at the next start.
  e_.authApi = new SettingsDropdown({"Authentication API",
                                     {"Production", "Staging"},
                                     {1, 2},
                                     0,
                                     "auth_api_env",
                                     [w] {
                                       if (auto s = w.lock()) s->makeRevertBooleanFalse();
                                     }},
                                    e_.testOptions);
  col->addWidget(e_.authApi);
  // 9: IPv6 is a switch of the mobile builds only; here the entry is empty.
  e_.ipv6Entry = new QWidget(e_.testOptions);
  e_.ipv6Entry->setObjectName("SettingsIpv6Entry");
  e_.ipv6Entry->setFixedHeight(0);
  col->addWidget(e_.ipv6Entry);

  // Below the HRT slot, above the split tunnel and the stretch.
  e_.rows->insertWidget(e_.rows->indexOf(e_.hrtSlot) + 1, e_.testOptions);
}

void SettingsPage::makeSplitTunnel() {
  e_.splitTunnel = new QWidget(e_.body);
  e_.splitTunnel->setObjectName("SettingsSplitTunnel");
  auto* col = new QVBoxLayout(e_.splitTunnel);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(new TitleTile("Split Tunnel", TalTheme::getThemeData().headline6, e_.splitTunnel));
  e_.openButton = rowButton("SettingsOpenButton", "Open", nullptr);
  col->addWidget(actionRow("SettingsIncludeIpsRow", "Include IPs", e_.openButton, e_.splitTunnel));
  connect(e_.openButton, &QPushButton::clicked, this, [this] { state_->openSplitTunnelPage(); });
  // onRebuild makes the test options first, so normally this section goes right below them.
  // Without them the HRT slot is the anchor.
  int after = e_.testOptions ? e_.rows->indexOf(e_.testOptions) : e_.rows->indexOf(e_.hrtSlot);
  e_.rows->insertWidget(after + 1, e_.splitTunnel);
}

QStringList SettingsPage::shownRowTitles() const {
  QStringList out;
  collectTitles(e_.rows, e_.body, out);
  return out;
}

void SettingsPage::onRebuild() {
  // Reads the state and writes to the widgets, never the other way round, so it gives the same
  // screen however often it runs.
  const SettingsPageState& s = *state_;
  // Under the navigator's top bar the title goes there; standing alone, the page shows it itself.
  bool underBar = parentWidget() && parentWidget()->objectName() == "PageFrame";
  if (kit::Navigator* nav = kit::Navigator::of(this); nav && underBar) nav->setTitle(this, s.title);
  e_.title->setText(s.title);
  e_.title->setVisible(!underBar && !s.title.isEmpty());

  e_.uploadAction->setCurrentIndex(s.isUploading ? 1 : 0);
  e_.uploadRing->setFraction(s.uploadFraction);

  // Made on first need, then kept for the life of the page and only shown or hidden. Switching the
  // options off and on again does not make a second set of rows.
  if (s.testOptionsShown && !e_.testOptions) makeTestOptions();
  if (e_.testOptions) e_.testOptions->setVisible(s.testOptionsShown);
  if (s.testOptionsShown && Feature::SPLIT_TUNNEL && !e_.splitTunnel) makeSplitTunnel();
  if (e_.splitTunnel) e_.splitTunnel->setVisible(s.testOptionsShown);
  // Only the test sections make the body long enough to scroll.
  e_.scroll->setVerticalScrollBarPolicy(s.testOptionsShown ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  // With the test sections gone the body is short again, and a position left from the long one
  // would keep the top rows out of view.
  if (!s.testOptionsShown) e_.scroll->verticalScrollBar()->setValue(0);

  if (e_.hrtRow) rebuildEnableHrtRow();
}

}  // namespace ui
