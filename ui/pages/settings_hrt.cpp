/*
 * Builds the row, asks for confirmation and carries one EnableTpm request through to its outcome.
 * An accepted Update first stores "hrt" and flips the host's value, then sends the request, so the
 * screen shows the asked value while the service decides. A shared Request then goes to one of
 * four static callbacks: success keeps the value and closes the screen, the others invert it back.
 * The settings screen joins in through a small adapter that presents its state as the row's host.
 */
#include "ui/pages/settings_hrt.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "quill/widgets/navigator.h"
#include "quill/widgets/page.h"
#include "quill/widgets/ui_timer.h"
#include "ui/app/tal_theme.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/settings_rows.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/services/ueapp.h"

namespace ui {

namespace {

// Used twice: between the success toast and the closing of the screen, and between a refusal and
// its toast. Time-out and busy answers do not wait.
constexpr base::Duration kOutcomeWait = base::Second * 2;

const char* kDialogTitle = "Are you sure?";
const char* kDialogText = "In HRT mode, User will be logged out. Do you want to proceed with this action?";

QString b(bool v) { return v ? "true" : "false"; }

// A tap anywhere on the row but the switch.
class RowTap : public QObject {
 public:
  // The parent given here owns the filter, so it goes away together with the row it watches.
  RowTap(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
  bool eventFilter(QObject*, QEvent* e) override {
    // Acts on the release of the left button only; presses and other buttons pass on to the row.
    if (e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
      fn_();
      return true;
    }
    return false;
  }

 private:
  std::function<void()> fn_;
};

// Puts "hrt" and the switch back to the value before Update and says so.
void revert(const HrtSwitch::Request& r, const char* callback) {
  // Inverts what is stored instead of using r.value, so it has to run once per Update. Example:
  // Update stored true, the read gives true, false is written back. An unset or unreadable "hrt"
  // counts as false and becomes true.
  TPrefs& prefs = TPrefs::getInstance();
  auto read = prefs.getBool("hrt");
  const bool was = read && read->value_or(false);
  const bool now = !was;
  prefs.setBool("hrt", now);
  // The host may have gone with its page, so it is reached only behind shown(); the preference
  // above is put back either way.
  if (r.shown()) r.host->setHrtEnabled(now);
  TalLog::error(QString(callback) + " reverting hrt status to previous status. It was " + b(was) + " reverted to " +
                b(now));
}

// The outcome's toast on the screen, when it is still there.
void tell(const HrtSwitch::Request& r, const QString& text) {
  if (!r.shown()) return;
  r.host->setToastMessage(text);
  r.host->showToastMessage(text);
}

}  // namespace

QString hrtFailureText(const QString& id) {
  if (id == "TPMMemoryFull")
    return "Trusted Platform Module device's memory is full.Please check with system administrator or IT.";
  if (id == "TPMNotSupported") return "Trusted Platform Module is not supported on this system";
  if (id == "TPMAccessDenied")
    return "Access is denied to use system's Trusted Platform Module. Please check with system administrator or IT.";
  if (id == "Failed") return "Failed to update HRT.";
  return "HRT Update Failed.";
}

// ---------------------------------------------------------------- the row

HrtSwitch::HrtSwitch(HrtHost& host) : host_(host) {}

// The QPointer turns null when the page is deleted, and isDisposed() covers a page that still
// exists but is finished. The order matters: the page is tested before it is called.
bool HrtSwitch::Request::shown() const { return page && !page->isDisposed() && host; }

QWidget* HrtSwitch::enableHrtSwitch(QWidget* parent) {
  const ThemeData& t = TalTheme::getThemeData();
  auto* row = new QWidget(parent);
  row->setObjectName("EnableHrtRow");
  row->setProperty("rowTitle", QString("Enable HRT"));
  row->setMinimumHeight(48);
  row->setCursor(Qt::PointingHandCursor);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(16, 4, 16, 4);
  auto* title = new QLabel("Enable HRT", row);
  title->setObjectName("EnableHrtTitle");
  title->setFont(t.listTitle().font());
  // The stretch of 1 gives the title all spare width and so pushes the switch to the right edge.
  h->addWidget(title, 1);
  toggle_ = new SwitchKnob(row);
  toggle_->setObjectName("EnableHrtSwitch");
  toggle_->setActiveColor(t.splash());
  h->addWidget(toggle_, 0, Qt::AlignVCenter);
  // Moving the switch and tapping the row elsewhere both ask for the other value.
  QObject::connect(toggle_, &SwitchKnob::flipRequested, row, [this](bool) { toggleHrt(!host_.hrtEnabled()); });
  // Both handlers capture `this`, so the HrtSwitch has to live as long as the row can be tapped.
  // The value is read from the host at tap time, not when the row is built.
  row->installEventFilter(new RowTap(row, [this] { toggleHrt(!host_.hrtEnabled()); }));
  // Lets clicks on the title land on the row itself, where the filter sees them.
  title->setAttribute(Qt::WA_TransparentForMouseEvents);
  refresh();
  return row;
}

void HrtSwitch::refresh() {
  // Null until the row has been built, so an early redraw does nothing.
  if (toggle_) toggle_->setOn(host_.hrtEnabled());
}

// Changes neither "hrt" nor the switch; that happens in update() once the user confirms.
void HrtSwitch::toggleHrt(bool value) {
  TalLog::trace("SettingsPage.toggleHrt " + b(value));
  (void)showHRTDialog(value);
}

// Returns null when the page has no navigator, and then no dialog is built.
std::shared_ptr<kit::DialogHandle> HrtSwitch::showHRTDialog(bool value) {
  kit::Navigator* nav = kit::Navigator::of(host_.hrtPage());
  if (!nav) return nullptr;
  auto* box = new QWidget;
  box->setObjectName("HrtDialog");
  box->setAttribute(Qt::WA_StyledBackground, true);
  // The id selector keeps the white background and rounding on the card; a bare declaration would
  // also reach its labels and buttons.
  box->setStyleSheet("#HrtDialog{background:white;border-radius:6px;}");
  // Less the side margins of 24 and 16, this leaves 300 px for the text, hence the word wrap.
  box->setFixedWidth(340);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(24, 20, 16, 12);
  col->setSpacing(14);
  auto* title = new QLabel(kDialogTitle, box);
  title->setObjectName("HrtDialogTitle");
  QFont tf = title->font();
  tf.setPixelSize(20);
  tf.setWeight(QFont::Medium);
  title->setFont(tf);
  auto* text = new QLabel(kDialogText, box);
  text->setObjectName("HrtDialogText");
  text->setWordWrap(true);
  QFont bf = text->font();
  bf.setPixelSize(16);
  text->setFont(bf);
  text->setStyleSheet("color: #545056;");
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  const QString look = "QPushButton{color:" + TalTheme::getThemeData().splash().name() +
                       ";background:transparent;border:none;padding:8px 12px;font-size:16px;font-weight:500;}"
                       "QPushButton:disabled{color:#BDBDBD;}";
  auto* cancel = new QPushButton("Cancel", box);
  cancel->setObjectName("HrtDialogCancel");
  cancel->setStyleSheet(look);
  auto* update = new QPushButton("Update", box);
  update->setObjectName("HrtDialogUpdate");
  update->setStyleSheet(look);
  // One EnableTpm at a time: while one waits for its answer, no dialog can send another.
  update->setEnabled(ueapp::pendingRequest() != QString("EnableTpm"));
  buttons->addWidget(cancel);
  buttons->addWidget(update);
  col->addWidget(title);
  col->addWidget(text);
  col->addLayout(buttons);

  auto handle = nav->showDialog(box, /*dismissible=*/false);
  // The button handlers hold the handle weakly, so a connection alone does not keep it alive.
  std::weak_ptr<kit::DialogHandle> wh = handle;
  QObject::connect(cancel, &QPushButton::clicked, cancel, [wh] {
    // Closes the dialog only. A request already sent is not withdrawn, and its outcome still
    // applies.
    if (auto h = wh.lock()) h->close(false);
  });
  QPointer<kit::Page> page = host_.hrtPage();
  QObject::connect(update, &QPushButton::clicked, update, [this, wh, value, update, page] {
    // Tested before `this` is used, because the row's objects may have gone along with the screen.
    if (!page || page->isDisposed()) return;
    if (auto h = wh.lock(); h && h->isOpen()) this->update(h, value, update);
  });
  return handle;
}

void HrtSwitch::update(const std::shared_ptr<kit::DialogHandle>& dialog, bool value, QAbstractButton* updateButton) {
  // Together with the next line this lets one dialog send at most one request.
  if (!updateButton->isEnabled()) return;
  updateButton->setEnabled(false);
  TalLog::trace("SettingsPage.showHRTDialog Update " + b(value));
  TPrefs::getInstance().setBool("hrt", value);
  // Flips the shown value instead of assigning `value`. The two agree because a tap asks for the
  // opposite of what is shown: shown false, asked true, now true.
  host_.setHrtEnabled(!host_.hrtEnabled());
  auto r = std::make_shared<Request>();
  r->page = host_.hrtPage();
  r->host = &host_;
  r->dialog = dialog;
  r->value = value;
  UeappResponseHandler h;
  // The handlers capture only the shared Request and call static functions, so an answer can
  // arrive after this HrtSwitch has gone.
  h.onSuccess = [r](const UeappEvent& e) { onEnableHrtSuccess(r, e); };
  h.onFailed = [r](const UeappEvent& e) { onEnableHrtFailed(r, e); };
  h.onTimeout = [r] { onEnableHrtTimeout(r); };
  h.onBusy = [r] { onEnableHrtBusy(r); };
  ueapp::enableHrt(std::move(h), value);
}

// ---------------------------------------------------------------- outcomes

void HrtSwitch::onEnableHrtSuccess(const std::shared_ptr<Request>& r, const UeappEvent&) {
  TalLog::trace("SettingsPage.onEnableHrtSuccess");
  r->dialog->close();
  // "hrt" already holds the asked value from update(), so without a screen only the log line is
  // left to do.
  if (!r->shown()) {
    TalLog::error("onEnableHrtSuccess: hrt is " + b(r->value) + "; the settings screen has gone");
    return;
  }
  const QString text = r->host->hrtEnabled() ? "HRT is Enabled" : "HRT is Disabled";
  tell(*r, text);
  kit::UiTimer::once(r->page, kOutcomeWait, [r] {
    // Asked again because the screen may have gone during the wait.
    if (!r->shown()) return;
    // Set even when another screen lies on top, so the sign-out is still recorded when the
    // settings screen closes later.
    r->host->setLogout(true);
    // Only the settings screen closes, and only while it is the one shown.
    kit::Navigator* nav = kit::Navigator::of(r->page);
    if (nav && nav->top() == r->page) r->host->closeWithResult();
  });
}

void HrtSwitch::onEnableHrtFailed(const std::shared_ptr<Request>& r, const UeappEvent& e) {
  TalLog::trace("SettingsPage.onEnableHrtFailed");
  // Copied because the event is only borrowed for this call, while the lambda runs 2 s later.
  const QString id = e.eventID;
  // The wait outlives the screen: "hrt" is put back even when it has gone.
  kit::UiTimer::once(QCoreApplication::instance(), kOutcomeWait, [r, id] {
    // Until this point the dialog stays open and "hrt" still holds the refused value.
    r->dialog->close();
    tell(*r, hrtFailureText(id));
    revert(*r, "onEnableHrtFailed");
  });
}

void HrtSwitch::onEnableHrtTimeout(const std::shared_ptr<Request>& r) {
  TalLog::trace("SettingsPage.onEnableHrtTimeout");
  // Closes, tells and reverts at once, unlike a refusal.
  r->dialog->close();
  tell(*r, "Failed to update HRT Timeout.");
  revert(*r, "onEnableHrtTimeout");
}

void HrtSwitch::onEnableHrtBusy(const std::shared_ptr<Request>& r) {
  TalLog::trace("SettingsPage.onEnableHrtBusy");
  r->dialog->close();
  tell(*r, "Failed to update HRT Busy.");
  revert(*r, "onEnableHrtBusy");
}


// ---------------------------------------------------------------- the settings screen

namespace {

// The settings screen's state as the row's host.
class SettingsHrtHost : public HrtHost {
 public:
  explicit SettingsHrtHost(SettingsPageState& s) : s_(s) {}
  kit::Page* hrtPage() override { return s_.widget(); }
  bool hrtEnabled() const override { return s_.hrtEnabled; }
  void setHrtEnabled(bool value) override {
    // A mounted state must change inside setState to be redrawn; an unmounted one just takes the
    // value.
    if (s_.mounted()) s_.widget()->setState([&] { s_.hrtEnabled = value; });
    else s_.hrtEnabled = value;
  }
  void setToastMessage(const QString& text) override { s_.toastMessage = text; }
  void showToastMessage(const QString& text) override { s_.showToastMessage(text); }
  void setLogout(bool value) override { s_.logout = value; }
  void closeWithResult() override {
    if (auto* nav = kit::Navigator::of(s_.widget())) nav->pop(s_.result());
  }

 private:
  SettingsPageState& s_;
};

}  // namespace

QWidget* SettingsPageState::enableHrtSwitch(QWidget* parent) {
  if (!hrt_) {
    // The host is made first because HrtSwitch keeps a reference to it. Later calls reuse both
    // objects and build only a new row.
    hrtHost_ = std::make_shared<SettingsHrtHost>(*this);
    hrt_ = std::make_shared<HrtSwitch>(*hrtHost_);
  }
  return hrt_->enableHrtSwitch(parent);
}

void SettingsPageState::toggleHrt(bool value) {
  if (hrt_) hrt_->toggleHrt(value);
}

std::shared_ptr<kit::DialogHandle> SettingsPageState::showHRTDialog(bool value) {
  return hrt_ ? hrt_->showHRTDialog(value) : nullptr;
}

void SettingsPage::buildEnableHrtRow() {
  e_.hrtRow = state_->enableHrtSwitch(e_.hrtSlot);
  e_.hrtSlot->layout()->addWidget(e_.hrtRow);
}

void SettingsPage::rebuildEnableHrtRow() {
  // Updates the existing switch instead of building new widgets; before the row exists there is
  // nothing to refresh.
  if (HrtSwitch* h = state_->hrtSwitch()) h->refresh();
}

}  // namespace ui
