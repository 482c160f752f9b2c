/*
 * Builds a modal server picker: a title with a search field above a scrolling list of tappable
 * rows. The list state merges pinned and fetched servers once, then filters that merged list on
 * each text change, and the dialog rebuilds its rows from the result. Rows carry an index into the
 * filtered list, so filtering and rebuilding have to go together. A tap passes the chosen server
 * to the caller's callback and then closes the dialog through the handle the navigator returned.
 */
#include "ui/server/picker_dialog.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "quill/widgets/navigator.h"
#include "ui/app/tal_theme.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"

namespace ui {

// Pinned servers come first in their given order, then the servers whose address matches none of
// them. With A pinned and A, B, C fetched, the list is A, B, C. Two missing addresses compare
// equal, so one pinned server without an address keeps out every fetched one without an address.
SingleChoiceDialogState::SingleChoiceDialogState(const QList<TalServer>& servers, const QList<TalServer>& pinned) {
  all_ = pinned;
  for (const TalServer& s : servers) {
    bool shared = false;
    for (const TalServer& p : pinned) shared = shared || s.addr == p.addr;
    if (!shared) all_.append(s);
  }
  shown_ = all_;
}

// Filters from `all_`, not from the previous result, so deleting a letter brings rows back. An
// empty query is a prefix of everything and shows the full list. A missing name or address counts
// as empty text.
void SingleChoiceDialogState::search(const QString& text) {
  const QString q = text.toLower();
  shown_.clear();
  for (const TalServer& s : all_) {
    if (s.name.value_or("").toLower().startsWith(q) || s.addr.value_or("").startsWith(q)) shown_.append(s);
  }
}

MyAlertDialog::MyAlertDialog(QWidget* title, QWidget* content, const QString& accessibleName, QWidget* parent)
    : QFrame(parent) {
  setObjectName("MyAlertDialog");
  setAccessibleName(accessibleName);
  setAutoFillBackground(true);
  setStyleSheet("#MyAlertDialog{background:white;border-radius:4px;}");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(title);
  col->addWidget(content, 1);
}

namespace {

// One option of the list: the row's content, the whole row a tap target.
class PickerRow : public QFrame {
 public:
  PickerRow(QWidget* content, std::function<void()> onTap, QWidget* parent)
      : QFrame(parent), onTap_(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(48);
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(24, 6, 24, 6);
    l->addWidget(content, 1);
    setStyleSheet("PickerRow:hover{background:#EEF2F5;}");
  }

 protected:
  // The release must land inside the row, so dragging off it before letting go cancels the tap.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
      auto tap = onTap_;  // the tap may delete the row
      tap();
    }
  }

 private:
  std::function<void()> onTap_;
};

}  // namespace

// Returns null, with nothing created, when `over` has no navigator.
std::shared_ptr<kit::DialogHandle> PickerDialog::show(QWidget* over, Options options) {
  kit::Navigator* nav = kit::Navigator::of(over);
  if (!nav) return nullptr;
  // A fresh copy of the list at every opening.
  auto* dialog = new PickerDialog(std::move(options), tal_servers::getServersList());
  dialog->resize(dialog->sizeHint());
  // The navigator's dialog margins would make it 80 narrower than the
  // window; its own minimum wins over them.
  dialog->setMinimumWidth(std::max(200, nav->width() - 40));
  // Lets the dialog see the navigator's resizes and keep its minimum width in step; Qt drops the
  // filter when the dialog is destroyed.
  nav->installEventFilter(dialog);
  auto handle = nav->showDialog(dialog, /*dismissible=*/true);
  dialog->handle_ = handle;
  dialog->search_->setFocus(Qt::OtherFocusReason);
  return handle;
}

// `state_` reads the pinned servers from `options_`, as the parameter has already been moved from;
// `options_` must therefore stay declared before `state_`.
PickerDialog::PickerDialog(Options options, const QList<TalServer>& servers, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), state_(servers, options_.pinnedServers) {
  setObjectName("PickerDialog");
  const ThemeData& theme = TalTheme::getThemeData();

  auto* titleBlock = new QWidget;
  titleBlock->setObjectName("PickerTitleBlock");
  auto* tcol = new QVBoxLayout(titleBlock);
  const int in = options_.titlePadding;
  tcol->setContentsMargins(in, in, in, in);
  tcol->setSpacing(8);
  auto* title = new QLabel(options_.title);
  title->setObjectName("PickerTitle");
  title->setFont(theme.title().font());
  title->setStyleSheet("color:" + theme.title().color.name(QColor::HexArgb) + ";");
  tcol->addWidget(title);
  search_ = new QLineEdit;
  search_->setObjectName("PickerSearch");
  search_->setPlaceholderText(options_.searchHint);
  search_->setClearButtonEnabled(true);
  search_->setStyleSheet(
      "QLineEdit{border:none;border-bottom:1px solid #9E9E9E;padding:6px 2px;background:transparent;}"
      "QLineEdit:focus{border-bottom:2px solid #2F3946;}");
  tcol->addWidget(search_);

  auto* content = new QWidget;
  content->setObjectName("PickerContent");
  content->setStyleSheet("#PickerContent, #PickerList, #PickerListBox{background:white;}");
  auto* ccol = new QVBoxLayout(content);
  ccol->setContentsMargins(0, 0, 0, 8);
  scroll_ = new QScrollArea;
  scroll_->setObjectName("PickerList");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  listBox_ = new QWidget;
  listBox_->setObjectName("PickerListBox");
  list_ = new QVBoxLayout(listBox_);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(0);
  scroll_->setWidget(listBox_);
  scroll_->viewport()->setStyleSheet("background:white;");
  ccol->addWidget(scroll_, 1);
  noMatch_ = new QLabel("No country found.");
  noMatch_->setObjectName("PickerNoMatch");
  noMatch_->setAlignment(Qt::AlignCenter);
  // Shares the stretch with the scroll area; rebuildList() shows one of the two at a time, and
  // that one fills the space.
  ccol->addWidget(noMatch_, 1);

  auto* frame = new MyAlertDialog(titleBlock, content, options_.title, this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(frame);

  QObject::connect(search_, &QLineEdit::textChanged, this, [this](const QString& q) {
    state_.search(q);
    rebuildList();
  });
  // The first fill comes last because it uses the list layout, the scroll area and the no-match
  // label.
  rebuildList();
}

// Without a parent a 420 x 640 window is assumed, giving 380 x 560. Neither side goes below 200.
QSize PickerDialog::sizeHint() const {
  // 40 narrower than the window, at most 80 shorter; the list scrolls.
  const QWidget* top = parentWidget() ? parentWidget() : nullptr;
  const QSize room = top ? top->size() : QSize(420, 640);
  return {std::max(200, room.width() - 40), std::max(200, room.height() - 80)};
}

// Repeats the width rule of show(): a navigator resized to 800 gives a minimum of 760. The event
// is passed on, not consumed.
bool PickerDialog::eventFilter(QObject* watched, QEvent* event) {
  // Before the navigator places its dialogs for the new size.
  if (event->type() == QEvent::Resize && watched->isWidgetType())
    setMinimumWidth(std::max(200, static_cast<QWidget*>(watched)->width() - 40));
  return QWidget::eventFilter(watched, event);
}

QList<QWidget*> PickerDialog::rows() const {
  QList<QWidget*> out;
  // The trailing stretch is a layout item without a widget, so it is skipped here.
  for (int i = 0; i < list_->count(); ++i)
    if (QWidget* w = list_->itemAt(i)->widget()) out.append(w);
  return out;
}

// `i` counts in the filtered list; an index outside it is ignored. The server, callback and handle
// are copied out first, so no member is read after the callback, which may change or destroy the
// dialog.
void PickerDialog::pick(int i) {
  if (i < 0 || i >= state_.shown().size()) return;
  const TalServer chosen = state_.shown()[i];
  auto picked = options_.onServerPicked;
  auto handle = handle_.lock();
  if (picked) picked(chosen);  // not awaited
  if (handle) handle->close();
}

void PickerDialog::rebuildList() {
  while (QLayoutItem* item = list_->takeAt(0)) {
    // Deleting a layout item leaves its widget alive, so the widget needs its own deletion;
    // deferring it spares a row that is still handling an event.
    if (QWidget* w = item->widget()) w->deleteLater();
    delete item;
  }
  const QList<TalServer>& shown = state_.shown();
  for (int i = 0; i < shown.size(); ++i) {
    QWidget* content = nullptr;
    if (options_.rowBuilder) {
      // The builder must return a new widget for each call, since the row's layout takes it over
      // as a child.
      content = options_.rowBuilder(shown[i]);
    } else {
      auto* name = new QLabel(shown[i].name.value_or(""));
      name->setObjectName("PickerRowName");
      content = name;
    }
    // The index is captured by value and holds for the current filter result, which is why each
    // search is followed by a rebuild.
    auto* row = new PickerRow(content, [this, i] { pick(i); }, listBox_);
    row->setObjectName("PickerRow" + QString::number(i));
    list_->addWidget(row);
  }
  // Takes up the spare height, so a few rows stay at the top instead of spreading out.
  list_->addStretch(1);
  scroll_->setVisible(!shown.isEmpty());
  noMatch_->setVisible(shown.isEmpty());
}

}  // namespace ui
