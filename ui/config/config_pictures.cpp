// Pictures of the configuration client's two dialogs over a screen, with
// their sidecars checked: the texts, the object names and the buttons'
// order from left to right.
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/page.h"
#include "quill/widgets/testing/pictures.h"
#include "quill/widgets/testing/ui_clock.h"
#include "ui/config/config_service.h"
#include "ui/utils/utils.h"

using namespace kit::testing;
namespace cs = ui::config_service;

namespace {

// A plain screen under the dialogs, so the dimmed barrier shows over something.
class Backdrop : public kit::Page {
 public:
  // The id selector keeps the dark background to this widget, while the QLabel rule colours the
  // label below it. WA_StyledBackground is needed because a plain QWidget subclass does not paint
  // a style sheet background by itself.
  Backdrop() {
    setObjectName("Backdrop");
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("#Backdrop{background:#2F3946;} QLabel{color:white;font-size:18px;}");
    auto* v = new QVBoxLayout(this);
    auto* l = new QLabel("Corvanta");
    l->setAlignment(Qt::AlignCenter);
    v->addWidget(l);
  }
  void onRebuild() override {}
};

}  // namespace

// Each picture test builds its own view with a Navigator and a Backdrop as root, then calls the
// dialog function directly, so no fetch and no version comparison takes part. The picture is for
// the eye; the sidecar read back from it is what the assertions compare.
class ConfigPictures : public QObject {
  Q_OBJECT

  // The names of the shown buttons of `side`, left to right.
  static QStringList buttonOrder(const Sidecar& side, const QStringList& names) {
    // Names that are missing or hidden drop out without an error, so a button that should not be
    // there, or one that is lacking, shows up as a different list in the caller's comparison.
    std::vector<const SidecarElement*> shown;
    for (const QString& n : names)
      if (const SidecarElement* e = side.find(n); e && e->shown) shown.push_back(e);
    // Sorting by the left edge makes the result depend on the layout and not on the order of the
    // names passed in. Buttons at x 300 and x 200 come out with the one at 200 first.
    std::sort(shown.begin(), shown.end(),
              [](const SidecarElement* a, const SidecarElement* b) { return a->geometry.x() < b->geometry.x(); });
    QStringList out;
    for (const auto* e : shown) out << e->text;
    return out;
  }

 private slots:
  void initTestCase() {
    // The data folder is pointed into the temporary directory before makeAppDocsDir runs; the
    // order of these two lines matters.
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/ui").toUtf8());
    QVERIFY(ui::makeAppDocsDir().has_value());
    // A handler that does nothing stands in for closing the application while the pictures are
    // taken.
    kit::setCloseApplicationHandler([](int) {});
  }

  void updateDialogs() {
    UiClock ui;
    PictureBook book("update");
    auto* view = new QWidget;
    auto* nav = kit::Navigator::install(view);
    auto* page = new Backdrop;
    nav->setRoot(page);
    book.show(view);
    // The reset comes first because it clears both context and globalConfig. The two assignments
    // after it are what showAppUpdateDialog requires: without a context under a Navigator, or
    // without an update record, it returns null.
    cs::resetForTest();
    cs::context = page;
    cs::globalConfig = ui::GlobalConfig{ui::AppVersion{"1.5.0", "2026-11-30", "https://dl.example.com/c.msi", "1.2.0",
                                                       {"Faster connect", "A map of the servers", "Fewer prompts"}}};
    struct State {
      const char* state;
      bool forced;
      QStringList buttons;
      const char* see;
    };
    const State states[] = {
        {"dialog-forced", true, {"Download", "Exit App"},
         "over the dimmed dark screen a white card: \"New Update Available\"; black text with bold \"New Version: \" "
         "1.5.0, bold \"Release Date: \" 2026-11-30, bold \"What's New?:\" and three numbered lines; at the bottom "
         "right the flat buttons \"Download\" then \"Exit App\" (no Skip)"},
        {"dialog", false, {"Download", "Skip"},
         "the same card with the buttons \"Download\" then \"Skip\" at the bottom right"},
    };
    // Both states use the same view, so each dialog is closed and the event loop drained before
    // the next one opens. Otherwise the second picture would show two cards.
    for (const State& s : states) {
      auto handle = cs::showAppUpdateDialog(s.forced);
      QVERIFY(handle);
      ui.drain();
      QString png = book.take(s.state, s.see);
      handle->close();
      ui.drain();
      // Without a picture there is no sidecar to read, so the checks are passed over. The dialog
      // has been closed by then, and the loop can go on.
      if (png.isEmpty()) continue;
      auto side = readSidecar(png);
      QVERIFY(side);
      QVERIFY(side->find("UpdateDialog") && side->find("UpdateDialog")->shown);
      QCOMPARE(side->find("UpdateDialogTitle")->text, QString("New Update Available"));
      QVERIFY(side->find("UpdateDialogText")->text.contains("<b>What's New?:</b><br>1. Faster connect"));
      // All three possible buttons are asked for in both states, so the comparison also proves
      // that Skip is absent from the forced dialog and Exit App from the other.
      QCOMPARE(buttonOrder(*side, {"UpdateDialogDownload", "UpdateDialogExitApp", "UpdateDialogSkip"}), s.buttons);
      // The card lies inside the window.
      QVERIFY(QRect(QPoint(0, 0), side->size).contains(side->find("UpdateDialog")->geometry));
    }
    delete view;
  }

  void errorAlert() {
    UiClock ui;
    PictureBook book("config");
    auto* view = new QWidget;
    auto* nav = kit::Navigator::install(view);
    auto* page = new Backdrop;
    nav->setRoot(page);
    book.show(view);
    cs::resetForTest();
    cs::context = page;
    // No cache or failed fetch is needed here: the alert depends on context alone.
    auto handle = cs::alertOnNullGlobalCache();
    QVERIFY(handle);
    ui.drain();
    QString png = book.take("error-alert",
                            "over the dimmed dark screen a white card: \"Error!\", below it in bold \"Unable to reach "
                            "server,Please check your internet connectivity\", one flat button \"Exit App\" at the "
                            "bottom right");
    if (!png.isEmpty()) {
      auto side = readSidecar(png);
      QVERIFY(side);
      QCOMPARE(side->find("ConfigErrorAlertTitle")->text, QString("Error!"));
      QCOMPARE(side->find("ConfigErrorAlertText")->text,
               QString("Unable to reach server,Please check your internet connectivity"));
      QCOMPARE(buttonOrder(*side, {"ConfigErrorAlertExitApp"}), QStringList{"Exit App"});
    }
    delete view;
  }

 private:
  // Lives as long as the test object and removes its folder when destroyed.
  QTemporaryDir dir_;
};

QTEST_MAIN(ConfigPictures)
#include "config_pictures.moc"
