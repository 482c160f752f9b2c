// The home screen's server choice: the panel, the picker it opens, the
// choice taken from the picker, and the choice restored at start.
#include "ui/pages/home_server.h"

#include <QCoreApplication>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <cmath>

#include "quill/widgets/navigator.h"
#include "quill/widgets/text.h"
#include "ui/app/tal_theme.h"
#include "ui/config/settings.h"
#include "ui/pages/home_page.h"
#include "ui/server/picker_dialog.h"
#include "ui/server/picker_utils.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"

namespace ui {

namespace {

// A right-pointing arrow, 30 across.
class ArrowButton : public QToolButton {
 public:
  // Clicking the arrow leaves the keyboard focus where it was, because the button takes none.
  explicit ArrowButton(QWidget* parent) : QToolButton(parent) {
    setFixedSize(30, 30);
    setCursor(Qt::PointingHandCursor);
    setAutoRaise(true);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  // Draws the whole button itself without calling the base class, so auto-raise and pressed states
  // leave no visible trace. Points are offsets from the centre: at 30 x 30 the centre is (15, 15),
  // the shaft runs from x = 6 to x = 23, and both head strokes meet at the tip (23, 15).
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(0xFF2F3946), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    const QPointF c(width() / 2.0, height() / 2.0);
    p.drawLine(QPointF(c.x() - 9, c.y()), QPointF(c.x() + 8, c.y()));
    p.drawLine(QPointF(c.x() + 2, c.y() - 6), QPointF(c.x() + 8, c.y()));
    p.drawLine(QPointF(c.x() + 2, c.y() + 6), QPointF(c.x() + 8, c.y()));
  }
};

}  // namespace

// Builds the child widgets once, with an empty server and blank texts; showServers later fills and
// places them. Qt parenting owns them, so the raw pointers stay valid as long as the panel does.
ServerPanel::ServerPanel(std::function<void()> onTap, QWidget* parent) : QWidget(parent), onTap_(std::move(onTap)) {
  setObjectName("ServerPanel");
  const ThemeData& theme = TalTheme::getThemeData();
  box_ = new QFrame(this);
  box_->setObjectName("ServerDropdown");
  box_->setStyleSheet("#ServerDropdown{background:white;border-radius:4px;}");
  box_->setCursor(Qt::PointingHandCursor);
  // A QFrame has no clicked signal, so the panel watches the box's events and recognises the tap
  // in eventFilter.
  box_->installEventFilter(this);
  auto* shadow = new QGraphicsDropShadowEffect(box_);
  shadow->setBlurRadius(12);
  shadow->setOffset(0, 2);
  shadow->setColor(QColor(0, 0, 0, 60));
  box_->setGraphicsEffect(shadow);
  auto* row = new QHBoxLayout(box_);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(10);
  flag_ = new FlagCircle(TalServer{}, 40, box_);
  flag_->setObjectName("ServerFlag");
  row->addWidget(flag_);
  QFont title = theme.title().font();
  name_ = new kit::ShrinkingLabel("", title, 20, 2, box_);
  name_->setObjectName("ServerName");
  // Lets a press on the name fall through to the box, where the event filter sees it; otherwise
  // the label would be the mouse target.
  name_->setAttribute(Qt::WA_TransparentForMouseEvents);
  QPalette pal = name_->palette();
  pal.setColor(QPalette::WindowText, theme.title().color);
  name_->setPalette(pal);
  row->addWidget(name_, 1);
  arrow_ = new ArrowButton(box_);
  arrow_->setObjectName("ServerArrow");
  row->addWidget(arrow_);
  // The button accepts its own left clicks, so they do not travel on to the box's filter. It
  // therefore needs this separate connection, and one click still calls onTap_ once.
  QObject::connect(arrow_, &QToolButton::clicked, this, [this] {
    if (onTap_) onTap_();
  });
  caption_ = new kit::ShrinkingLabel("", theme.caption.font(), 12, 1, this);
  caption_->setObjectName("ConnectedServerCaption");
  caption_->setAlignment(Qt::AlignCenter);
  QPalette cp = caption_->palette();
  cp.setColor(QPalette::WindowText, theme.caption.color);
  caption_->setPalette(cp);
}

void ServerPanel::showServers(const TalServer& selected, const std::optional<TalServer>& connected, int boxWidth,
                              int boxHeight) {
  // 10 of space, the box, 10 of space, the caption.
  box_->setGeometry((width() - boxWidth) / 2, 10, boxWidth, boxHeight);
  flag_->setServer(selected);
  name_->setText(selected.name.value_or(""));
  // With a 60-high box the caption starts at 80. In a panel 110 high that leaves it 30; a panel
  // shorter than 80 gives height 0 instead of a negative one.
  const int captionTop = 10 + boxHeight + 10;
  caption_->setGeometry(0, captionTop, width(), std::max(0, height() - captionTop));
  caption_->setText(connected ? connected->name.value_or("") : QString());
  // Visibility follows whether there is a connected server, not whether it has a name: a nameless
  // one shows an empty caption.
  caption_->setVisible(connected.has_value());
}

// Turns a left-button release on the box into a tap. The position is relative to the box, so a
// press dragged outside before release does not count. Releases of other buttons are swallowed
// too, while all other events take the normal path.
bool ServerPanel::eventFilter(QObject* o, QEvent* e) {
  if (o == box_ && e->type() == QEvent::MouseButtonRelease) {
    auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() == Qt::LeftButton && box_->rect().contains(me->position().toPoint()) && onTap_) onTap_();
    return true;
  }
  return QWidget::eventFilter(o, e);
}

// ---------------------------------------------------------------- the state's part

QWidget* HomePageNewUIV2State::makeServerPanel(QWidget* parent) {
  // The panel's callback holds the state weakly: it does not prolong the state's life, and a tap
  // after the state has gone does nothing.
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  return new ServerPanel(
      [w] {
        if (auto s = w.lock()) s->_openServerPickerDialog();
      },
      parent);
}

void HomePageNewUIV2State::buildDropdownServerSelectionWidget() {
  // The panel's column: the box with its content, the caption under it.
  buildDropdownServerList();
}

void HomePageNewUIV2State::buildDropdownServerList() {
  // Without a page widget, or with no ServerPanel in its elements, there is nothing to update and
  // the call returns quietly.
  auto* panel = widget_ ? dynamic_cast<ServerPanel*>(widget_->elements().serverPanel) : nullptr;
  if (!panel) return;
  // The box leaves 30 free on both sides: a screen width of 420 gives 360. Without a
  // dropdownHeight it is 60 high.
  panel->showServers(selectedServer.value(), connectedServer, static_cast<int>(std::lround(screenWidth - 60)),
                     static_cast<int>(std::lround(dropdownHeight.value_or(60))));
}

bool HomePageNewUIV2State::shouldEnableDropDownSelection() {
  TalLog::trace("HomePage.shouldEnableDropDownSelection");
  return connectionBtnState.value() == ConnectionBtnState::Disconnected && isUeAppReady;
}

void HomePageNewUIV2State::_openServerPickerDialog() {
  // The check sits here, not in the panel, so taps on the box and on the arrow obey the same rule.
  if (!shouldEnableDropDownSelection()) {
    TalLog::trace("Either App is not in disconnected state or config call is in progress. Do not show dialog.");
    return;
  }
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  PickerDialog::Options o;
  o.title = "Select your server";
  o.searchHint = "Search...";
  o.titlePadding = 8;
  // Looked up anew at each opening, so the pinned row reflects the server list as it is then.
  o.pinnedServers = {PickerUtils::getItemByAddr(settings().smartLocationHost)};
  o.rowBuilder = [w](const TalServer& s) -> QWidget* {
    auto st = w.lock();
    // If the state has gone while the dialog still builds rows, a plain name label stands in, so
    // the builder still returns a widget.
    return st ? st->_buildDialogItem(s) : new QLabel(s.name.value_or(""));
  };
  o.onServerPicked = [w](const TalServer& s) {
    if (auto st = w.lock()) st->onServerSelected(s);
  };
  PickerDialog::show(widget_, std::move(o));
}

// Builds one picker row. The row is returned without a parent, so whoever receives it must take
// ownership; its flag and label belong to the row.
QWidget* HomePageNewUIV2State::_buildDialogItem(const TalServer& server) {
  auto* item = new QWidget;
  item->setObjectName("ServerItem");
  auto* row = new QHBoxLayout(item);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(15);
  auto* flag = new FlagCircle(server, 35, item);
  flag->setObjectName("ServerItemFlag");
  row->addWidget(flag);
  auto* name = new QLabel(server.name.value_or(""), item);
  name->setObjectName("ServerItemName");
  const TextStyle& st = TalTheme::getThemeData().listTitle();
  name->setFont(st.font());
  QPalette pal = name->palette();
  pal.setColor(QPalette::WindowText, st.color);
  name->setPalette(pal);
  row->addWidget(name, 1);
  return item;
}

// There is no comparison with the current choice, so picking the same server again stores it and
// calls updateUEConfig again. The preference must be written before that call.
void HomePageNewUIV2State::onServerSelected(const TalServer& server) {
  // 1.
  TalLog::trace("HomePage.onServerSelected");
  // 2. The box and the map follow at once.
  setState([&] {
    selectedServer.set(server);
    mapServer.set(server);
  });
  // 3. The service reads the choice from the preference the Config carries.
  TPrefs::getInstance().setString("selected_server_ip", selectedServer.value().addr.value_or(""));
  // 4.
  updateUEConfig();
}

void HomePageNewUIV2State::selectFirstListedServer() {
  const QList<TalServer> list = tal_servers::getServersList();
  // An empty list leaves the present choice untouched. The preference is not written here either,
  // so a default taken from the list never overwrites a saved choice.
  if (list.isEmpty()) return;
  selectedServer.set(list.first());
  mapServer.set(list.first());
}

void HomePageNewUIV2State::restoreSelectedServer() {
  // The read completes after the start-up's own steps, so the restored
  // choice replaces the first list entry they put in place.
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  // The widget is the context object where there is one, so Qt drops the queued call if the widget
  // is destroyed first; the application object serves otherwise.
  QMetaObject::invokeMethod(
      widget_ ? static_cast<QObject*>(widget_) : QCoreApplication::instance(),
      [w] {
        auto s = w.lock();
        // A state can still be held by someone after it is disposed, so a successful lock alone is
        // not enough to go on.
        if (!s || s->disposed_) return;
        TPrefs& prefs = TPrefs::getInstance();
        // 1.
        QString addr;
        auto stored = prefs.getString("selected_server_ip");
        // Two levels are tested: the outer result and the optional string inside it. A stored
        // empty string counts as a saved choice and does not lead to the default.
        if (stored && stored->has_value()) {
          addr = **stored;
        } else {
          // 2.
          addr = settings().smartLocationHost;
          // Storing the default as well lets later readers of the preference find the same address
          // that is shown.
          prefs.setString("selected_server_ip", addr);
        }
        // 3.
        try {
          // An address that no listed server has does not change the preference: a saved
          // "gone.example.net" shows the built-in "Smart Location" entry but stays stored.
          const TalServer server = PickerUtils::getItemByAddr(addr);
          s->setState([&] {
            s->selectedServer.set(server);
            s->mapServer.set(server);
          });
        } catch (const std::exception&) {
          // When the look-up throws, both values keep what they had before, and the stored address
          // stays as it is.
          TalLog::debug("in catch initSharedPrefs :" + addr);
        }
      },
      Qt::QueuedConnection);
}

}  // namespace ui
