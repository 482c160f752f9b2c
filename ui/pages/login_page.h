// The sign-in screen. Until its flows land it is a page that names itself and
// keeps the three values the root screen hands it.
#pragma once

#include <QVariantMap>
#include <functional>
#include <memory>

#include "quill/widgets/page.h"

namespace quill {
class MethodChannel;
}

namespace ui {

class LoginPage : public kit::Page {
  Q_OBJECT

 public:
  LoginPage(QVariantMap appSettings, std::function<void()> onLoggedIn, std::function<void()> onSignedOut,
            QWidget* parent = nullptr);
  ~LoginPage() override;
  const QVariantMap& appSettings() const { return appSettings_; }
  const std::function<void()>& onLoggedIn() const { return onLoggedIn_; }
  const std::function<void()>& onSignedOut() const { return onSignedOut_; }

 protected:
  void onRebuild() override {}

 private:
  QVariantMap appSettings_;
  std::function<void()> onLoggedIn_;
  std::function<void()> onSignedOut_;
  std::unique_ptr<quill::MethodChannel> helper_;
};

// Installs a "quill.native/helper" handler that answers "Event Received" and
// ends the UI on "WindowClosed" (the stand-in screens' way out).
std::unique_ptr<quill::MethodChannel> installClosingHelper(const char* screen);

}  // namespace ui
