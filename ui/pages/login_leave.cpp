/*
 * Builds the two dialogs of the sign-in screen and carries out leaving it. A window close opens
 * the exit dialog over the page; its Exit button goes to cleanupAndExit, which either closes the
 * application at once or sends the service a request and leaves the closing to one of four outcome
 * handlers. Both dialogs are fixed-width cards shown by the navigator that holds the page, and
 * without one nothing is shown. No state is kept here between calls: the feature flag is read at
 * the moment of leaving.
 */
#include "ui/pages/login_leave.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/text.h"
#include "ui/config/feature.h"
#include "ui/pages/consent_elements.h"
#include "ui/services/tallog.h"
#include "ui/services/ueapp.h"

namespace ui::login {

namespace {

class DialogCard : public QWidget {
 public:
  explicit DialogCard(int width) : width_(width) {}
  // Wrapped labels need more height the narrower they are, so the layout is also asked for its
  // height at the card's width and the larger value wins. If the plain hint is 120 high and the
  // height for 340 is 150, the result is 340 x 150. Without a layout the height is 0.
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
  // A plain QWidget subclass paints no style sheet background without this attribute.
  box->setAttribute(Qt::WA_StyledBackground, true);
  // The selector is the object name, so background and radius apply to the card and are not
  // inherited by the widgets in it.
  box->setStyleSheet(QString("#%1{background:white;border-radius:6px;}").arg(name));
  box->setFixedWidth(width);
  return box;
}

QLabel* label(const QString& text, const char* name, int pixels, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  // Wrapping gives the label a height that depends on its width, which DialogCard::sizeHint takes
  // into account.
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPixelSize(pixels);
  l->setFont(f);
  return l;
}

}  // namespace

// A method name other than "WindowClosed" is logged and has no further effect.
void handleLifecycleMethodCall(QWidget* page, const QString& methodName) {
  TalLog::trace("--- LoginPage.handleLifecycleMethodCall: " + methodName);
  TalLog::debug("methodName : " + methodName);
  if (methodName == "WindowClosed") onAppClose(page);
}

// Does not look for an exit dialog already open: a second call puts another one on top.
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
  // The connection holds the handle weakly, so the button does not keep it alive. Once the handle
  // is gone, a click on Cancel does nothing.
  std::weak_ptr<kit::DialogHandle> wh = handle;
  QObject::connect(cancel, &QPushButton::clicked, cancel, [wh] {
    if (auto h = wh.lock()) h->close(false);
  });
  QObject::connect(exit, &QPushButton::clicked, exit, [] { cleanupAndExit(); });
  // With the focus on Cancel, the space key does not leave the application by accident.
  cancel->setFocus();
  return handle;
}

// With the flag on, this returns before the application closes; the closing then comes from
// whichever handler is called.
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

// The four outcomes all close with status 0 and differ only in their log line: success at the info
// level, the others as errors. A service that fails or is busy thus does not keep the user from
// leaving.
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
  // Nine tenths, cut to whole pixels: a navigator of 420 x 640 gives 378 x 576. The lower bound of
  // 1 keeps the size positive while the navigator has none.
  const int w = std::max(1, int(nav->width() * 0.9));
  const int h = std::max(1, int(nav->height() * 0.9));
  QWidget* box = dialogCard("ConsentDialog", w);
  box->setFixedHeight(h);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(8, 16, 8, 16);
  col->setSpacing(0);
  // The title on one line, shrinking to fit.
  QFont titleFont("DejaVu Sans");
  titleFont.setPixelSize(18);
  titleFont.setWeight(QFont::Medium);
  auto* title = new kit::ShrinkingLabel(kConsentTitle, titleFont, 8, 1);
  title->setObjectName("ConsentDialogTitle");
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet("color: black;");
  col->addWidget(title);
  col->addSpacing(8);
  auto* intro = new SimpleText(kConsentIntro);
  intro->setObjectName("ConsentDialogIntro");
  col->addWidget(intro);
  auto* examples = new SimpleText(kConsentExamples);
  examples->setObjectName("ConsentDialogExamples");
  col->addWidget(examples);
  // The data the client collects, in a box of the remaining height.
  col->addWidget(new BulletPointsList(bulletPointsList()), 1);
  col->addWidget(new HyperlinkText(kConsentPolicyText, kConsentPolicyLink));
  col->addSpacing(8);
  // The button only runs the callback and does not close the dialog itself. With an empty callback
  // a click has no effect.
  col->addWidget(acceptAndContinueButton(box, [callback] {
                   if (callback) callback();
                 }),
                 0, Qt::AlignHCenter);
  return nav->showDialog(box, /*dismissible=*/false);
}

}  // namespace ui::login
