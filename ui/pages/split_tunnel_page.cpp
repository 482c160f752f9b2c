/*
 * Shows one split-tunnel list and turns clicks into service requests. The page's buttons, bins and
 * Return key call the state object, which starts a request at once or queues it, numbers it, and
 * hands the link four callbacks bound to that number. A successful get stores the sorted entries
 * through setState, and the page's rebuild copies them into reused rows. A successful add or
 * delete leaves the entries alone and schedules a fresh get after a short delay. Callbacks and
 * timers hold the state weakly and check that the page is still alive, so an outcome may arrive
 * after the screen has gone.
 */
#include "ui/pages/split_tunnel_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "quill/widgets/navigator.h"
#include "quill/widgets/toast.h"
#include "quill/widgets/ui_timer.h"
#include "ui/app/tal_theme.h"
#include "ui/services/tallog.h"
#include "ui/services/ueapp.h"

namespace ui {

namespace {

// Counted from the service's answer to the add, not from the click. The get then joins the queue
// like any other, so it goes out later than this when another request is pending.
constexpr base::Duration kGetAfterAdd = base::Millisecond * 500;
constexpr base::Duration kGetAfterDelete = base::Millisecond * 300;
// Beyond the link's own 5-s time-out of the request: when it has passed and
// the link no longer holds a split-tunnel request (another screen's request
// took the link's one slot, and with it this request's callbacks), the
// waiting requests go on without its outcome.
constexpr base::Duration kLostAfter = base::Second * 6;

const char* kAddRefused = "Unable to add the item";

// A bin: a lid with its handle over a body narrowing downwards, three ribs.
QIcon binIcon(QColor c) {
  // Drawn on a 48 by 48 canvas and shown at 24 by 24, so coordinates and pen widths here are twice
  // what appears: the 3.5 pen shows as 1.75.
  QPixmap pm(48, 48);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(c, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(10, 13), QPointF(38, 13));
  p.drawPolyline(QPolygonF({QPointF(19, 13), QPointF(20, 8), QPointF(28, 8), QPointF(29, 13)}));
  QPainterPath body;
  body.moveTo(13, 17);
  body.lineTo(15.5, 40);
  body.lineTo(32.5, 40);
  body.lineTo(35, 17);
  p.drawPath(body);
  // A thinner pen for the ribs. They stand at 19.5, 24 and 28.5, even about the canvas's middle,
  // and stay inside the body, whose floor runs from 15.5 to 32.5.
  p.setPen(QPen(c, 2.5, Qt::SolidLine, Qt::RoundCap));
  for (qreal x : {19.5, 24.0, 28.5}) p.drawLine(QPointF(x, 21), QPointF(x, 35));
  return QIcon(pm);
}

// Writes the colour as #AARRGGBB, which style sheets accept; the default form of name() would drop
// the alpha.
QString flat(const QColor& c) { return c.name(QColor::HexArgb); }

}  // namespace

bool looksLikeHostOrUrl(const QString& text) {
  // A host name of letters, digits, hyphens and dots; inside an http or https
  // address it may carry a port and a path.
  static const QRegularExpression host(QStringLiteral(
      R"(^[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*\.?$)"));
  // Each label must begin and end with a letter or digit, so "a-b.example.org" passes while
  // "bad-.com" and "example..com" fail. One dot may close the name. After the host come an
  // optional port of one to five digits and an optional rest, which has to open with "/", "?" or
  // "#" and hold no white space.
  static const QRegularExpression url(QStringLiteral(
      R"(^(?i:https?)://([A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*\.?)(?::[0-9]{1,5})?(?:[/?#][^\s]*)?$)"));
  if (text.contains("://")) return url.match(text).hasMatch();
  return host.match(text).hasMatch();
}

// ---------------------------------------------------------------- state

SplitTunnelPageState::SplitTunnelPageState(SplitTunnelPage* widget) : widget_(widget) {}

// A weak pointer that no longer locks covers a page already destroyed; this covers the time
// between the page's disposal and its destruction, when the state still exists but the widgets
// must be left alone.
bool SplitTunnelPageState::alive() const { return widget_ && !widget_->isDisposed(); }

// The opening, the Refresh button and the delayed reloads after a change all come through here.
// Calls are not merged: two presses of Refresh queue two gets.
void SplitTunnelPageState::get() {
  TalLog::trace("SplitTunnelPage.get");
  submit({Method::kGet, {}});
}

void SplitTunnelPageState::add(const QString& entry) {
  TalLog::trace("SplitTunnelPage.add");
  submit({Method::kAdd, entry});
}

void SplitTunnelPageState::deleteEntry(const QString& entry) {
  TalLog::trace("SplitTunnelPage.delete");
  submit({Method::kDelete, entry});
}

// Reads the field without clearing it. The text goes away in onAddSuccess, so whatever is turned
// down here or by the service stays in the field.
void SplitTunnelPageState::validate() {
  if (!alive()) return;
  const QString text = widget_->entryController()->text();
  if (text.isEmpty()) return;
  const QString& field = widget_->listField();
  // The end of the list's name picks the check: "include_domains" and "exclude_domains" are tested
  // as host names, while "include_ips" or "include_apps" skip the test. A text that fails leaves a
  // trace line and sends nothing.
  if (field.endsWith("domains") && !looksLikeHostOrUrl(text)) {
    TalLog::trace("SplitTunnelPage.validate: not a host name");
    return;
  }
  // Lists of addresses (and any other list) go as typed: the service checks them.
  add(text);
}

void SplitTunnelPageState::submit(Request r) {
  if (!alive()) return;
  // The queue is tested as well as the flag because inFlight_ is already false between the end of
  // one request and the queued start of the next. A request started directly in that gap would
  // overtake the waiting ones and reach the link before it has let go of the old request.
  if (inFlight_ || !waiting_.empty()) {
    waiting_.push_back(std::move(r));
    return;
  }
  start(std::move(r));
}

// Number, flag and watchdog are set before the call into the link, so that an outcome delivered
// within that call would still find its request open in finish.
void SplitTunnelPageState::start(Request r) {
  const int seq = ++seq_;
  inFlight_ = true;
  armWatchdog(seq);
  using S = SplitTunnelPageState;
  switch (r.method) {
    case Method::kGet:
      ueapp::splitTunnelGet(handler(seq, &S::onGetSuccess, &S::onGetFailed, &S::onGetTimeout, &S::onGetBusy));
      break;
    case Method::kAdd:
      ueapp::splitTunnelAdd(handler(seq, &S::onAddSuccess, &S::onAddFailed, &S::onAddTimeout, &S::onAddBusy),
                            r.entry);
      break;
    case Method::kDelete:
      ueapp::splitTunnelDelete(
          handler(seq, &S::onDeleteSuccess, &S::onDeleteFailed, &S::onDeleteTimeout, &S::onDeleteBusy), r.entry);
      break;
  }
}

// Wraps the four outcome methods as closures carrying the request's number. They hold the state
// weakly, so a handler kept by the link does not keep the state of a closed page in memory.
UeappResponseHandler SplitTunnelPageState::handler(int seq, Ok success, Ok failed, Empty timeout, Empty busy) {
  std::weak_ptr<SplitTunnelPageState> w = weak_from_this();
  auto withEvent = [w, seq](Ok fn) {
    return [w, seq, fn](const UeappEvent& e) {
      if (auto s = w.lock()) {
        // The request is closed before its callback runs, so requestPending() reads false inside
        // the callback. With nothing waiting, a submit made there would start at once while the
        // link still holds the ended request; callbacks that want another request therefore use a
        // timer.
        s->finish(seq);
        ((*s).*fn)(e);
        s->startNext();
      }
    };
  };
  auto plain = [w, seq](Empty fn) {
    return [w, seq, fn] {
      if (auto s = w.lock()) {
        s->finish(seq);
        ((*s).*fn)();
        s->startNext();
      }
    };
  };
  return {withEvent(success), withEvent(failed), plain(timeout), plain(busy)};
}

void SplitTunnelPageState::finish(int seq) {
  // An outcome of an older request must not end the current one. If request 3 was given up by the
  // watchdog and 4 is in flight, a late answer to 3 leaves the flag and the watchdog of 4 as they
  // are, although the callback of 3 still runs from its handler.
  if (seq != seq_ || !inFlight_) return;
  inFlight_ = false;
  if (watchdog_) watchdog_->cancel();
}

// Replaces the watchdog of the request before, so one timer at a time guards the queue. Without
// it, a request whose callbacks were lost would leave inFlight_ true and hold back everything
// waiting.
void SplitTunnelPageState::armWatchdog(int seq) {
  if (watchdog_) watchdog_->cancel();
  if (!widget_) return;
  std::weak_ptr<SplitTunnelPageState> w = weak_from_this();
  watchdog_ = kit::UiTimer::once(widget_, kLostAfter, [w, seq] {
    auto s = w.lock();
    // The number ties the timer to its own request: if that one has ended or a newer one has
    // started, there is nothing to give up.
    if (!s || seq != s->seq_ || !s->inFlight_) return;
    // The link may have restarted its timer for this request: wait for it.
    if (ueapp::pendingRequest() == QString("SplitTunnel")) {
      // Grants another full kLostAfter, so a request is given up at 6, 12 or 18 seconds after its
      // start, at the first of these moments when the link no longer holds a split-tunnel request.
      s->armWatchdog(seq);
      return;
    }
    TalLog::error("SplitTunnelPage: the request ended without an outcome");
    // Ends the request without running any of its callbacks. A lost add therefore keeps its text
    // in the field and brings no reload.
    s->finish(seq);
    s->startNext();
  });
}

void SplitTunnelPageState::startNext() {
  if (inFlight_ || waiting_.empty() || !alive()) return;
  // The link clears its pending request after the callback that brought us
  // here returns: the next request goes out on the next turn of the loop.
  std::weak_ptr<SplitTunnelPageState> w = weak_from_this();
  // The widget is the context object, so Qt drops the queued call if the page is destroyed first.
  // The request stays in the queue until the call runs, which is what makes submit line up behind
  // it.
  QMetaObject::invokeMethod(
      widget_,
      [w] {
        auto s = w.lock();
        // Everything is tested again because the loop has turned since the call was queued: the
        // page may have been disposed, which empties the queue, or an earlier queued call may have
        // started a request already.
        if (!s || !s->alive() || s->inFlight_ || s->waiting_.empty()) return;
        Request r = std::move(s->waiting_.front());
        // Removed before the start, so that waitingCount() leaves out the request in flight.
        s->waiting_.pop_front();
        s->start(std::move(r));
      },
      Qt::QueuedConnection);
}

void SplitTunnelPageState::onGetSuccess(const UeappEvent& e) {
  TalLog::trace("onGetSuccess");
  if (!alive()) return;
  const QString field = widget_->listField();
  QStringList list;
  // The service sends null for an empty list, and an answer may lack the
  // list altogether: both are the empty list.
  if (!e.rawData.is_null()) {
    // A missing key or a null value passes both branches and leaves the list empty without a line
    // in the log. A value of another type, such as a bare string, is logged and also shows as
    // empty. Elements of the array that are not strings are skipped.
    auto it = e.rawData.find(field.toStdString());
    if (it != e.rawData.end() && it->is_array()) {
      for (const auto& v : *it)
        if (v.is_string()) list << QString::fromStdString(v.get<std::string>());
    } else if (it != e.rawData.end() && !it->is_null()) {
      TalLog::error("onGetSuccess: \"" + field + "\" is not a list");
    }
  } else {
    // Without raw data the entries are taken from the converted event data, where a missing key
    // likewise yields an empty list.
    for (const QVariant& v : e.data.value(field).toList()) list << v.toString();
  }
  std::sort(list.begin(), list.end());
  // Assigned inside setState so that the page rebuilds its rows from the new list.
  widget_->setState([&] { entries = std::move(list); });
}

// A get that ends in any way but success leaves the entries untouched, so the rows go on showing
// the last good answer.
void SplitTunnelPageState::onGetFailed(const UeappEvent&) { TalLog::trace("onGetFailed"); }
void SplitTunnelPageState::onGetTimeout() { TalLog::trace("onGetTimeout"); }
void SplitTunnelPageState::onGetBusy() { TalLog::trace("onGetBusy"); }

void SplitTunnelPageState::onAddSuccess(const UeappEvent&) {
  TalLog::trace("onAddSuccess");
  if (!alive()) return;
  widget_->entryController()->clear();
  std::weak_ptr<SplitTunnelPageState> w = weak_from_this();
  // The new entry is not put into the list here; it appears when this get is answered. The timer
  // also moves the get out of the link's callback, and the weak pointer covers a page closed
  // during the delay.
  kit::UiTimer::once(widget_, kGetAfterAdd, [w] {
    if (auto s = w.lock(); s && s->alive()) s->get();
  });
}

// The field keeps the refused text and no get follows, since the refusal gives no new list to
// fetch.
void SplitTunnelPageState::onAddFailed(const UeappEvent&) {
  TalLog::trace("onAddFailed");
  if (!alive()) return;
  kit::showToast(widget_, kAddRefused);
}

void SplitTunnelPageState::onAddTimeout() { TalLog::trace("onAddTimeout"); }
void SplitTunnelPageState::onAddBusy() { TalLog::trace("onAddBusy"); }

void SplitTunnelPageState::onDeleteSuccess(const UeappEvent&) {
  TalLog::trace("onDeleteSuccess");
  if (!alive()) return;
  // Empties the field whatever it holds, including text typed but not yet inserted.
  widget_->entryController()->clear();
  std::weak_ptr<SplitTunnelPageState> w = weak_from_this();
  kit::UiTimer::once(widget_, kGetAfterDelete, [w] {
    if (auto s = w.lock(); s && s->alive()) s->get();
  });
}

void SplitTunnelPageState::onDeleteFailed(const UeappEvent&) { TalLog::trace("onDeleteFailed"); }
void SplitTunnelPageState::onDeleteTimeout() { TalLog::trace("onDeleteTimeout"); }
void SplitTunnelPageState::onDeleteBusy() { TalLog::trace("onDeleteBusy"); }

// ---------------------------------------------------------------- page

SplitTunnelPage::SplitTunnelPage(QString listField, QString pageTitle, QWidget* parent)
    : kit::Page(parent), listField_(std::move(listField)), pageTitle_(std::move(pageTitle)) {
  setObjectName("SplitTunnelPage");
  const ThemeData& t = TalTheme::getThemeData();
  // The Window colour of the palette is painted over the whole page only with this flag set.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, t.background());
  setPalette(pal);

  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  // The page's own bar, used when no navigator bar is above it.
  ownBar_ = new QWidget(this);
  ownBar_->setObjectName("SplitTunnelBar");
  ownBar_->setFixedHeight(56);
  ownBar_->setAutoFillBackground(true);
  QPalette barPal = ownBar_->palette();
  barPal.setColor(QPalette::Window, t.appBarTheme.background);
  ownBar_->setPalette(barPal);
  auto* bh = new QHBoxLayout(ownBar_);
  bh->setContentsMargins(16, 0, 4, 0);
  ownTitle_ = new QLabel(pageTitle_, ownBar_);
  ownTitle_->setObjectName("SplitTunnelTitle");
  ownTitle_->setFont(t.appBarTheme.titleStyle.font());
  ownTitle_->setStyleSheet("color: " + flat(t.appBarTheme.titleStyle.color) + ";");
  bh->addWidget(ownTitle_, 1);
  refresh_ = new QPushButton("Refresh", ownBar_);
  refresh_->setObjectName("RefreshButton");
  refresh_->setCursor(Qt::PointingHandCursor);
  refresh_->setFlat(true);
  refresh_->setFixedHeight(56);
  QFont rf = TextStyle{t.appBarTheme.iconColor, 16, 500}.font();
  refresh_->setFont(rf);
  refresh_->setStyleSheet("QPushButton { color: " + flat(t.appBarTheme.iconColor) +
                          "; border: none; padding: 0 14px; background: transparent; }"
                          "QPushButton:pressed { background: rgba(255,255,255,40); }");
  bh->addWidget(refresh_);
  v->addWidget(ownBar_);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("SplitTunnelScroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  // Stretches the list box to at least the height of the viewport, so that the stretch under the
  // rows can push a short list to the top.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  listBox_ = new QWidget;
  listBox_->setObjectName("SplitTunnelList");
  listBox_->setAutoFillBackground(true);
  listBox_->setPalette(pal);
  listLayout_ = new QVBoxLayout(listBox_);
  listLayout_->setContentsMargins(0, 8, 0, 8);
  listLayout_->setSpacing(0);
  // This stretch must stay the last item of the layout: makeRow counts on it when it picks the
  // place for a new row.
  listLayout_->addStretch(1);
  scroll_->setWidget(listBox_);
  v->addWidget(scroll_, 1);

  auto* divider = new QFrame(this);
  divider->setObjectName("SplitTunnelDivider");
  divider->setFixedHeight(1);
  divider->setAutoFillBackground(true);
  QPalette dp = divider->palette();
  dp.setColor(QPalette::Window, t.shadowColor);
  divider->setPalette(dp);
  v->addWidget(divider);

  auto* entryRow = new QWidget(this);
  entryRow->setObjectName("SplitTunnelEntryRow");
  auto* eh = new QHBoxLayout(entryRow);
  eh->setContentsMargins(16, 10, 16, 16);
  eh->setSpacing(10);
  auto* label = new QLabel("IP:", entryRow);
  label->setObjectName("EntryLabel");
  label->setFont(t.bodyText2.font());
  label->setStyleSheet("color: " + flat(t.bodyText2.color) + ";");
  eh->addWidget(label);
  entryController_ = new QLineEdit(entryRow);
  entryController_->setObjectName("EntryField");
  entryController_->setFont(TextStyle{t.bodyText2.color, 16, 400}.font());
  entryController_->setMinimumHeight(40);
  entryController_->setStyleSheet("QLineEdit { background: white; border: 1px solid " + flat(t.shadowColor) +
                                  "; border-radius: 4px; padding: 0 8px; color: " + flat(t.bodyText2.color) +
                                  "; } QLineEdit:focus { border: 2px solid " + flat(t.splash()) + "; }");
  eh->addWidget(entryController_, 1);
  insert_ = new QPushButton("Insert", entryRow);
  insert_->setObjectName("InsertButton");
  insert_->setCursor(Qt::PointingHandCursor);
  insert_->setMinimumHeight(40);
  insert_->setFont(TextStyle{Qt::white, 16, 500}.font());
  insert_->setStyleSheet("QPushButton { background: " + flat(t.splash()) +
                         "; color: white; border: none; border-radius: 4px; padding: 0 16px; }"
                         "QPushButton:pressed { background: " + flat(t.splash().darker(115)) + "; }");
  eh->addWidget(insert_);
  v->addWidget(entryRow);

  // Has to come before the connections, the rebuild and the first get, which all go through
  // state_. It must be owned by a shared pointer, because the state hands out weak pointers to
  // itself and those would be empty otherwise.
  state_ = std::make_shared<SplitTunnelPageState>(this);
  connect(refresh_, &QPushButton::clicked, this, [this] { state_->get(); });
  connect(insert_, &QPushButton::clicked, this, [this] { state_->validate(); });
  connect(entryController_, &QLineEdit::returnPressed, this, [this] { state_->validate(); });

  rebuild();
  // The list is the service's: ask for it as the screen is made.
  state_->get();
}

// Runs the disposal while this class still exists. Called from the base destructor, it would no
// longer reach this override of dispose, and state_ would already be gone.
SplitTunnelPage::~SplitTunnelPage() { disposeOnce(); }

// The constructor has already submitted the first get, so the request is under way before the page
// is pushed.
SplitTunnelPage* SplitTunnelPage::open(kit::Navigator* nav, const QString& listField, const QString& pageTitle) {
  auto* page = new SplitTunnelPage(listField, pageTitle);
  nav->push(page, pageTitle);
  return page;
}

void SplitTunnelPage::dispose() {
  // Nothing goes to the service when the screen leaves; requests still
  // waiting are dropped, and late outcomes only write their line.
  state_->waiting_.clear();
  if (state_->watchdog_) state_->watchdog_->cancel();
}

// The bar can be looked for now but not in the constructor, which runs before the page has been
// pushed and given its parent. This runs at each show; refreshPlaced_ keeps the move to one time.
void SplitTunnelPage::showEvent(QShowEvent* e) {
  kit::Page::showEvent(e);
  placeRefreshInTopBar();
}

void SplitTunnelPage::placeRefreshInTopBar() {
  if (refreshPlaced_) return;
  // Pushed under the navigator's top bar: the title is already there, and
  // "Refresh" takes the place on the bar's right that balances the back arrow.
  QWidget* frame = parentWidget();
  QWidget* bar = frame ? frame->findChild<QWidget*>("AppBar", Qt::FindDirectChildrenOnly) : nullptr;
  auto* h = bar ? qobject_cast<QHBoxLayout*>(bar->layout()) : nullptr;
  // With no such bar, or one laid out differently, the page keeps its own bar. The flag stays
  // false, so the next show looks again.
  if (!h) return;
  refreshPlaced_ = true;
  if (h->count() > 0) {
    QLayoutItem* last = h->itemAt(h->count() - 1);
    // The spacer held the place that the button now takes. takeAt passes ownership of the item to
    // the caller, hence the delete.
    if (last && last->spacerItem()) delete h->takeAt(h->count() - 1);
  }
  refresh_->setParent(bar);
  h->addWidget(refresh_);
  // Needed because setParent hides a widget.
  refresh_->show();
  ownBar_->hide();
  if (auto* nav = kit::Navigator::of(this)) nav->setTitle(this, pageTitle_);
}

// Builds an empty row; onRebuild fills in its text and decides whether it shows. Rows are kept for
// the life of the page and serve different entries over time.
SplitTunnelPage::Row SplitTunnelPage::makeRow() {
  const ThemeData& t = TalTheme::getThemeData();
  Row r;
  r.row = new QWidget(listBox_);
  r.row->setObjectName("SplitTunnelRow");
  auto* h = new QHBoxLayout(r.row);
  h->setContentsMargins(16, 2, 8, 2);
  h->setSpacing(8);
  r.text = new QLabel(r.row);
  r.text->setObjectName("SplitTunnelEntry");
  r.text->setFont(t.bodyText2.font());
  r.text->setStyleSheet("color: " + flat(t.bodyText2.color) + ";");
  r.text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  h->addWidget(r.text, 1);
  r.bin = new QToolButton(r.row);
  r.bin->setObjectName("DeleteButton");
  r.bin->setAutoRaise(true);
  r.bin->setCursor(Qt::PointingHandCursor);
  r.bin->setIcon(binIcon(t.accent()));
  r.bin->setIconSize(QSize(24, 24));
  r.bin->setFixedSize(44, 44);
  r.bin->setToolTip("Delete");
  h->addWidget(r.bin);
  QLabel* text = r.text;
  connect(r.bin, &QToolButton::clicked, this, [this, text] { state_->deleteEntry(text->text()); });
  // Before the stretch at the end of the list.
  listLayout_->insertWidget(listLayout_->count() - 1, r.row);
  return r;
}

// Makes rows until there are enough, then hides the surplus without deleting it. After an answer
// of three entries followed by one of a single entry, three rows exist, and the last two are
// hidden with their old texts still in them.
void SplitTunnelPage::onRebuild() {
  const QStringList& entries = state_->entries;
  while (rows_.size() < static_cast<std::size_t>(entries.size())) rows_.push_back(makeRow());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const bool shown = i < static_cast<std::size_t>(entries.size());
    if (shown && rows_[i].text->text() != entries[static_cast<int>(i)]) rows_[i].text->setText(entries[int(i)]);
    rows_[i].row->setVisible(shown);
  }
  ownTitle_->setText(pageTitle_);
}

QToolButton* SplitTunnelPage::deleteButtonOf(const QString& entry) const {
  // The search stops at the number of entries because hidden rows keep old texts and would
  // otherwise match an entry no longer listed. For duplicates the first row's button is returned.
  const int n = static_cast<int>(state_->entries.size());
  for (int i = 0; i < n && i < static_cast<int>(rows_.size()); ++i)
    if (rows_[std::size_t(i)].text->text() == entry) return rows_[std::size_t(i)].bin;
  return nullptr;
}

QStringList SplitTunnelPage::shownEntries() const {
  QStringList out;
  for (const Row& r : rows_)
    if (!r.row->isHidden()) out << r.text->text();
  return out;
}

}  // namespace ui
