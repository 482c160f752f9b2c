// The settings screen pushed from a stand-in home screen, with the fake service
// behind the real link and the local HTTPS cloud taking the log upload, on the
// manual clock.
#include "ui/pages/testing/service_world.h"  // the fake service before Qt's keyword macros

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/ui_clock.h"
#include "quill/widgets/text.h"
#include "quill/widgets/toast.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testpeers.h"
#include "ui/config/feature.h"
#include "ui/config/settings.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/settings_rows.h"
#include "ui/pages/testing/log_lines.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"
#include "ui/utils/utils.h"

using namespace std::chrono_literals;
using ui::SettingsPage;
using ui::SettingsSwitch;
using ui::TPrefs;

namespace {

// The whole preferences map, as stored.
base::Json storedPrefs() { return TPrefs::getPrefsWindows().getAll(); }

void clearPrefs() {
  // The loop walks over a copy of the map, because each remove() changes the store behind it.
  base::Json all = storedPrefs();
  for (auto& [k, v] : all.items()) TPrefs::getInstance().remove(QString::fromStdString(k));
}

// The text of the notice the page shows now.
QString toastText(QWidget* page) {
  // A toast may hold its text in plain labels or in a ShrinkingLabel, so both kinds are searched.
  // Texts found twice count once, and without a toast the result is empty.
  QWidget* t = kit::currentToast(page);
  if (!t) return {};
  QStringList parts;
  for (QLabel* l : t->findChildren<QLabel*>())
    if (!l->text().isEmpty()) parts << l->text();
  for (auto* l : t->findChildren<kit::ShrinkingLabel*>()) parts << l->text();
  parts.removeDuplicates();
  return parts.join(" ");
}

QStringList lines(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QString all = QString::fromUtf8(f.readAll());
  QStringList out = all.split('\n');
  // A file that ends in a newline splits into one empty piece too many: "a\nb\n" gives three
  // pieces, and the last is dropped to leave two. Empty lines further up stay. A file that cannot
  // be opened gives an empty list.
  if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
  return out;
}

}  // namespace

// A stand-in home screen that pushes the settings screen and keeps its result.
class SettingsWorld : public ui::testing::ServiceWorld {
 public:
  SettingsWorld() : ServiceWorld({.blankRoot = false, .catchCloses = true}) {
    // Connects the UI log to the service, so that setting up the log sends a LogConfig request.
    // The dropdown and debug switch cases count those requests.
    ui::TalLog::onLogConfig = [] { ui::ueapp::setLogConfig(); };
    home = new Home;
    nav->setRoot(home);
    view.show();
    clock.drain();
  }
  // Closing happens here, while the members below still exist: the callback passed to push()
  // writes into `result`.
  ~SettingsWorld() { closeScreens(); }

  // Pushes the settings screen as the home screen does and lets its loading run.
  SettingsPage* open() {
    // The navigator takes the page, and `page` is a plain pointer, so it must not be used once the
    // screen may have been deleted. drain() runs the queued loading but does not move the clock,
    // which leaves the 250 ms rebuilds still waiting.
    page = new SettingsPage;
    result.reset();
    nav->push(page, "", [this](QVariant r) { result = r; });
    clock.drain();
    return page;
  }
  ui::SettingsPageState& s() { return page->state(); }
  const SettingsPage::Elements& e() { return page->elements(); }

  // The back arrow of the top bar over the settings screen.
  void back() {
    // Each screen in the stack may have its own back arrow. The one visible in the view is the one
    // a user could press.
    for (auto* b : view.findChildren<QToolButton*>("BackButton")) {
      if (b->isVisibleTo(&view)) {
        tap(b);
        return;
      }
    }
    QFAIL("no back arrow");
  }

  class Home : public kit::Page {
   public:
    void onRebuild() override {}
  };

  Home* home = nullptr;
  SettingsPage* page = nullptr;
  // Empty until the screen closes, which tells a screen that is still open from one that returned
  // an empty result.
  std::optional<QVariant> result;
};

// The Windows column of the flags, restored after a case that changes them.
struct FlagsGuard {
  // A failed check returns from the test function at once. Restoring in a destructor makes sure
  // that the next case still starts with the normal flags.
  ~FlagsGuard() { ui::Feature::init(); }
};

// Drives the real screen through its widgets. The temporary folder, the certificates and the cloud
// serve the whole run, while init() resets preferences, flags and log level before each case and
// each data row. The declaration order matters too: cloud_ is destroyed before the folder that
// holds its files.
class SettingsPageTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;

  // The cloud lives through all the cases and its requests add up, so a case compares with a count
  // it took before acting.
  size_t uploads(const std::string& path = "/diag/upload") { return cloud_->Requests(path).size(); }
  std::optional<QString> storedUploadTime() {
    // A failed read and a missing key both come out as no value.
    auto v = TPrefs::getInstance().getString("last_log_upload_timestamp");
    return v ? *v : std::nullopt;
  }
  static QString nowText() {
    // Follows the manual clock. The clock stands while an upload runs, so the stored time can be
    // compared exactly.
    return QString::number(
        std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count());
  }
  // Presses "Upload" and waits (real time, the clock standing) until the upload has ended.
  bool uploadAndWait(SettingsWorld& w) {
    // The end is recognised by a new stored time together with a cleared isUploading. Two uploads
    // at the same clock time would store the same text and look like no upload at all, so the
    // clock has to move between them. The loop gives up after 2000 rounds of 5 ms, about ten
    // seconds.
    auto before = storedUploadTime();
    w.tap(w.e().uploadButton);
    for (int i = 0; i < 2000; ++i) {
      w.clock.drain();
      if (storedUploadTime() != before && !w.s().isUploading) return true;
      QTest::qWait(5);
    }
    return false;
  }

 private slots:
  void initTestCase() {
    // Both data folders point into the temporary directory before the app folder is made and the
    // log is opened.
    qputenv("TALVO_DATA", (dir_.path() + "/service").toUtf8());
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    QVERIFY(ui::makeAppDocsDir());
    ui::Feature::init();
    ui::setAssetsDir(UI_ASSETS_DIR);
    QVERIFY(ui::TalLog::init().has_value());
    pki_ = fakecloud::TestPki::Make((dir_.path() + "/pki").toStdString());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    // Two routes, one that takes the upload and one that answers 500. A case chooses between them
    // by changing configApiBase, not by changing the cloud.
    cloud_->Handle("POST", "/diag/upload", [](const fakecloud::Request&) { return fakecloud::Reply{200, "stored"}; });
    cloud_->Handle("POST", "/broken/diag/upload",
                   [](const fakecloud::Request&) { return fakecloud::Reply{500, "no"}; });
    cloud_->Start();
    // The cloud's certificate comes from the test authority made above, so the uploader has to be
    // told of it for the HTTPS connection to succeed.
    ui::settings().extraCaFile = QString::fromStdString(pki_.ca_file);
    ui::settings().configApiBase = QString::fromStdString(cloud_->Url("/"));
  }
  void cleanupTestCase() { cloud_.reset(); }
  void init() {
    // This also drops the time of the last upload, without which an upload shortly after another
    // case's would be skipped.
    clearPrefs();
    ui::Feature::init();
    ui::TalLog::level = 2;
  }

  void startUpLoadsTheSwitches_data();
  void startUpLoadsTheSwitches();
  void rowsFollowTheFlags_data();
  void rowsFollowTheFlags();
  void backArrowWithNothingDoneReturnsBothFalse();

  void switchRowFirstShowingStoresTheDefaultOnly_data();
  void switchRowFirstShowingStoresTheDefaultOnly();
  void switchRowStoresBeforeItCallsAndUndoesAFailure_data();
  void switchRowStoresBeforeItCallsAndUndoesAFailure();
  void switchRowLateFailureUndoesTheStoreEvenWhenTheRowIsGone();
  void tapBesideTheSwitchTogglesWhatIsStored();
  void dropdownRows_data();
  void dropdownRows();

  void testOptionsRows();
  void testResponseOffStoresFalseThenCloses();
  void resetSendsTheRequestAndCountsDown_data();
  void resetSendsTheRequestAndCountsDown();
  void resetWaitOutlivesTheClosedScreen();
  void clearTrimsTheUiLog_data();
  void clearTrimsTheUiLog();
  void clearKeepsLinesAppendedMeanwhile();
  void debugLogsSwitch_data();
  void debugLogsSwitch();
  void lateRebuildAfterCloseLeavesTheScreenAlone();

  void uploadShowsTheRingThenTheOutcome_data();
  void uploadShowsTheRingThenTheOutcome();
  void uploadWaitsAMinuteAfterTheLastOne();
  void uploadStoredTimeAheadSkipsUntilAMinutePastIt();
  void uploadWithAStoredTimeThatIsNoNumber();
  void uploadEndingAfterTheScreenClosed();
};

// ---- start-up ----

void SettingsPageTest::startUpLoadsTheSwitches_data() {
  // The last column is kept apart from debugLogsEnabled because the row prefers its own stored
  // key. A stored level of 6 with "debug_logs_enabled" false gives a field that is true and a
  // switch that shows off.
  QTest::addColumn<QString>("stored");  // the preferences before the screen opens (JSON)
  QTest::addColumn<bool>("testOptionsShown");
  QTest::addColumn<bool>("debugLogsEnabled");
  QTest::addColumn<bool>("hrtEnabled");
  QTest::addColumn<bool>("autoLogin");
  QTest::addColumn<bool>("showTestServers");
  QTest::addColumn<bool>("debugSwitchOn");
  QTest::newRow("empty store") << "{}" << false << false << false << false << false << false;
  QTest::newRow("test options") << R"({"test_options":true})" << true << false << false << false << false << false;
  QTest::newRow("level 7, no debug key") << R"({"log_level":7})" << false << false << false << false << false
                                         << false;
  QTest::newRow("level 6") << R"({"log_level":6})" << false << true << false << false << false << true;
  QTest::newRow("debug key wins over level")
      << R"({"log_level":6,"debug_logs_enabled":false})" << false << true << false << false << false << false;
  QTest::newRow("hrt") << R"({"hrt":true})" << false << false << true << false << false << false;
  QTest::newRow("auto login") << R"({"auto_login":true})" << false << false << false << true << false << false;
  QTest::newRow("test servers") << R"({"should_show_test_servers":true})" << false << false << false << false << true
                                << false;
  // "test_options" holds text: the loading ends there, the later fields keep false.
  QTest::newRow("read fails part-way")
      << R"({"should_show_test_servers":true,"test_options":"yes","log_level":6,"hrt":true,"auto_login":true})"
      << false << false << false << false << true << false;
}

void SettingsPageTest::startUpLoadsTheSwitches() {
  QFETCH(QString, stored);
  QFETCH(bool, testOptionsShown);
  QFETCH(bool, debugLogsEnabled);
  QFETCH(bool, hrtEnabled);
  QFETCH(bool, autoLogin);
  QFETCH(bool, showTestServers);
  QFETCH(bool, debugSwitchOn);
  base::Json before = base::Json::parse(stored.toStdString());
  // Written through the untyped store, since one data row puts text under a key that the screen
  // reads as a boolean.
  for (auto& [k, v] : before.items()) QVERIFY(TPrefs::getPrefsWindows().set(k, v).has_value());

  SettingsWorld w;
  w.open();
  QCOMPARE(w.s().title, QString("Settings"));
  QCOMPARE(w.s().testOptionsShown, testOptionsShown);
  QCOMPARE(w.s().debugLogsEnabled, debugLogsEnabled);
  QCOMPARE(w.s().hrtEnabled, hrtEnabled);
  QCOMPARE(w.s().autoLogin, autoLogin);
  QCOMPARE(w.s().showTestServers, showTestServers);
  // Expected in the failing data row as well: the debug switch is made however the loading ends.
  QVERIFY(w.e().debugLogs);
  QCOMPARE(w.e().debugLogs->value(), debugSwitchOn);
  QCOMPARE(w.e().debugLogs->knob()->isOn(), debugSwitchOn);

  // The sections below "Advanced Features" only with the test options.
  QCOMPARE(w.e().testOptions != nullptr && w.e().testOptions->isVisibleTo(w.page), testOptionsShown);
  QCOMPARE(w.e().splitTunnel != nullptr && w.e().splitTunnel->isVisibleTo(w.page), testOptionsShown);
  QCOMPARE(w.e().scroll->verticalScrollBarPolicy(),
           testOptionsShown ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);

  // What the screen wrote: "private_cert" (when missing) and the debug row's own default.
  base::Json after = storedPrefs();
  // Holds just the keys that are new or changed since the start, so an unexpected write shows up
  // as well as a missing one.
  base::Json written = base::Json::object();
  for (auto& [k, v] : after.items())
    if (!before.contains(k) || before[k] != v) written[k] = v;
  base::Json expected = base::Json::object();
  if (!before.contains("private_cert")) expected["private_cert"] = false;
  // The debug row stores its default when it first shows, and that default is the loaded field:
  // true after level 6, false otherwise.
  if (!before.contains("debug_logs_enabled")) expected["debug_logs_enabled"] = debugLogsEnabled;
  if (testOptionsShown) {
    // The test options' rows store their defaults when they first show.
    for (const char* k : {"periodic_logs", "show_test_servers", "auto_login", "test_ue"})
      if (!before.contains(k)) expected[k] = k == std::string("show_test_servers") ? showTestServers : false;
    // The default is "Production", the first entry of the dropdown, whose value is 1 and not 0.
    if (!before.contains("auth_api_env")) expected["auth_api_env"] = 1;
  }
  // Values are compared as text, which keeps a number and a boolean apart.
  auto asMap = [](const base::Json& j) {
    std::map<std::string, std::string> m;
    for (auto& [k, v] : j.items()) m[k] = v.dump();
    return m;
  };
  QVERIFY2(asMap(written) == asMap(expected), written.dump().c_str());
  // Nothing reached the service.
  QTest::qWait(50);
  // Proving that nothing arrived needs some real time first, so that a stray request would have
  // reached the fake service.
  QCOMPARE(w.fake->actions(), std::vector<std::string>{});
}

// ---- rows by flag ----

void SettingsPageTest::rowsFollowTheFlags_data() {
  // Names the one flag to switch off. The expected titles are derived from the full list by
  // replacing or removing the row that depends on it.
  QTest::addColumn<QString>("flagOff");  // "" for the Windows column
  QTest::addColumn<bool>("testOptions");
  QTest::addColumn<QStringList>("titles");
  const QStringList testSection{"Test Options",
                                "Clear old logs",
                                "Periodic logs",
                                "Enable/Disable Test Options",
                                "Show Test Servers",
                                "Enable/Disable Auto Login",
                                "Enable Test Response for UE",
                                "Authentication API"};
  const QStringList split{"Split Tunnel", "Include IPs"};
  const QStringList windows{"Logs",    "Enable Debug Logs", "Upload Logs",         "Service",
                            "Reset Service", "Advanced Features", "Enable HRT"};
  QTest::newRow("windows") << "" << false << windows;
  QTest::newRow("windows, test options") << "" << true << windows + testSection + split;
  QStringList noRestrict = windows;
  noRestrict[1] = "Log level";
  QTest::newRow("RESTRICT_LOG_LEVELS off") << "RESTRICT_LOG_LEVELS" << false << noRestrict;
  QStringList noReset = windows;
  noReset.removeAll("Reset Service");
  QTest::newRow("RESET_SERVICE off") << "RESET_SERVICE" << false << noReset;
  QStringList noTpm = windows;
  noTpm.removeAll("Enable HRT");
  // Combined with the test options on purpose: they are placed after the HRT slot, which is hidden
  // here, and still have to land below "Advanced Features".
  QTest::newRow("TPM off") << "TPM" << true << noTpm + testSection + split;
  QTest::newRow("SPLIT_TUNNEL off") << "SPLIT_TUNNEL" << true << windows + testSection;
}

void SettingsPageTest::rowsFollowTheFlags() {
  QFETCH(QString, flagOff);
  QFETCH(bool, testOptions);
  QFETCH(QStringList, titles);
  FlagsGuard restore;
  // The flags have to change before the screen opens, because the page reads them while it builds
  // its rows.
  if (flagOff == "RESTRICT_LOG_LEVELS") ui::Feature::RESTRICT_LOG_LEVELS = false;
  if (flagOff == "RESET_SERVICE") ui::Feature::RESET_SERVICE = false;
  if (flagOff == "TPM") ui::Feature::TPM = false;
  if (flagOff == "SPLIT_TUNNEL") ui::Feature::SPLIT_TUNNEL = false;
  if (testOptions) TPrefs::getInstance().setBool("test_options", true);

  SettingsWorld w;
  w.open();
  // Moves past the 250 ms rebuilds, so the titles are read when the page has settled.
  w.clock.advance(300ms);
  // The HRT row is its own piece; until it is there, its slot takes no room.
  if (!w.e().hrtRow) titles.removeAll("Enable HRT");
  QCOMPARE(w.page->shownRowTitles(), titles);

  // A row whose flag is off takes no room: the rows lie one under the other without a gap.
  QWidget* prev = nullptr;
  for (QWidget* row : {static_cast<QWidget*>(w.e().logsTitle),
                       w.e().debugLogs ? static_cast<QWidget*>(w.e().debugLogs) : w.e().logLevel, w.e().uploadRow,
                       static_cast<QWidget*>(w.e().serviceTitle), w.e().resetRow,
                       static_cast<QWidget*>(w.e().advancedTitle)}) {
    if (!row || !row->isVisibleTo(w.page)) continue;
    // QRect's bottom() is the last pixel inside, top plus height minus one. A row from 48 with a
    // height of 48 ends at 95, and the next must start at 96.
    if (prev) QCOMPARE(row->geometry().top(), prev->geometry().bottom() + 1);
    prev = row;
  }
  if (!testOptions) {
    // Without the test sections the body fits the view.
    QCOMPARE(w.e().scroll->verticalScrollBar()->maximum(), 0);
  }
}

void SettingsPageTest::backArrowWithNothingDoneReturnsBothFalse() {
  SettingsWorld w;
  w.open();
  w.back();
  QVERIFY(w.result.has_value());
  QCOMPARE(w.result->toMap(), (QVariantMap{{"logout", false}, {"isServiceReset", false}}));
  // A depth of 1 leaves the home screen alone on the stack.
  QCOMPARE(w.nav->depth(), 1);
}

// ---- the row elements ----

namespace {

// A switch row with recording callbacks; each records the stored value it saw.
struct SwitchFixture {
  // Owns the row, so the end of the fixture also ends the row, as closing the screen would. One
  // case relies on that.
  QWidget parent;
  QStringList calls;
  std::optional<base::Status> outcome;  // none: the callback completes later, through `later`
  SettingsSwitch::Done later;
  SettingsSwitch* row = nullptr;

  explicit SwitchFixture(bool defaultValue, const QString& key = "row_key") {
    // Builds both callbacks. Each notes what the store held when it was called, for example
    // "enable stored=true", which is how the cases tell that storing came first. With no outcome
    // set, the completion is kept in `later` for the case to call when it likes.
    auto cb = [this, key](const char* name) {
      return [this, key, name](SettingsSwitch::Done done) {
        auto stored = TPrefs::getInstance().getBool(key);
        calls << QString("%1 stored=%2").arg(name).arg(stored && stored->has_value() ? (**stored ? "true" : "false")
                                                                                      : "none");
        if (outcome)
          done(*outcome);
        else
          later = std::move(done);
      };
    };
    row = new SettingsSwitch({"A row", key, defaultValue, cb("enable"), cb("disable"), QColor(0xFF68B8BF)}, &parent);
    // Gives the row a real size, so that simulated clicks hit the knob and the title.
    parent.resize(400, 60);
    row->resize(400, 60);
    parent.show();
  }
  std::optional<bool> stored(const QString& key = "row_key") {
    auto v = TPrefs::getInstance().getBool(key);
    return v ? *v : std::nullopt;
  }
};

}  // namespace

void SettingsPageTest::switchRowFirstShowingStoresTheDefaultOnly_data() {
  QTest::addColumn<QString>("before");  // "" none, else "true"/"false"
  QTest::addColumn<bool>("defaultValue");
  QTest::addColumn<bool>("shown");
  QTest::newRow("nothing stored, default on") << "" << true << true;
  // Even an off default is written, so after the first showing the key exists.
  QTest::newRow("nothing stored, default off") << "" << false << false;
  QTest::newRow("stored off wins over default on") << "false" << true << false;
  QTest::newRow("stored on") << "true" << false << true;
  QTest::newRow("a read that fails shows off") << "text" << true << false;
}

void SettingsPageTest::switchRowFirstShowingStoresTheDefaultOnly() {
  QFETCH(QString, before);
  QFETCH(bool, defaultValue);
  QFETCH(bool, shown);
  kit::testing::UiClock clock;
  // The typed setter cannot put text under the key, so this goes through the store directly.
  if (before == "text") QVERIFY(TPrefs::getPrefsWindows().set("row_key", "on").has_value());
  else if (!before.isEmpty()) TPrefs::getInstance().setBool("row_key", before == "true");
  SwitchFixture f(defaultValue);
  clock.drain();
  QCOMPARE(f.row->value(), shown);
  QCOMPARE(f.row->knob()->isOn(), shown);
  // Showing a row is not a user's choice: it may store the default but must not call enable or
  // disable.
  QCOMPARE(f.calls, QStringList{});
  if (before.isEmpty()) QCOMPARE(f.stored(), std::optional<bool>(defaultValue));
  if (before == "text") QVERIFY(storedPrefs()["row_key"] == "on");  // left as it was
}

void SettingsPageTest::switchRowStoresBeforeItCallsAndUndoesAFailure_data() {
  QTest::addColumn<bool>("to");
  QTest::addColumn<bool>("fails");
  QTest::newRow("on") << true << false;
  QTest::newRow("on, callback fails") << true << true;
  QTest::newRow("off") << false << false;
  QTest::newRow("off, callback fails") << false << true;
}

void SettingsPageTest::switchRowStoresBeforeItCallsAndUndoesAFailure() {
  QFETCH(bool, to);
  QFETCH(bool, fails);
  kit::testing::UiClock clock;
  // Starts from the opposite value, so that one click leads to `to`.
  TPrefs::getInstance().setBool("row_key", !to);
  SwitchFixture f(false);
  f.outcome = fails ? base::Status(base::Failf("no")) : base::Status{};
  QCOMPARE(f.row->value(), !to);
  // The user flips the switch.
  QTest::mouseClick(f.row->knob(), Qt::LeftButton);
  clock.drain();
  const QString name = to ? "enable" : "disable";
  // The callback sees the new value even when it is about to fail, and the undo comes after it.
  // For "on, callback fails" the store goes false, true, "enable stored=true", then false again.
  QCOMPARE(f.calls, QStringList{name + QString(" stored=%1").arg(to ? "true" : "false")});
  const bool final = fails ? !to : to;
  QCOMPARE(f.stored(), std::optional<bool>(final));
  QCOMPARE(f.row->value(), final);
  QCOMPARE(f.row->knob()->isOn(), final);
}

void SettingsPageTest::switchRowLateFailureUndoesTheStoreEvenWhenTheRowIsGone() {
  kit::testing::UiClock clock;
  TPrefs::getInstance().setBool("row_key", false);
  SettingsSwitch::Done done;
  {
    SwitchFixture f(false);
    // Called directly rather than by a click. As no outcome is set, the completion stays pending
    // in `later`.
    f.row->onEnable();
    QVERIFY(f.later);
    QCOMPARE(f.row->value(), true);  // shown at once, before the callback ends
    // Copied out because the fixture and its row are destroyed at the end of this block.
    done = f.later;
  }
  // The screen closed meanwhile; the callback then fails.
  done(base::Failf("late"));
  // Undoing the store must not need the row, or a failure after closing would leave a value that
  // never took effect.
  QVERIFY(storedPrefs()["row_key"] == false);
}

void SettingsPageTest::tapBesideTheSwitchTogglesWhatIsStored() {
  kit::testing::UiClock clock;
  TPrefs::getInstance().setBool("row_key", false);
  SwitchFixture f(false);
  f.outcome = base::Status{};
  // The store changes behind the row's back: it still shows off.
  TPrefs::getInstance().setBool("row_key", true);
  QCOMPARE(f.row->knob()->isOn(), false);
  // A tap on the row's title, beside the switch.
  QWidget* title = f.row->findChild<QLabel*>("SettingsSwitchTitle");
  QTest::mouseClick(title, Qt::LeftButton, {}, title->rect().center());
  clock.drain();
  // The tap went by the store, which held true, and not by the knob, which showed off. It
  // therefore switched to false.
  QCOMPARE(f.calls, QStringList{"disable stored=false"});
  QCOMPARE(f.stored(), std::optional<bool>(false));
  // Flipping the switch itself goes by what it shows.
  TPrefs::getInstance().setBool("row_key", true);
  // The knob shows off after the tap above, so the click means on, although the store already
  // holds true. Enable is called all the same.
  QTest::mouseClick(f.row->knob(), Qt::LeftButton);
  QCOMPARE(f.calls.last(), QString("enable stored=true"));
}

void SettingsPageTest::dropdownRows_data() {
  QTest::addColumn<QString>("row");       // "log level" or "auth"
  QTest::addColumn<QString>("before");    // stored before, "" none
  QTest::addColumn<QString>("shown");     // selection, "" none
  QTest::addColumn<long long>("stored");  // after showing
  QTest::addColumn<QString>("console");   // a debug-console line of the first showing
  // The index of the default picks both the label and the stored value, here "Warn" and 3.
  QTest::newRow("log level, nothing stored") << "log level" << "" << "Warn" << 3LL << "SharePref Set value: 3";
  QTest::newRow("log level 5") << "log level" << "5" << "Debug" << 5LL << "Init Drop down set Debug";
  // A stored value outside the offered ones selects nothing, and it is left in the store, not
  // replaced by the default.
  QTest::newRow("log level 9 not offered") << "log level" << "9" << "" << 9LL << "Init Drop down set null";
  QTest::newRow("auth, nothing stored") << "auth" << "" << "Production" << 1LL << "Init Drop down set Production";
  QTest::newRow("auth staging") << "auth" << "2" << "Staging" << 2LL << "Init Drop down set Staging";
}

void SettingsPageTest::dropdownRows() {
  QFETCH(QString, row);
  QFETCH(QString, before);
  QFETCH(QString, shown);
  QFETCH(long long, stored);
  QFETCH(QString, console);
  FlagsGuard restore;
  // The log level dropdown exists only with this flag off; otherwise the debug switch takes its
  // place.
  ui::Feature::RESTRICT_LOG_LEVELS = false;
  const QString key = row == "auth" ? "auth_api_env" : "log_level";
  if (!before.isEmpty()) TPrefs::getInstance().setInt(key, before.toLongLong());
  // The authentication row is part of the test options and is not made without them.
  if (row == "auth") TPrefs::getInstance().setBool("test_options", true);
  ui::testing::LogLines log;
  SettingsWorld w;
  w.open();
  ui::SettingsDropdown* d = row == "auth" ? w.e().authApi : w.e().logLevel;
  QVERIFY(d);
  QCOMPARE(d->selection().value_or(QString()), shown);
  QCOMPARE(d->combo()->currentText(), shown);
  QCOMPARE(*TPrefs::getInstance().getInt(key), std::optional<long long>(stored));
  QVERIFY2(log.has(console), qPrintable(log.all()));
  // The debug console's lines stay out of the UI log file.
  QVERIFY(!lines(ui::TalLog::logFilePath).filter("Drop down set").size());

  // A choice stores its value, re-initialises the UI log (LogConfig to the service) and rebuilds.
  const QString pick = row == "auth" ? "Staging" : "Trace";
  const long long value = row == "auth" ? 2 : 6;
  int rebuilds = w.page->rebuildCount();
  // Opening the screen may already have sent some, so the check below asks for one more than this.
  int configs = w.count("LogConfig");
  // Clears the selection first. Qt emits activated() only for a user's choice, not for
  // setCurrentIndex(), so the signal is sent by hand on the next line.
  d->combo()->setCurrentIndex(-1);
  emit d->combo()->activated(d->config().labels.indexOf(pick));
  w.clock.drain();
  QCOMPARE(*TPrefs::getInstance().getInt(key), std::optional<long long>(value));
  QCOMPARE(d->selection(), std::optional<QString>(pick));
  QVERIFY(log.has("Update Drop down set " + pick));
  QVERIFY(log.has(QString("SharePref Set value: %1").arg(value)));
  QVERIFY(w.page->rebuildCount() > rebuilds);
  QVERIFY(w.sawAction("LogConfig", configs + 1));
  base::Json sent = w.requests("LogConfig").back();
  // The UI log's own level goes out: 6 once "Trace" is chosen, the stored 3 ("Warn") otherwise.
  QCOMPARE(sent.value("loglevel", -1), row == "auth" ? 3 : 6);
  // init() left the level at 2. In the "auth" rows the 3 comes from the default that the log level
  // row stored, which shows that the level was taken from the store again.
  QCOMPARE(ui::TalLog::level.load(), row == "auth" ? 3 : 6);
  QVERIFY(!lines(ui::TalLog::logFilePath).filter("Drop down set").size());
  // The rebuild that follows a choice must not add the row a second time.
  if (row == "auth") QCOMPARE(w.page->shownRowTitles().filter("Authentication API").size(), 1);
}

// ---- test options ----

namespace {

// Flips a switch row as the user does, by its knob.
void flip(SettingsWorld& w, SettingsSwitch* row) {
  // Goes through the knob and not the title, because the two decide the new value differently.
  QVERIFY(row);
  w.tap(row->knob());
}

}  // namespace

void SettingsPageTest::testOptionsRows() {
  TPrefs::getInstance().setBool("test_options", true);
  ui::testing::LogLines log;
  SettingsWorld w;
  w.open();
  QVERIFY(w.e().testOptions && w.e().testOptions->isVisibleTo(w.page));

  // "Periodic logs": stored, then the trace line.
  flip(w, w.e().periodicLogs);
  QCOMPARE(*TPrefs::getInstance().getBool("periodic_logs"), std::optional<bool>(true));
  QVERIFY(log.has("Periodic logs set to true"));
  flip(w, w.e().periodicLogs);
  QVERIFY(log.has("Periodic logs set to false"));

  // "Show Test Servers": both keys, and the server list then holds the test server.
  ui::TalServer test, plain;
  test.name = "Test edge";
  test.test = 1;
  plain.name = "Edge";
  plain.test = 0;
  ui::tal_servers::itemList = {plain, test};
  // The flag and the list are global and outlast a case, so both are set here. With the flag off
  // just the plain server counts, hence a size of 1.
  ui::tal_servers::shouldShowTestServers = false;
  QCOMPARE(ui::tal_servers::getServersList().size(), 1);
  flip(w, w.e().showTestServers);
  QCOMPARE(*TPrefs::getInstance().getBool("show_test_servers"), std::optional<bool>(true));
  QCOMPARE(*TPrefs::getInstance().getBool("should_show_test_servers"), std::optional<bool>(true));
  QCOMPARE(ui::tal_servers::getServersList().size(), 2);
  QCOMPARE(ui::tal_servers::getServersList().last().name, std::optional<QString>("Test edge"));
  flip(w, w.e().showTestServers);
  QCOMPARE(*TPrefs::getInstance().getBool("should_show_test_servers"), std::optional<bool>(false));
  QCOMPARE(ui::tal_servers::getServersList().size(), 1);
  // Emptied again, so the two servers do not turn up in later cases.
  ui::tal_servers::itemList.clear();

  // "Enable/Disable Auto Login": the row's key and the screen's field.
  flip(w, w.e().autoLogin);
  QCOMPARE(*TPrefs::getInstance().getBool("auto_login"), std::optional<bool>(true));
  QVERIFY(w.s().autoLogin);

  // On this build the ninth entry is empty and "ipv6" is never written.
  QVERIFY(w.e().ipv6Entry && w.e().ipv6Entry->height() == 0);
  QVERIFY(!storedPrefs().contains("ipv6"));

  // "Enable/Disable Test Options" off: the section goes at once, with the split tunnel.
  flip(w, w.e().testOptionsSwitch);
  QCOMPARE(*TPrefs::getInstance().getBool("test_options"), std::optional<bool>(false));
  QVERIFY(!w.s().testOptionsShown);
  // The pointer can still be used, because the section is hidden and not deleted.
  QVERIFY(!w.e().testOptions->isVisibleTo(w.page));
  QVERIFY(!w.e().splitTunnel->isVisibleTo(w.page));
  QVERIFY(!w.page->shownRowTitles().contains("Test Options"));
  QCOMPARE(w.e().scroll->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // None of the switches flipped in this case may end the application; the one that does has its
  // own case below.
  QVERIFY(w.closes.isEmpty());
}

void SettingsPageTest::testResponseOffStoresFalseThenCloses() {
  TPrefs::getInstance().setBool("test_options", true);
  TPrefs::getInstance().setBool("test_ue", true);
  SettingsWorld w;
  std::optional<bool> storedAtClose;
  // Reads the store at the moment of the close request. A read after the flip could not tell which
  // of the two came first.
  kit::setCloseApplicationHandler([&](int status) {
    w.closes << status;
    auto v = TPrefs::getInstance().getBool("test_ue");
    storedAtClose = v ? *v : std::nullopt;
  });
  w.open();
  QVERIFY(w.e().testUe->value());
  // Off: "test_ue" holds false by the time the application is asked to close.
  flip(w, w.e().testUe);
  QCOMPARE(w.closes, QList<int>{0});
  QCOMPARE(storedAtClose, std::optional<bool>(false));
  // On again: stored, nothing more closes.
  flip(w, w.e().testUe);
  QCOMPARE(*TPrefs::getInstance().getBool("test_ue"), std::optional<bool>(true));
  // Still the single close from before: switching on does not add another.
  QCOMPARE(w.closes, QList<int>{0});
}

// ---- reset ----

void SettingsPageTest::resetSendsTheRequestAndCountsDown_data() {
  QTest::addColumn<int>("stored");  // "reset_service", -1 for none
  QTest::addColumn<QString>("first");
  QTest::addColumn<int>("seconds");
  // The stored number is the waiting time in seconds: 90 is a minute and a half.
  QTest::newRow("90 s") << 90 << "01:30" << 90;
  // Leaves the key out, so the wait falls back to kResetSecondsDefault.
  QTest::newRow("never stored: 60 s") << -1 << "01:00" << 60;
  // The display has no hours. 5400 s are 90 minutes, shown as 30:00, yet the dialog still waits
  // the full 5400 s.
  QTest::newRow("an hour and a half: minutes within the hour") << 5400 << "30:00" << 5400;
}

void SettingsPageTest::resetSendsTheRequestAndCountsDown() {
  QFETCH(int, stored);
  QFETCH(QString, first);
  QFETCH(int, seconds);
  if (stored >= 0) TPrefs::getInstance().setInt("reset_service", stored);
  SettingsWorld w;
  w.open();
  QVERIFY(w.e().resetButton);
  w.tap(w.e().resetButton);

  QVERIFY(w.sawAction("ResetService"));
  base::Json sent = w.requests("ResetService").back();
  sent.erase("token");  // the command token every request carries
  // The whole text is compared, so any extra field in the request fails the case.
  QCOMPARE(sent.dump(), std::string(R"({"action":"ResetService"})"));
  QCOMPARE(ui::ueapp::pendingRequest(), std::nullopt);
  // Set while the dialog is still open, not when the countdown ends.
  QVERIFY(w.s().isServiceReset);

  auto dialog = w.page->resetDialog();
  QVERIFY(dialog && dialog->isOpen());
  auto* countdown = dialog->content()->findChild<kit::CountdownText*>("ResetWaitCountdown");
  QVERIFY(countdown);
  QCOMPARE(countdown->text(), first);
  QCOMPARE(dialog->content()->findChild<QLabel*>("ResetWaitText")->text(),
           QString("Resetting the service please wait"));
  QVERIFY(!dialog->content()->findChild<QLabel*>("ResetWaitIcon")->pixmap().isNull());

  // A tap outside the dialog does not close it.
  QWidget* outside = w.view.childAt(5, w.view.height() - 5);
  QVERIFY(outside);
  w.tap(outside);
  QVERIFY(dialog->isOpen());

  // The three steps add up to the whole wait. For 90 s, one second leaves 01:29, another 88 leave
  // 00:01, and the last one closes the dialog.
  w.clock.advance(1s);
  QCOMPARE(countdown->text(), kit::CountdownText::format(base::Second * (seconds - 1)));
  w.clock.advance(base::Second * (seconds - 2));
  QVERIFY(dialog->isOpen());
  QCOMPARE(countdown->text(), QString("00:01"));
  w.clock.advance(1s);
  QVERIFY(!dialog->isOpen());
  QCOMPARE(w.nav->dialogCount(), 0);
  QCOMPARE(w.nav->top(), w.page);  // the screen stays under it

  // The service was asked once; the back arrow reports the reset.
  QCOMPARE(w.count("ResetService"), 1);
  w.back();
  QCOMPARE(w.result->toMap(), (QVariantMap{{"logout", false}, {"isServiceReset", true}}));
}

void SettingsPageTest::resetWaitOutlivesTheClosedScreen() {
  TPrefs::getInstance().setInt("reset_service", 10);
  SettingsWorld w;
  w.open();
  w.tap(w.e().resetButton);
  // This shared handle keeps the dialog's state readable after the page that opened it has gone.
  auto dialog = w.page->resetDialog();
  QVERIFY(dialog);
  // The home screen takes the screen away under the dialog.
  w.nav->pop(w.page->backResult());
  w.clock.drain();
  QCOMPARE(w.result->toMap().value("isServiceReset").toBool(), true);
  // The countdown must not depend on the closed page, or the dialog would stay open for good.
  w.clock.advance(10s);
  // The dialog closed itself and nothing else: the home screen stays.
  QVERIFY(!dialog->isOpen());
  QCOMPARE(w.nav->depth(), 1);
  QCOMPARE(w.nav->top(), w.home);
}

// ---- clear ----

namespace {

void writeLines(const QString& path, int n, const QString& prefix = "line ") {
  // Line numbers start at 0 and each line ends in a newline, so n lines end with "line n-1".
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QByteArray all;
  for (int i = 0; i < n; ++i) all += (prefix + QString::number(i) + "\n").toUtf8();
  f.write(all);
}

}  // namespace

void SettingsPageTest::clearTrimsTheUiLog_data() {
  QTest::addColumn<int>("n");  // lines in the file, -1: the file is missing
  QTest::addColumn<int>("kept");
  QTest::addColumn<QStringList>("traces");  // in this order
  QTest::addColumn<bool>("deleteCalled");
  QTest::addColumn<QString>("message");
  QTest::newRow("12000") << 12000 << 10000
                         << QStringList{"  0 to 11999 - -- ---", " LinesToDelete  0 to 2000 ",
                                        "Deleting until lastIndex: 2000", "Lines Deleted  0 to 9999"}
                         << true << "Old logs cleared successfully.";
  QTest::newRow("10001") << 10001 << 10000
                         << QStringList{"  0 to 10000 - -- ---", "Deleting until lastIndex: 1",
                                        "Lines Deleted  0 to 9999"}
                         << true << "Old logs cleared successfully.";
  // Exactly at the limit, so the count of lines to delete is 0 and the delete step is not called.
  QTest::newRow("10000") << 10000 << 10000
                         << QStringList{"  0 to 9999 - -- ---", " LinesToDelete  0 to 0 ", "Lines Deleted  0 to 9999"}
                         << false << "Old logs cleared successfully.";
  QTest::newRow("500") << 500 << 500
                       << QStringList{"  0 to 499 - -- ---", "No lines to delete ", "LinesToDelete  0 to 0",
                                      "Lines Deleted  0 to 499"}
                       << false << "Old logs cleared successfully.";
  // One below the limit: 9999 - 10000 gives -1. The delete step is called with it, stops at its
  // own check and leaves the file whole.
  QTest::newRow("9999") << 9999 << 9999
                        << QStringList{"  0 to 9998 - -- ---", "Deleting until lastIndex: -1",
                                       "Last index is less than 0", "Lines Deleted  0 to 9998"}
                        << true << "Old logs cleared successfully.";
  // The log path is pointed at a file that does not exist, so reading the lines fails before
  // anything is deleted.
  QTest::newRow("missing file") << -1 << -1
                                << QStringList{"Exception found while accessing log file lines before deletion"}
                                << false << "Logs clearing failed.";
}

void SettingsPageTest::clearTrimsTheUiLog() {
  QFETCH(int, n);
  QFETCH(int, kept);
  QFETCH(QStringList, traces);
  QFETCH(bool, deleteCalled);
  QFETCH(QString, message);
  TPrefs::getInstance().setBool("test_options", true);
  const QString path = ui::TalLog::logFilePath;
  SettingsWorld w;
  w.open();
  ui::testing::LogLines log;
  // The trim's own lines go to the console only here, so the file holds
  // exactly the lines it was given when the trim counts them.
  ui::TalLog::isInitialised = false;
  // Done after the screen has opened, so that lines logged during the opening are overwritten and
  // not counted.
  if (n >= 0) writeLines(path, n);
  else ui::TalLog::logFilePath = path + ".gone";
  w.tap(w.e().clearButton);
  // Both globals are put back before the first check, because a failed check leaves the function
  // at once.
  ui::TalLog::isInitialised = true;
  ui::TalLog::logFilePath = path;

  // Each trace has to be found further down than the one before it, which checks the order as well
  // as the presence.
  int at = -1;
  for (const QString& t : traces) {
    int i = log.indexOf(t);
    QVERIFY2(i > at, qPrintable(t + "\n" + log.all()));
    at = i;
  }
  QCOMPARE(log.has("Deleting until lastIndex"), deleteCalled);
  QVERIFY(log.has("showUploadMessage = " + message));
  QCOMPARE(toastText(w.page), message);
  if (n >= 0) {
    QStringList got = lines(path);
    QCOMPARE(got.size(), kept);
    // The newest lines stay, whole.
    QCOMPARE(got.first(), QString("line %1").arg(n - kept));
    QCOMPARE(got.last(), QString("line %1").arg(n - 1));
    // The UI log's next line starts a line of its own.
    ui::TalLog::error("after the trim");
    got = lines(path);
    QCOMPARE(got.size(), kept + 1);
    QCOMPARE(got[kept - 1], QString("line %1").arg(n - 1));
    QVERIFY(got.last().endsWith("after the trim"));
  }
  // The toast goes after 2 s.
  w.clock.advance(2100ms);
  QCOMPARE(kit::currentToast(w.page), nullptr);
}

void SettingsPageTest::clearKeepsLinesAppendedMeanwhile() {
  TPrefs::getInstance().setBool("test_options", true);
  const QString path = ui::TalLog::logFilePath;
  SettingsWorld w;
  w.open();
  writeLines(path, 12000);
  // The four threads write 1200 lines, all appended behind the 12000. They are among the newest,
  // so the trim to 10000 has no reason to remove any of them.
  constexpr int kThreads = 4, kPerThread = 300;
  std::atomic<int> started{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &started, &go] {
      for (int i = 0; i < kPerThread; ++i) {
        ui::TalLog::error(QString("writer %1 line %2").arg(t).arg(i));
        // After 21 lines each thread reports in and waits. The trims thus start when all four are
        // in the middle of their work, with 279 lines each still to write.
        if (i == 20) ++started;
        while (i == 20 && !go) std::this_thread::yield();
      }
    });
  }
  while (started < kThreads) std::this_thread::yield();
  go = true;
  // Trims while the four go on appending.
  w.tap(w.e().clearButton);
  w.tap(w.e().clearButton);
  // Joined before any check: a failing check would return and destroy threads still running, which
  // ends the process.
  for (auto& t : writers) t.join();

  QStringList got = lines(path);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const QString want = QString("writer %1 line %2").arg(t).arg(i);
      QVERIFY2(got.filter(QRegularExpression(QRegularExpression::escape(want) + "$")).size() == 1,
               qPrintable(want));
    }
  }
  // Every line is whole: an original line or one log line.
  static const QRegularExpression whole(R"(^(line \d+|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+: \[QL\]\[\w+ ?\] .*|)$)");
  for (const QString& l : got) QVERIFY2(whole.match(l).hasMatch(), qPrintable(l));
  QCOMPARE(toastText(w.page), QString("Old logs cleared successfully."));
}

// ---- debug logs ----

void SettingsPageTest::debugLogsSwitch_data() {
  QTest::addColumn<int>("before");  // stored "log_level", -1 none
  QTest::addColumn<bool>("on");
  QTest::addColumn<int>("level");
  QTest::addColumn<QString>("line");
  // On leads to 6 and off to 2, whatever level was set before; the old level shows only in the
  // message.
  QTest::newRow("2, on") << 2 << true << 6 << "Log level switched from 2 =>  Trace-6";
  QTest::newRow("6, off") << 6 << false << 2 << "Log level switched from 6 =>  Debug-2";
  QTest::newRow("4, on") << 4 << true << 6 << "Log level switched from 4 =>  Trace-6";
  // Nothing stored: off stores 2, not 6.
  QTest::newRow("none, off") << -1 << false << 2 << "Log level switched from 2 =>  Debug-2";
  // With nothing stored the message gives 2 as the old level.
  QTest::newRow("none, on") << -1 << true << 6 << "Log level switched from 2 =>  Trace-6";
}

void SettingsPageTest::debugLogsSwitch() {
  QFETCH(int, before);
  QFETCH(bool, on);
  QFETCH(int, level);
  QFETCH(QString, line);
  if (before >= 0) TPrefs::getInstance().setInt("log_level", before);
  // The switch starts at the opposite position, so one flip leads to `on`.
  TPrefs::getInstance().setBool("debug_logs_enabled", !on);
  SettingsWorld w;
  w.open();
  // The key has to be absent at the moment of the flip, whatever the opening of the screen did
  // with it.
  if (before < 0) TPrefs::getInstance().remove("log_level");
  ui::testing::LogLines log;
  // The log's live level is made to agree with the stored one, with 2 used when there is none.
  ui::TalLog::level = before >= 0 ? before : 2;
  int configs = w.count("LogConfig");
  flip(w, w.e().debugLogs);

  QCOMPARE(*TPrefs::getInstance().getInt("log_level"), std::optional<long long>(level));
  QCOMPARE(*TPrefs::getInstance().getBool("debug_logs_enabled"), std::optional<bool>(on));
  QCOMPARE(w.s().debugLogsEnabled, on);
  QCOMPARE(ui::TalLog::level.load(), level);
  QCOMPARE(w.e().debugLogs->knob()->isOn(), on);
  // The line, at the error level, before the UI log is set up again.
  int switched = log.indexOf("[ERROR] " + line);
  QVERIFY2(switched >= 0, qPrintable(log.all()));
  QVERIFY(log.indexOf("log_level = ") > switched);
  QVERIFY(lines(ui::TalLog::logFilePath).filter(line).size() >= 1);
  // The service hears the new level.
  QVERIFY(w.sawAction("LogConfig", configs + 1));
  QCOMPARE(w.requests("LogConfig").back().value("loglevel", -1), level);
}

void SettingsPageTest::lateRebuildAfterCloseLeavesTheScreenAlone() {
  // Each of these two switches, when loaded as on, schedules a late rebuild, so two are waiting
  // when the screen closes.
  TPrefs::getInstance().setBool("test_options", true);
  TPrefs::getInstance().setBool("hrt", true);
  SettingsWorld w;
  w.open();
  // Turns null if closing deletes the page. The checks below hold either way: a page that still
  // exists must not be rebuilt, and one that is gone must not be touched.
  QPointer<SettingsPage> page = w.page;
  int rebuilds = page->rebuildCount();
  // Closed before the 250-ms rebuilds are due.
  w.back();
  QCOMPARE(w.nav->depth(), 1);
  if (page) QCOMPARE(page->rebuildCount(), rebuilds);
  w.clock.advance(300ms);
  if (page) QCOMPARE(page->rebuildCount(), rebuilds);
  QCOMPARE(w.nav->top(), w.home);
}

// ---- upload ----

void SettingsPageTest::uploadShowsTheRingThenTheOutcome_data() {
  QTest::addColumn<QString>("base");
  QTest::addColumn<QString>("message");
  QTest::newRow("200") << "/" << "File uploaded successfully.";
  QTest::newRow("500") << "/broken/" << "File upload failed.";
}

void SettingsPageTest::uploadShowsTheRingThenTheOutcome() {
  QFETCH(QString, base);
  QFETCH(QString, message);
  // Picks the route that answers with the outcome of this data row.
  ui::settings().configApiBase = QString::fromStdString(cloud_->Url(base.toStdString()));
  SettingsWorld w;
  w.open();
  ui::testing::LogLines log;
  const std::string path = base.toStdString() + "diag/upload";
  size_t before = uploads(path);
  QVERIFY(w.e().uploadButton->isVisibleTo(w.page) && !w.e().uploadRing->isVisibleTo(w.page));
  w.tap(w.e().uploadButton);
  // The ring in place of the button at once.
  QVERIFY(w.s().isUploading);
  QVERIFY(w.e().uploadRing->isVisibleTo(w.page) && !w.e().uploadButton->isVisibleTo(w.page));
  // Bounded to about ten seconds of real time, since the upload runs over a real connection while
  // the manual clock stands.
  for (int i = 0; i < 2000 && w.s().isUploading; ++i) {
    QTest::qWait(5);
    w.clock.drain();
  }
  QVERIFY(!w.s().isUploading);
  // Put back before the checks, so a failure here does not send later cases to the failing route.
  ui::settings().configApiBase = QString::fromStdString(cloud_->Url("/"));

  QCOMPARE(uploads(path), before + 1);
  QVERIFY2(log.has("settings_page:908"), qPrintable(log.all()));
  QVERIFY(log.has("New entry for LogUpload timestamp recording created."));
  QCOMPARE(toastText(w.page), message);
  QVERIFY(log.has("showUploadMessage = " + message));
  // The fraction goes back to zero after either outcome, so the next ring starts empty.
  QCOMPARE(w.s().uploadFraction, 0.0);
  QVERIFY(w.e().uploadButton->isVisibleTo(w.page) && !w.e().uploadRing->isVisibleTo(w.page));
  // A failed upload records its time as well, so it also starts the one-minute wait.
  QCOMPARE(storedUploadTime(), std::optional<QString>(nowText()));
  if (base == "/") {
    // The ring moved by tenths up to the whole.
    QList<double> got;
    for (const QString& l : log.matching("Received = ")) got << l.section("Received = ", 1).toDouble();
    QVERIFY(!got.isEmpty());
    for (qsizetype i = 0; i < got.size(); ++i) {
      // Tests that each value is a whole number of tenths. qFuzzyCompare is unreliable next to
      // zero, so one is added to both sides.
      QVERIFY(qFuzzyCompare(got[i] * 10 + 1, std::round(got[i] * 10) + 1));
      // Strictly rising: the same tenth must not be reported twice.
      if (i) QVERIFY(got[i] > got[i - 1]);
    }
    QCOMPARE(got.last(), 1.0);
  }
}

void SettingsPageTest::uploadWaitsAMinuteAfterTheLastOne() {
  SettingsWorld w;
  w.open();
  ui::testing::LogLines log;
  QVERIFY(uploadAndWait(w));
  const auto first = storedUploadTime();
  size_t sent = uploads();

  w.clock.advance(30s);
  w.tap(w.e().uploadButton);
  QCOMPARE(toastText(w.page), QString("File upload skipped."));
  // The number at the end is the difference in whole minutes: 30 s make 0.
  QVERIFY(log.has("Manual Log Uploading skipped because time difference was less than 1 min : 0"));
  QVERIFY(!w.s().isUploading);
  QVERIFY(w.e().uploadButton->isVisibleTo(w.page) && !w.e().uploadRing->isVisibleTo(w.page));
  QTest::qWait(100);
  QCOMPARE(uploads(), sent);
  // A skipped attempt must not move the stored time, otherwise repeated presses would put the next
  // upload off again and again.
  QCOMPARE(storedUploadTime(), first);

  w.clock.advance(31s);  // 61 s after the first
  // Cleared so that the trace line checked below can come only from the second upload.
  log.clear();
  QVERIFY(uploadAndWait(w));
  QCOMPARE(uploads(), sent + 1);
  QVERIFY(log.has("settings_page:894"));
  QCOMPARE(storedUploadTime(), std::optional<QString>(nowText()));
}

void SettingsPageTest::uploadStoredTimeAheadSkipsUntilAMinutePastIt() {
  SettingsWorld w;
  w.open();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count();
  // Five minutes ahead in milliseconds, as if the clock had been set back since the last upload.
  const QString ahead = QString::number(now + 5 * 60 * 1000);
  TPrefs::getInstance().setString("last_log_upload_timestamp", ahead);
  size_t sent = uploads();
  // Now, at the stored time, and 59 s past it: skipped, the stored time kept.
  for (auto step : {0s, 300s, 59s}) {
    // The steps add up: 0, 300 and 359 s after the start, against a stored time at 300 s. One more
    // second makes the full minute.
    w.clock.advance(step);
    w.tap(w.e().uploadButton);
    QCOMPARE(toastText(w.page), QString("File upload skipped."));
    QCOMPARE(storedUploadTime(), std::optional<QString>(ahead));
  }
  QTest::qWait(100);
  QCOMPARE(uploads(), sent);
  // A full minute past it: the upload goes.
  w.clock.advance(1s);
  QVERIFY(uploadAndWait(w));
  QCOMPARE(uploads(), sent + 1);
}

void SettingsPageTest::uploadWithAStoredTimeThatIsNoNumber() {
  TPrefs::getInstance().setString("last_log_upload_timestamp", "yesterday");
  SettingsWorld w;
  w.open();
  ui::testing::LogLines log;
  size_t sent = uploads();
  QVERIFY(uploadAndWait(w));
  QCOMPARE(uploads(), sent + 1);
  // The same trace line as for an upload with no stored time: text that is no number is treated
  // like a missing entry.
  QVERIFY(log.has("settings_page:908"));
  // The unreadable text has been replaced by a proper time, so the next upload can be measured
  // against it.
  QCOMPARE(storedUploadTime(), std::optional<QString>(nowText()));
}

void SettingsPageTest::uploadEndingAfterTheScreenClosed() {
  SettingsWorld w;
  w.open();
  size_t sent = uploads();
  // The screen closes right after the press, while the upload is still under way. From then on the
  // case watches the stored time, because isUploading belongs to a page that may be gone.
  w.tap(w.e().uploadButton);
  w.back();
  QCOMPARE(w.result->toMap(), (QVariantMap{{"logout", false}, {"isServiceReset", false}}));
  // The time is stored all the same; the home screen is left alone.
  for (int i = 0; i < 2000 && !storedUploadTime(); ++i) {
    QTest::qWait(5);
    w.clock.drain();
  }
  QCOMPARE(storedUploadTime(), std::optional<QString>(nowText()));
  QCOMPARE(uploads(), sent + 1);
  QCOMPARE(w.nav->top(), w.home);
  // The outcome has no screen left to show it, and it must not appear on the home screen instead.
  QCOMPARE(kit::currentToast(w.home), nullptr);
}

// Provides main() and runs the private slots as cases. The .moc include after it is needed because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(SettingsPageTest)
#include "settings_page_test.moc"
