// The home screen's side menu: a drawer that slides in from the left over a
// dimmed scrim, with a header (the signed-in user, the workspace, the
// certificate and TPM badges) and the rows "Logout", "Settings", "Help",
// "Version", "Terms", "Privacy", "Company", "Email Us" and "Support Ticket"
// (the link rows only when their preference exists).
//
// The values the menu shows live in process-wide globals that getSharePref
// reads from the preferences; the home screen reads `prefs` and `logourl`.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QPropertyAnimation;
class QVBoxLayout;

namespace ui {

class TPrefs;

// The menu's globals: they live as long as the UI process; nothing clears
// them on sign-out.
struct MenuGlobals {
  TPrefs* prefs = nullptr;
  std::optional<QString> username;
  QString workspace;
  std::optional<QString> logourl;
  bool isTpmEnabled = false;
  std::optional<bool> isPrivateCertEnabled;
  std::optional<QString> privacyLink;
  std::optional<QString> termsLink;
  std::optional<QString> companyLink;
  std::optional<QString> supportLink;
  std::optional<QString> supportEmail;
  std::optional<QString> helpLink;
  std::function<void()> dismissDrawer;
  QPointer<QWidget> buildContext;
};
MenuGlobals& menuGlobals();

// Reads the preferences into the globals, one after the other. A user name
// without an at sign leaves the workspace empty and shows the whole name;
// the rest is read all the same.
void getSharePref();

// The side menu's panel (304 wide, as high as the drawer).
class SideMenu : public QWidget {
  Q_OBJECT

 public:
  SideMenu(std::function<void()> signOut, std::function<void()> openReleases, std::function<void()> openSettings,
           QWidget* parent = nullptr);

  static constexpr int kWidth = 304;
  static constexpr int kHeaderWidth = 300;
  static constexpr int kHeaderHeight = 55;

  // The rows' texts, in their order.
  QStringList rowTexts() const;
  // The row with that text, or null.
  QWidget* row(const QString& text) const;

 private:
  void onLogoutClicked();
  void showToast(const QString& text);
  std::function<void()> signOut_;
};

// One row: the icon, then the text; a tap first closes the menu (unless it is
// the logout row), then runs the action.
QWidget* buildMenuItem(const QString& icon, const QString& text, std::function<void()> action,
                       bool isLogout = false);

// The drawer: a scrim over the whole of its parent and the menu panel sliding
// in from the left. A tap on the scrim or Escape closes it.
class SideMenuDrawer : public QWidget {
  Q_OBJECT

 public:
  // Covers `host` (the navigator's view) and slides in at once.
  SideMenuDrawer(SideMenu* menu, QWidget* host);

  SideMenu* menu() const { return menu_; }
  bool isClosing() const { return closing_; }
  // Slides out, then goes; `after` runs once it has gone.
  void dismiss(std::function<void()> after = nullptr);
  // The slide's length.
  static constexpr int kSlideMs = 246;

 protected:
  void mousePressEvent(class QMouseEvent* e) override;
  void keyPressEvent(class QKeyEvent* e) override;
  void paintEvent(class QPaintEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  SideMenu* menu_;
  QPropertyAnimation* slide_;
  bool closing_ = false;
  qreal scrim_ = 0.0;
};

// Builds the side menu from the globals as they stand, after a read of the
// preferences: `signOut` runs on "Logout" (after its own always-on check),
// `openReleases` on "Version", `openSettings` on "Settings"; `dismissDrawer`
// closes the menu. `context` is the screen that shows it.
SideMenu* menu(std::function<void()> signOut, std::function<void()> openReleases, std::function<void()> openSettings,
               std::function<void()> dismissDrawer, QWidget* context);

}  // namespace ui
