#include "ui/pages/login_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "quill/method_channel.h"
#include "quill/widgets/app_close.h"
#include "ui/app/tal_theme.h"
#include "ui/services/tallog.h"
#include "ui/utils/utils.h"

namespace ui {

std::unique_ptr<quill::MethodChannel> installClosingHelper(const char* screen) {
  quill::BinaryMessenger* m = uiMessenger();
  if (!m) return nullptr;
  auto helper = std::make_unique<quill::MethodChannel>(m, "quill.native/helper");
  QString name = screen;
  helper->SetMethodCallHandler([name](const quill::MethodCall& call, std::unique_ptr<quill::MethodResult> result) {
    QString method = QString::fromStdString(call.method);
    TalLog::debug(name + " method : " + method);
    result->Success(quill::EncodableValue("Event Received"));
    if (method == "WindowClosed") {
      TalLog::info(name + ".exit");
      kit::closeApplication(0);
    }
  });
  return helper;
}

LoginPage::LoginPage(QVariantMap appSettings, std::function<void()> onLoggedIn, std::function<void()> onSignedOut,
                     QWidget* parent)
    : kit::Page(parent),
      appSettings_(std::move(appSettings)),
      onLoggedIn_(std::move(onLoggedIn)),
      onSignedOut_(std::move(onSignedOut)) {
  setObjectName("LoginPage");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, TalTheme::getThemeData().scaffoldBackgroundColor);
  setPalette(pal);
  auto* v = new QVBoxLayout(this);
  auto* title = new QLabel("Sign in", this);
  title->setObjectName("loginTitle");
  title->setAlignment(Qt::AlignCenter);
  title->setFont(TalTheme::getThemeData().headline6.font());
  v->addWidget(title);
  helper_ = installClosingHelper("LoginPage");
  rebuild();
}

LoginPage::~LoginPage() { disposeOnce(); }

}  // namespace ui
