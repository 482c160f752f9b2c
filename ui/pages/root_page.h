// The root screen: decides from the stored sign-in state whether the user
// sees the sign-in screen or the home screen, and owns the callbacks through
// which those screens report a finished sign-in or a sign-out.
#pragma once

#include <QPointer>
#include <QVariantMap>
#include <memory>

#include "quill/widgets/page.h"
#include "ui/services/auth.h"

namespace ui {

enum class AuthStatus { NOT_IDENTIFIED, NOT_LOGGED_IN, LOGGED_IN };
// "AuthStatus.NOT_IDENTIFIED" ...
QString authStatusName(AuthStatus s);

class RootPage : public kit::Page {
  Q_OBJECT

 public:
  RootPage(std::unique_ptr<Auth> auth, QVariantMap appSettings, QWidget* parent = nullptr);
  ~RootPage() override;

  AuthStatus authStatus() const { return authStatus_; }
  const QString& userName() const { return userName_; }
  Auth* auth() const { return auth_.get(); }
  // The screen shown now (the sign-in, home or waiting screen).
  QWidget* child() const { return child_; }

  void onLoggedIn();
  void onSignedOut();

 protected:
  void onRebuild() override;

 private:
  enum class Shown { kNone, kLogin, kHome, kWaiting };
  void checkSharedPref();
  void initSharedPrefs();
  void show(Shown kind);
  QWidget* waitingScreen();

  std::unique_ptr<Auth> auth_;
  QVariantMap appSettings_;
  AuthStatus authStatus_ = AuthStatus::NOT_IDENTIFIED;
  QString userName_;
  Shown shown_ = Shown::kNone;
  QPointer<QWidget> child_;
};

}  // namespace ui
