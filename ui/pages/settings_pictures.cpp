// Pictures of the settings screen: its rows with and without the test options,
// the rows of the other platforms' flags, the upload ring, the reset wait and
// the notices. Nothing here talks to a service: the reset wait is opened
// directly and the upload notices come from the one-minute guard and the trim.
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "quill/widgets/navigator.h"
#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/config/feature.h"
#include "ui/pages/settings_page.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"

using namespace kit::testing;
using namespace std::chrono_literals;

namespace {

// An empty page for the bottom of the navigator, so that each settings page is pushed above
// something and can be popped again.
class HomeStandIn : public kit::Page {
 protected:
  void onRebuild() override {}
};

// Empties the store key by key. `all` is a value of its own, taken before the first removal, so
// removing keys does not disturb the loop over it.
void clearPrefs() {
  base::Json all = ui::TPrefs::getPrefsWindows().getAll();
  for (auto& [k, v] : all.items()) ui::TPrefs::getInstance().remove(QString::fromStdString(k));
}

// The row titles the picture shows, top to bottom, from its sidecar.
QStringList titlesIn(const Sidecar& side) {
  // The pointers point into `side.elements`, so they are good only while `side` lives; the texts
  // are copied out before the return.
  std::vector<const SidecarElement*> titles;
  for (const SidecarElement& e : side.elements) {
    if (!e.shown) continue;
    // Four fixed object names, plus any name of the form "Settings...RowTitle", count as titles. A
    // row kind whose title is named otherwise would be missing from the list without an error.
    if (e.objectName == "TitleTile" || e.objectName == "SettingsSwitchTitle" ||
        e.objectName == "SettingsDropdownTitle" || e.objectName == "EnableHrtTitle" || (e.objectName.startsWith("Settings") && e.objectName.endsWith("RowTitle")))
      titles.push_back(&e);
  }
  // The sidecar's element order need not be the screen order, hence the sort by top edge. Being
  // stable, it leaves two titles with the same top in sidecar order.
  std::stable_sort(titles.begin(), titles.end(),
                   [](auto* a, auto* b) { return a->geometry.top() < b->geometry.top(); });
  QStringList out;
  for (auto* e : titles) out << e->text;
  return out;
}

// The titles that lie inside the view (below the top bar, above the bottom).
QStringList inView(const Sidecar& side) {
  QStringList out;
  std::vector<const SidecarElement*> titles;
  for (const SidecarElement& e : side.elements) {
    if (!e.shown) continue;
    // Uses the same names as titlesIn(), so a new kind of title has to be added in both. The inner
    // test wants the whole title inside: one that starts at 55 or is cut by the lower edge is left
    // out.
    if (e.objectName == "TitleTile" || e.objectName == "SettingsSwitchTitle" ||
        e.objectName == "SettingsDropdownTitle" || e.objectName == "EnableHrtTitle" || (e.objectName.startsWith("Settings") && e.objectName.endsWith("RowTitle")))
      if (e.geometry.top() >= 56 && e.geometry.bottom() < kViewHeight) titles.push_back(&e);
  }
  std::stable_sort(titles.begin(), titles.end(),
                   [](auto* a, auto* b) { return a->geometry.top() < b->geometry.top(); });
  for (auto* e : titles) out << e->text;
  return out;
}

}  // namespace

// Qt Test runs initTestCase() once and init() before the test function. Preferences and logs go
// under `dir_`, which is deleted with the object, so a run starts from an empty folder.
class SettingsPictures : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    // Both variables are set before the calls below, which may already look up a data folder; set
    // later, they could miss the temporary one.
    qputenv("TALVO_DATA", (dir_.path() + "/service").toUtf8());
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    QVERIFY(ui::makeAppDocsDir());
    ui::setAssetsDir(UI_ASSETS_DIR);
    QVERIFY(ui::TalLog::init().has_value());
  }
  void init() {
    clearPrefs();
    // Puts the feature flags at their normal values. settings() overwrites four of them midway and
    // calls this again afterwards.
    ui::Feature::init();
  }
  void settings();
};

// One long walk through the screen, where later pictures build on earlier ones: the upload, reset
// and skipped-upload pictures share one open page, so each step has to leave it idle for the next.
void SettingsPictures::settings() {
  // The variable has the same name as the namespace. `ui::` still means the namespace, because
  // lookup before `::` ignores variables, while `ui.` means the clock.
  UiClock ui;
  PictureBook book("settings");
  auto* view = new QWidget;
  view->setObjectName("View");
  auto* nav = kit::Navigator::install(view);
  nav->setRoot(new HomeStandIn);
  book.show(view);
  ui::SettingsPage* page = nullptr;
  // Replaces the current page by a new one, since rows read their preferences when they are made:
  // preferences and flags must be set before this call. The first call finds `page` null and pops
  // nothing. The 300 ms give whatever the push started time to run before a picture is taken.
  auto open = [&] {
    if (page) nav->pop();
    ui.drain();
    page = new ui::SettingsPage;
    nav->push(page, "");
    ui.drain();
    ui.advance(300ms);
  };
  const QStringList windows{"Logs",    "Enable Debug Logs", "Upload Logs",         "Service",
                            "Reset Service", "Advanced Features"};
  // Needs an open page, as it asks that page whether it has the HRT row. The title is appended
  // last, which fits only a list ending with the "Advanced Features" rows: the six Windows titles
  // become seven.
  auto withHrt = [&](QStringList t) {
    if (page->elements().hrtRow) t << "Enable HRT";
    return t;
  };

  // The Windows rows, nothing stored.
  open();
  QString png = book.take("default",
                          "the dark top bar with a teal back arrow and the white title \"Settings\"; on the pale page "
                          "the headings \"Logs\", \"Service\" and \"Advanced Features\" in large dark type; under \"Logs\" "
                          "the row \"Enable Debug Logs\" with its switch off (grey track, white thumb on the left) and "
                          "\"Upload Logs\" with a teal-outlined \"Upload\" button; under \"Service\" \"Reset Service\" "
                          "with a \"Reset\" button; under \"Advanced Features\" \"Enable HRT\" with its switch off "
                          "(where the build offers the row); nothing scrolls");
  // Without a picture path there is no sidecar to read, so the checks are skipped and the walk
  // goes on. The same holds for the later pictures.
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(titlesIn(*side), withHrt(windows));
    QCOMPARE(side->find("AppBarTitle")->text, QString("Settings"));
    QCOMPARE(side->find("SettingsUploadButton")->text, QString("Upload"));
    QCOMPARE(side->find("SettingsResetButton")->text, QString("Reset"));
  }

  // The test options: the top of the scrolling body, then its bottom.
  clearPrefs();
  ui::TPrefs::getInstance().setBool("test_options", true);
  ui::TPrefs::getInstance().setInt("log_level", 6);
  open();
  const QStringList test{"Test Options",
                         "Clear old logs",
                         "Periodic logs",
                         "Enable/Disable Test Options",
                         "Show Test Servers",
                         "Enable/Disable Auto Login",
                         "Enable Test Response for UE",
                         "Authentication API"};
  // Built after open(), so that withHrt() asks the new page. That makes 6 + 8 + 2 = 16 titles, or
  // 17 with the HRT row.
  const QStringList all = withHrt(windows) + test + QStringList{"Split Tunnel", "Include IPs"};
  png = book.take("test-options-top",
                  "the same rows, \"Enable Debug Logs\" now on (teal track and thumb on the right); below "
                  "\"Advanced Features\" the heading \"Test Options\" with \"Clear old logs\" and its \"Clear\" "
                  "button and the first switches; a scroll bar at the right edge");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    // titlesIn() ignores the scroll position, so rows below the visible part count too. The two
    // inView() checks then prove that the picture shows the top of the body.
    QCOMPARE(titlesIn(*side), all);
    QVERIFY(inView(*side).contains("Logs"));
    QVERIFY(!inView(*side).contains("Include IPs"));
  }
  QScrollBar* bar = page->elements().scroll->verticalScrollBar();
  // A maximum of 0 would mean that everything fits, and the next picture would repeat this one.
  QVERIFY(bar->maximum() > 0);
  bar->setValue(bar->maximum());
  ui.drain();
  png = book.take("test-options-bottom",
                  "the body scrolled to its end: the last test switches, \"Enable Test Response for UE\" off, "
                  "\"Authentication API\" with a drop-down showing \"Production\", then the heading \"Split Tunnel\" "
                  "and \"Include IPs\" with an \"Open\" button");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    QStringList shown = inView(*side);
    QVERIFY2(shown.contains("Include IPs") && shown.contains("Authentication API"), qPrintable(shown.join(", ")));
    QVERIFY(!shown.contains("Logs"));
    // A combo box has no "text" property of its own; SettingsDropdown::showSelection() sets one,
    // which is what can be compared here.
    QCOMPARE(side->find("SettingsDropdownList_auth_api_env")->text, QString("Production"));
    QCOMPARE(side->find("SettingsOpenButton")->text, QString("Open"));
  }

  // The other platforms' flags: the log-level drop-down, no reset, no HRT.
  clearPrefs();
  // The flags are not tied to a page, so they are changed before open() and put back before the
  // next page is made.
  ui::Feature::RESTRICT_LOG_LEVELS = false;
  ui::Feature::RESET_SERVICE = false;
  ui::Feature::TPM = false;
  ui::Feature::SPLIT_TUNNEL = false;
  open();
  png = book.take("flags-off",
                  "\"Logs\" with the row \"Log level\" and a drop-down showing \"Warn\", then \"Upload Logs\"; "
                  "the heading \"Service\" with no row under it, the heading \"Advanced Features\" with none either; "
                  "no gaps where the rows would be");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    // The list is written out without withHrt(), so an HRT row that still appears fails the
    // comparison.
    QCOMPARE(titlesIn(*side), (QStringList{"Logs", "Log level", "Upload Logs", "Service", "Advanced Features"}));
    QCOMPARE(side->find("SettingsDropdownList_log_level")->text, QString("Warn"));
  }
  ui::Feature::init();
  // A drop-down row stores its default when its key is missing, so the page just shown may have
  // left values behind.
  clearPrefs();

  // An upload at 40 %.
  open();
  // Only the page's state is changed; no upload runs. The fraction 0.4 has to come out as "40.0",
  // a percentage with one decimal.
  page->setState([&] {
    page->state().isUploading = true;
    page->state().uploadFraction = 0.4;
  });
  png = book.take("uploading",
                  "the default rows; in place of the \"Upload\" button a small ring, its teal arc filled to 40 % "
                  "clockwise from the top, \"40.0\" in its centre");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    QVERIFY(side->find("UploadRing")->shown);
    QVERIFY(!side->find("SettingsUploadButton")->shown);
    QCOMPARE(page->elements().uploadRing->accessibleName(), QString("40.0"));
  }
  // Back to idle, because the "Upload" button of this same page is clicked further down.
  page->setState([&] {
    page->state().isUploading = false;
    page->state().uploadFraction = 0.0;
  });

  // The reset wait, 90 s.
  ui::TPrefs::getInstance().setInt("reset_service", 90);
  page->state().freezeUi();
  ui.drain();
  png = book.take("reset-countdown",
                  "the settings screen dimmed; over it a white card: a teal timer icon, \"01:30\" in large "
                  "figures and \"Resetting the service please wait\" beneath");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(side->find("ResetWaitCountdown")->text, QString("01:30"));
    QCOMPARE(side->find("ResetWaitText")->text, QString("Resetting the service please wait"));
  }
  ui.advance(90s);
  // After its 90 s the wait must have closed by itself; no dialog may be left over the page for
  // the next step.
  QCOMPARE(nav->dialogCount(), 0);

  // An upload asked for again within the minute.
  ui::TPrefs::getInstance().setString(
      "last_log_upload_timestamp",
      QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count()));
  QTest::mouseClick(page->elements().uploadButton, Qt::LeftButton);
  ui.drain();
  png = book.take("upload-skipped",
                  "the default rows with the \"Upload\" button; at the bottom a dark translucent rounded box with "
                  "\"File upload skipped.\" in white");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    // find() is tested for null first, so a missing notice fails the check instead of crashing the
    // run.
    QVERIFY(side->find("Toast") && side->find("Toast")->shown);
  }
  // Time for this notice to go, so that the later "Toast" check is not met by it.
  ui.advance(3s);

  // The trim from the test options.
  ui::TPrefs::getInstance().setBool("test_options", true);
  open();
  // A new page starts at the top; without scrolling, the picture would not be sure to show the
  // clear row.
  page->elements().scroll->ensureWidgetVisible(page->elements().clearButton);
  QTest::mouseClick(page->elements().clearButton, Qt::LeftButton);
  ui.drain();
  png = book.take("clear-success",
                  "the test options in view with \"Clear old logs\"; at the bottom a dark translucent rounded box "
                  "with \"Old logs cleared successfully.\" in white");
  if (!png.isEmpty()) {
    auto side = readSidecar(png);
    QVERIFY(side);
    QVERIFY(side->find("Toast") && side->find("Toast")->shown);
  }
  ui.advance(3s);
}

QTEST_MAIN(SettingsPictures)
#include "settings_pictures.moc"
