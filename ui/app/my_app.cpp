/*
 * Starts the process-wide services one after another, then fills a widget with a navigator that
 * carries the locale, palette, app bar look and first page. Control runs from main through the
 * orientation callback into build, then into buildApp, and the navigator is returned along the
 * same path. Each start also leaves its name in a list shared by the whole process.
 */
#include "ui/app/my_app.h"

#include <QLocale>

#include "quill/widgets/navigator.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/pages/splash_page.h"
#include "ui/services/auth.h"
#include "ui/services/tallog.h"
#include "ui/services/tctrl.h"
#include "ui/services/ueapp.h"
#include "ui/services/watchers.h"

namespace ui {

namespace {

// Appended to and not cleared here, so a second build in the same process adds the six names
// again.
QStringList g_started;

void Started(const char* name) { g_started.append(name); }

// The platform's answer to "portrait up only": the desktop has no orientation.
void SetPreferredOrientations(const std::function<void()>& done) { done(); }

}  // namespace

const QVariantMap& appSettings() {
  static const QVariantMap m{
      {"appName", QString("Corvanta")},
      {"primarySwatch", QVariant::fromValue(MaterialColor::withBlueShades(QColor(0xFFFFFFFF)))},
      {"buttonColor", QColor(0xFF68B8BF)},
      {"backgroundColor", QVariant::fromValue(MaterialColor::withBlueShades(QColor(0xFFF6F9FC)))},
      {"homePageUnverified", false},
  };
  return m;
}

const QStringList& MyApp::startedSingletons() { return g_started; }

kit::Navigator* MyApp::build(QWidget* view) {
  // The UI log tells the service its path and level through the service link.
  if (!TalLog::onLogConfig) TalLog::onLogConfig = [] { ueapp::setLogConfig(); };
  Feature::init();
  Started("Feature");
  TalAuth::init();
  Started("TalAuth");
  TCtrl::getInstance().init();
  Started("TCtrl");
  Reachability::getInstance().init();
  Started("Reachability");
  PingUtil::getInstance().init();
  Started("PingUtil");
  // A failure is only logged: the start goes on, and the name is recorded either way.
  if (!MsgCodes::init()) TalLog::error("MsgCodes.init failed");
  Started("MsgCodes");
  return buildApp(view);
}

kit::Navigator* MyApp::buildApp(QWidget* view) {
  const ThemeData& theme = TalTheme::getThemeData();
  kit::Navigator* nav = kit::Navigator::install(view);
  nav->setObjectName("MyApp");
  nav->setWindowTitle(kAppTitle);
  // English (United States) only, whatever the system's language.
  QLocale enUS(QLocale::English, QLocale::UnitedStates);
  // The default serves QLocale objects created without arguments from here on; setLocale serves
  // the navigator and the child widgets that inherit from it.
  QLocale::setDefault(enUS);
  nav->setLocale(enUS);
  QPalette pal = nav->palette();
  pal.setColor(QPalette::Window, theme.scaffoldBackgroundColor);
  pal.setColor(QPalette::Button, theme.buttonColor);
  pal.setColor(QPalette::Highlight, theme.primaryColor);
  nav->setPalette(pal);
  kit::AppBarLook look;
  look.background = theme.appBarTheme.background;
  look.iconColor = theme.appBarTheme.iconColor;
  look.titleColor = theme.appBarTheme.titleStyle.color;
  look.titleFont = theme.appBarTheme.titleStyle.font();
  nav->setAppBarLook(look);
  nav->setRoot(new SplashPage());
  return nav;
}

kit::Navigator* main(QWidget* view) {
  kit::Navigator* nav = nullptr;
  // nav is captured by reference and read on the next line, so the callback has to run before
  // SetPreferredOrientations returns. A deferred call would make main return null and later write
  // to a variable that is gone.
  SetPreferredOrientations([&] { nav = MyApp::build(view); });
  return nav;
}

}  // namespace ui
