// Pictures of the "Enable HRT" row, its confirmation and its outcomes against
// the fake service.
#include "ui/pages/testing/service_world.h"  // the fake service before Qt's keyword macros

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "quill/widgets/testing/pictures.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/settings_hrt.h"
#include "ui/services/tprefs.h"

using namespace kit::testing;
using namespace std::chrono_literals;
using ui::testing::ServiceWorld;

// Takes up to four pictures in one world, from the open dialog to a refused request, and checks
// each against the sidecar data saved with it or against the live widgets.
class HrtPictures : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    QVERIFY(ui::testing::startScreenTest(dir_));
  }
  void hrt();
};

void HrtPictures::hrt() {
  PictureBook book("settings-hrt");
  ServiceWorld w;
  // Stored before the screen is made, so the switch starts off and Update asks for true.
  ui::TPrefs::getInstance().setBool("hrt", false);
  auto* screen = new ui::SettingsPage;
  w.nav->push(screen, "Settings");
  book.show(&w.view);
  w.settle();
  // Finds the button by object name at the time of the call, so it works for whichever dialog is
  // open then.
  auto click = [&](const char* name) {
    auto* b = w.view.findChild<QPushButton*>(name);
    QVERIFY(b);
    QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
    w.settle();
  };

  // hrtSwitch() exists only once the row has been built, which is why the screen is pushed and
  // settled first.
  QTest::mouseClick(screen->state().hrtSwitch()->toggle(), Qt::LeftButton);
  w.settle();
  QString png = book.take("dialog",
                          "the settings screen dimmed: its bar \"Settings\", the sections Logs, Service and Advanced "
                          "Features, the last with the row \"Enable HRT\" and its switch off (grey); over it a white card: \"Are you sure?\", the text \"In "
                          "HRT mode, User will be logged out. Do you want to proceed with this action?\" and the teal "
                          "buttons \"Cancel\" and \"Update\" at its bottom right");
  {
    auto side = readSidecar(png);
    QVERIFY(side);
    QCOMPARE(side->find("HrtDialogTitle")->text, QString("Are you sure?"));
    QCOMPARE(side->find("HrtDialogCancel")->text, QString("Cancel"));
    QCOMPARE(side->find("HrtDialogUpdate")->text, QString("Update"));
    // Pins the order of the buttons, Cancel to the left of Update.
    QVERIFY(side->find("HrtDialogCancel")->geometry.x() < side->find("HrtDialogUpdate")->geometry.x());
    QCOMPARE(side->find("EnableHrtTitle")->text, QString("Enable HRT"));
  }
  if (PictureBook::scale() != 1) {
    // Leaves the dialog through Cancel, so this run sends no request.
    click("HrtDialogCancel");
    return;  // the scaled run takes the first state only
  }

  // No answer yet: "Update" disabled, the switch already on.
  uipeers::Reply later;
  later.eventID = "Success";
  // Holds the answer back for a second, long enough to take the waiting state. The script has to
  // be in place before Update is clicked.
  later.delay = base::Second;
  w.fake->script("EnableTpm", later);
  click("HrtDialogUpdate");
  png = book.take("pending",
                  "the same card while the service has not answered: \"Update\" greyed out, \"Cancel\" still teal; "
                  "behind the dimming the switch now on (teal thumb on the right)");
  {
    auto side = readSidecar(png);
    QVERIFY(side);
    QVERIFY(side->find("HrtDialogUpdate"));
    // The sidecar shows that the button is there; whether it is enabled is asked of the widget
    // itself.
    QVERIFY(!w.view.findChild<QPushButton*>("HrtDialogUpdate")->isEnabled());
    // On before any answer, because update() flips the host's value before sending.
    QVERIFY(screen->state().hrtSwitch()->toggle()->isOn());
  }

  // Matches the scripted delay, so the success arrives now and its toast is fresh.
  w.advance(1s);
  png = book.take("enabled",
                  "the card gone; the settings screen with the row \"Enable HRT\" switched on (teal); near the "
                  "bottom a toast \"HRT is Enabled\"");
  {
    auto side = readSidecar(png);
    QVERIFY(side);
    QVERIFY(!side->find("HrtDialogTitle"));
    QCOMPARE(side->find("ToastText")->text, QString("HRT is Enabled"));
  }
  w.advance(2s);  // the screen closes with the sign-out

  // The success left "hrt" true; it is reset so that the second screen also starts with its switch
  // off.
  ui::TPrefs::getInstance().setBool("hrt", false);
  // The first screen has closed, so the pointer must move to the new one before it is used again.
  screen = new ui::SettingsPage;
  w.nav->push(screen, "Settings");
  w.settle();
  uipeers::Reply refused;
  refused.eventID = "TPMNotSupported";
  refused.code = 400;
  w.fake->script("EnableTpm", refused);
  QTest::mouseClick(screen->state().hrtSwitch()->toggle(), Qt::LeftButton);
  w.settle();
  click("HrtDialogUpdate");
  // This refusal has no scripted delay; the 2 s are the failure handler's own wait before it
  // closes the dialog and shows the toast.
  w.advance(2s);
  png = book.take("not-supported",
                  "the card gone; the settings screen with \"Enable HRT\" back off (grey); near the bottom a "
                  "toast on two lines \"Trusted Platform Module is not supported on this system\"");
  {
    auto side = readSidecar(png);
    QVERIFY(side);
    QVERIFY(!side->find("HrtDialogTitle"));
    // The toast breaks its text over two lines with character 10, which is taken out before
    // comparing.
    QCOMPARE(QString(side->find("ToastText")->text).remove(QChar(10)),
             QString("Trusted Platform Module is not supported on this system"));
    QVERIFY(!screen->state().hrtSwitch()->toggle()->isOn());
  }
}

// The .moc include after this is needed because the Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(HrtPictures)
#include "settings_hrt_pictures.moc"
