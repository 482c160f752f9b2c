#include "quill/widgets/navigator.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace kit {

// The dimmed layer under a dialog; it takes every pointer event meant for
// what lies beneath and keeps the keyboard focus among the dialog's controls.
class DialogBarrier : public QWidget {
 public:
  DialogBarrier(QWidget* parent, QWidget* content, bool dismissible)
      : QWidget(parent), content_(content), dismissible_(dismissible) {
    setObjectName("DialogBarrier");
    setFocusPolicy(Qt::StrongFocus);
    content_->setParent(this);
    content_->show();
  }
  std::weak_ptr<DialogHandle> handle;

  void place() {
    setGeometry(parentWidget()->rect());
    QSize limit = size() - QSize(2 * 40, 2 * 24);
    QSize s = content_->sizeHint().expandedTo(content_->minimumSizeHint()).boundedTo(limit);
    if (content_->hasHeightForWidth()) s.setHeight(std::min(limit.height(), content_->heightForWidth(s.width())));
    // A content's own minimum wins over the margins, its maximum over its size hint (a fixed size stays as it
    // is), and it is centred at the size it takes.
    s = s.expandedTo(content_->minimumSize()).boundedTo(content_->maximumSize());
    content_->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 0x8A));
  }
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();
    if (!content_->geometry().contains(e->position().toPoint())) dismiss();
  }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  void wheelEvent(QWheelEvent* e) override { e->accept(); }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) {
      dismiss();
      e->accept();
      return;
    }
    QWidget::keyPressEvent(e);
  }
  // Tab and Backtab cycle among the dialog's own controls.
  bool focusNextPrevChild(bool next) override {
    QList<QWidget*> chain;
    for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
      if (w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && isAncestorOf(w))
        chain.append(w);
    }
    if (chain.isEmpty()) return true;
    int i = chain.indexOf(QApplication::focusWidget());
    int n = static_cast<int>(chain.size());
    int j = i < 0 ? (next ? 0 : n - 1) : (i + (next ? 1 : n - 1)) % n;
    chain[j]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }

 private:
  void dismiss() {
    if (!dismissible_) return;
    if (auto h = handle.lock()) h->close();
  }
  QWidget* content_;
  bool dismissible_;
};

namespace {

QIcon backArrowIcon(const QColor& color) {
  QPixmap pm(48, 48);  // drawn at twice the logical size
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 4, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.drawLine(QPointF(10, 24), QPointF(40, 24));
    QPainterPath head;
    head.moveTo(24, 10);
    head.lineTo(10, 24);
    head.lineTo(24, 38);
    p.drawPath(head);
  }
  pm.setDevicePixelRatio(2);
  return QIcon(pm);
}

}  // namespace

void DialogHandle::close(QVariant result) {
  if (!open_) return;
  if (nav_) {
    nav_->closeDialog(this, std::move(result));
  } else {
    open_ = false;
  }
}

void DialogHandle::onClosed(std::function<void(QVariant)> fn) {
  if (fn) closed_.push_back(std::move(fn));
}

Navigator::Navigator(QWidget* parent) : QWidget(parent) {
  setObjectName("Navigator");
  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  look_.titleFont = QFont("DejaVu Sans");
  look_.titleFont.setPixelSize(20);
  look_.titleFont.setWeight(QFont::Medium);
}

Navigator::~Navigator() {
  for (auto& h : dialogs_) {
    h->open_ = false;
    h->nav_ = nullptr;
  }
  for (auto& e : entries_) e.page->disposeOnce();
}

Navigator* Navigator::of(const QWidget* w) {
  for (const QWidget* p = w; p; p = p->parentWidget()) {
    if (auto* n = qobject_cast<Navigator*>(const_cast<QWidget*>(p))) return n;
  }
  return nullptr;
}

Navigator* Navigator::install(QWidget* view) {
  auto* nav = new Navigator(view);
  auto* layout = view->layout();
  if (!layout) {
    layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  layout->addWidget(nav);
  nav->show();
  return nav;
}

void Navigator::setAppBarLook(const AppBarLook& look) { look_ = look; }

QWidget* Navigator::makeFrame(Page* page, const QString& title) {
  auto* frame = new QWidget(this);
  frame->setObjectName("PageFrame");
  auto* v = new QVBoxLayout(frame);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);

  auto* bar = new QWidget(frame);
  bar->setObjectName("AppBar");
  bar->setFixedHeight(look_.height);
  bar->setAutoFillBackground(true);
  QPalette pal = bar->palette();
  pal.setColor(QPalette::Window, look_.background);
  pal.setColor(QPalette::WindowText, look_.titleColor);
  bar->setPalette(pal);

  auto* back = new QToolButton(bar);
  back->setObjectName("BackButton");
  back->setAutoRaise(true);
  back->setIcon(backArrowIcon(look_.iconColor));
  back->setIconSize(QSize(24, 24));
  back->setFixedSize(look_.height, look_.height);
  back->setToolTip("Back");
  connect(back, &QToolButton::clicked, this, [this, page] {
    if (top() == page) pop(page->backResult());
  });

  auto* label = new QLabel(title, bar);
  label->setObjectName("AppBarTitle");
  label->setFont(look_.titleFont);
  label->setAlignment(Qt::AlignCenter);

  // The title is centred on the bar: a spacer as wide as the arrow balances it.
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  h->addWidget(back);
  h->addWidget(label, 1);
  h->addSpacing(look_.height);

  v->addWidget(bar);
  page->setParent(frame);
  v->addWidget(page, 1);
  page->show();
  return frame;
}

void Navigator::removeEntry(Entry& e) {
  stack_->removeWidget(e.frame);
  e.frame->hide();
  e.page->disposeOnce();
  e.frame->deleteLater();
}

void Navigator::setRoot(Page* page) {
  while (!dialogs_.empty()) dialogs_.back()->close();
  auto old = std::move(entries_);
  entries_.clear();
  entries_.push_back({page, page, {}});
  page->setParent(this);
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  page->show();
  for (auto& e : old) removeEntry(e);
}

void Navigator::pushReplacement(Page* page) {
  if (entries_.empty()) {
    setRoot(page);
    return;
  }
  Entry old = std::move(entries_.back());
  entries_.back() = {page, page, {}};
  page->setParent(this);
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  page->show();
  removeEntry(old);
  if (old.onResult) old.onResult(QVariant());
}

void Navigator::push(Page* page, const QString& title, std::function<void(QVariant)> onResult) {
  QWidget* frame = makeFrame(page, title);
  entries_.push_back({page, frame, std::move(onResult)});
  stack_->addWidget(frame);
  stack_->setCurrentWidget(frame);
  frame->show();
}

void Navigator::pushFull(Page* page, std::function<void(QVariant)> onResult) {
  page->setParent(this);
  entries_.push_back({page, page, std::move(onResult)});
  stack_->addWidget(page);
  stack_->setCurrentWidget(page);
  page->show();
}

void Navigator::pop(QVariant result) {
  if (entries_.size() < 2) return;
  Entry e = std::move(entries_.back());
  entries_.pop_back();
  stack_->setCurrentWidget(entries_.back().frame);
  removeEntry(e);
  if (e.onResult) e.onResult(std::move(result));
}

void Navigator::setTitle(Page* page, const QString& title) {
  for (auto& e : entries_) {
    if (e.page != page || e.frame == page) continue;
    if (auto* label = e.frame->findChild<QLabel*>("AppBarTitle")) label->setText(title);
  }
}

Page* Navigator::top() const { return entries_.empty() ? nullptr : entries_.back().page; }

std::shared_ptr<DialogHandle> Navigator::showDialog(QWidget* content, bool dismissible) {
  auto h = std::make_shared<DialogHandle>();
  auto* barrier = new DialogBarrier(this, content, dismissible);
  barrier->handle = h;
  h->nav_ = this;
  h->barrier_ = barrier;
  h->content_ = content;
  dialogs_.push_back(h);
  barrier->place();
  barrier->show();
  barrier->raise();
  // The focus goes to the dialog's first control (or the barrier itself).
  QWidget* first = nullptr;
  for (QWidget* w = barrier->nextInFocusChain(); w && w != barrier; w = w->nextInFocusChain()) {
    if (barrier->isAncestorOf(w) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
      first = w;
      break;
    }
  }
  (first ? first : static_cast<QWidget*>(barrier))->setFocus(Qt::OtherFocusReason);
  return h;
}

void Navigator::closeDialog(DialogHandle* h, QVariant result) {
  h->open_ = false;
  std::shared_ptr<DialogHandle> keep;
  for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it) {
    if (it->get() == h) {
      keep = *it;
      dialogs_.erase(it);
      break;
    }
  }
  if (h->barrier_) {
    h->barrier_->hide();
    h->barrier_->deleteLater();
    h->barrier_ = nullptr;
  }
  // The focus returns to the dialog beneath, if any.
  if (!dialogs_.empty() && dialogs_.back()->barrier_) dialogs_.back()->barrier_->setFocus();
  auto callbacks = std::move(h->closed_);
  h->closed_.clear();
  for (auto& fn : callbacks) fn(result);
}

void Navigator::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  for (auto& h : dialogs_) {
    if (h->barrier_) h->barrier_->place();
  }
}

}  // namespace kit
