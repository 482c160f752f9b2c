#include "ui/pages/login_leave.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "ui/config/feature.h"
#include "ui/services/tallog.h"
#include "ui/services/ueapp.h"

namespace ui::login {

namespace {

class DialogCard : public QWidget {
 public:
  explicit DialogCard(int width) : width_(width) {}
  QSize sizeHint() const override {
    int h = layout() ? layout()->sizeHint().height() : 0;
    if (layout() && layout()->hasHeightForWidth()) h = std::max(h, layout()->heightForWidth(width_));
    return {width_, h};
  }

 private:
  int width_;
};

QWidget* dialogCard(const char* name, int width) {
  auto* box = new DialogCard(width);
  box->setObjectName(name);
  box->setAttribute(Qt::WA_StyledBackground, true);
  box->setStyleSheet(QString("#%1{background:white;border-radius:6px;}").arg(name));
  box->setFixedWidth(width);
  return box;
}

QLabel* label(const QString& text, const char* name, int pixels, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPixelSize(pixels);
  l->setFont(f);
  return l;
}

}  // namespace

void handleLifecycleMethodCall(QWidget* page, const QString& methodName) {
  TalLog::trace("--- LoginPage.handleLifecycleMethodCall: " + methodName);
  TalLog::debug("methodName : " + methodName);
  if (methodName == "WindowClosed") onAppClose(page);
}

std::shared_ptr<kit::DialogHandle> onAppClose(QWidget* page) {
  kit::Navigator* nav = page ? kit::Navigator::of(page) : nullptr;
  if (!nav) return nullptr;
  QWidget* box = dialogCard("LoginCloseDialog", 340);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(24, 20, 24, 8);
  col->addWidget(label(kExitTitle, "LoginCloseDialogTitle", 20));
  col->addWidget(label(kExitText, "LoginCloseDialogText", 15));
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("LoginCloseDialogCancel");
  auto* exit = new QPushButton("Exit");
  exit->setObjectName("LoginCloseDialogExit");
  for (QPushButton* b : {cancel, exit}) {
    b->setFlat(true);
    row->addWidget(b);
  }
  col->addLayout(row);
  auto handle = nav->showDialog(box, /*dismissible=*/true);
  std::weak_ptr<kit::DialogHandle> wh = handle;
  QObject::connect(cancel, &QPushButton::clicked, cancel, [wh] {
    if (auto h = wh.lock()) h->close(false);
  });
  QObject::connect(exit, &QPushButton::clicked, exit, [] { cleanupAndExit(); });
  cancel->setFocus();
  return handle;
}

void cleanupAndExit() {
  TalLog::debug("login page cleanupAndExit");
  if (!Feature::UEAPP_CLEANUP) {
    doExit();
    return;
  }
  UeappResponseHandler h;
  h.onSuccess = [](const UeappEvent&) { onCleanupSuccess(); };
  h.onFailed = [](const UeappEvent&) { onCleanupFailed(); };
  h.onTimeout = [] { onCleanupTimeout(); };
  h.onBusy = [] { onCleanupBusy(); };
  ueapp::appclose(std::move(h));
}

void doExit() {
  TalLog::info("LoginPage.exit");
  kit::closeApplication(0);
}

void onCleanupSuccess() {
  TalLog::info("LoginPage.onCleanupSuccess");
  kit::closeApplication(0);
}
void onCleanupFailed() {
  TalLog::error("LoginPage.onCleanupFailed");
  kit::closeApplication(0);
}
void onCleanupTimeout() {
  TalLog::error("LoginPage.onCleanupTimeout");
  kit::closeApplication(0);
}
void onCleanupBusy() {
  TalLog::error("LoginPage.onCleanupBusy");
  kit::closeApplication(0);
}

std::shared_ptr<kit::DialogHandle> consentDialog(QWidget* page, std::function<void()> callback) {
  kit::Navigator* nav = page ? kit::Navigator::of(page) : nullptr;
  if (!nav) return nullptr;
  const int w = std::max(1, int(nav->width() * 0.9));
  const int h = std::max(1, int(nav->height() * 0.9));
  QWidget* box = dialogCard("ConsentDialog", w);
  box->setFixedHeight(h);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(16, 16, 16, 16);
  QLabel* title = label(kConsentTitle, "ConsentDialogTitle", 18);
  title->setWordWrap(false);
  title->setAlignment(Qt::AlignCenter);
  col->addWidget(title);
  col->addWidget(label(kConsentIntro, "ConsentDialogIntro", 14));
  col->addWidget(label(kConsentExamples, "ConsentDialogExamples", 14));
  // The data the client collects, one bullet each, in a box of the remaining height.
  const QStringList bullets = {"Device information such as the operating system and its version",
                               "The workspace and user name you sign in with",
                               "Connection details such as the server and the duration of a session",
                               "Diagnostic logs you choose to upload"};
  auto* scroll = new QScrollArea;
  scroll->setObjectName("ConsentDialogBullets");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* list = new QWidget;
  auto* lc = new QVBoxLayout(list);
  for (const QString& b : bullets) lc->addWidget(label(QString::fromUtf8("\u2022 ") + b, "ConsentDialogBullet", 13));
  lc->addStretch();
  scroll->setWidget(list);
  col->addWidget(scroll, 1);
  QLabel* policy = label(QString("%1<a href=\"%2\">%3</a>").arg(kConsentPolicyText, kPrivacyPolicyUrl, kConsentPolicyLink),
                         "ConsentDialogPolicy", 13);
  policy->setTextFormat(Qt::RichText);
  policy->setTextInteractionFlags(Qt::TextBrowserInteraction);
  policy->setOpenExternalLinks(false);
  QObject::connect(policy, &QLabel::linkActivated, policy, [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); });
  col->addWidget(policy);
  auto* accept = new QPushButton("Accept and Continue");
  accept->setObjectName("ConsentDialogAccept");
  accept->setMinimumHeight(40);
  col->addWidget(accept);
  auto handle = nav->showDialog(box, /*dismissible=*/false);
  QObject::connect(accept, &QPushButton::clicked, accept, [callback] {
    if (callback) callback();
  });
  return handle;
}

}  // namespace ui::login
