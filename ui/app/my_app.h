// The application shell: the entry `main`, the shell `MyApp` that starts the
// process-wide singletons and builds the application element in the engine's
// view, and the constant settings map `appSettings` that the start-up screen
// hands to the root screen, and the root screen to the sign-in and home screens.
#pragma once

#include <QStringList>
#include <QVariantMap>
#include <QWidget>

#include "ui/app/tal_theme.h"

namespace kit {
class Navigator;
}

Q_DECLARE_METATYPE(ui::MaterialColor)

namespace ui {

// "appName", "primarySwatch", "buttonColor", "backgroundColor", "homePageUnverified".
// The swatches are ui::MaterialColor values, the button colour a QColor.
const QVariantMap& appSettings();

inline constexpr const char* kAppTitle = "Corvanta";

class MyApp {
 public:
  // Starts the singletons, in order and without waiting: Feature, TalAuth,
  // TCtrl, Reachability, PingUtil, MsgCodes. Then builds the application.
  static kit::Navigator* build(QWidget* view);
  // The application element in `view`: the title, English (United States)
  // only, the theme, and the start-up screen as the first screen.
  static kit::Navigator* buildApp(QWidget* view);
  // The names of the singletons' starts in the order they ran (test hook).
  static const QStringList& startedSingletons();
};

// Runs the shell in the engine's view once the orientation request has
// completed (on the desktop it completes at once and changes nothing).
kit::Navigator* main(QWidget* view);

}  // namespace ui
