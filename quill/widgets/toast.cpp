/*
 * Puts a toast or a snack bar on a page as a child widget and takes it away when its time ends. A
 * show call first closes the notice of the same kind found among the page's children, then
 * creates, shows and raises the new one and gives it a one-shot UiTimer. The object name serves as
 * the registry: findNotice looks notices up by it and closeNotice clears it, so no list is kept.
 * Notices watch the page's resize events and place themselves anew.
 */
#include "quill/widgets/toast.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>

#include "quill/widgets/text_fit.h"
#include "quill/widgets/ui_timer.h"

namespace kit {

namespace {

constexpr int kToastMargin = 24;        // from the page's sides
constexpr int kToastBottom = 50;        // from the page's bottom
constexpr int kToastPadH = 24, kToastPadV = 12;
constexpr int kToastFontSize = 16, kToastMinFontSize = 10;
const QColor kSnackBarColor(0xFF323232);
const QColor kSnackActionColor(0xFF68B8BF);

QFont baseFont(int px) {
  QFont f("DejaVu Sans");
  f.setPixelSize(px);
  return f;
}

// Keeps a notice placed on its page when the page changes size.
class Notice : public QWidget {
 public:
  explicit Notice(QWidget* page) : QWidget(page) {
    page->installEventFilter(this);
    setAttribute(Qt::WA_DeleteOnClose);
  }
  virtual void place() = 0;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == parent() && e->type() == QEvent::Resize) place();
    // Not consumed, so the page still handles its own resize.
    return false;
  }
};

class Toast : public Notice {
 public:
  Toast(QWidget* page, const QString& text, const ToastLook& look) : Notice(page), text_(text), look_(look) {
    setObjectName("Toast");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    label_ = new QLabel(this);
    label_->setObjectName("ToastText");
    label_->setAlignment(Qt::AlignCenter);
    // The line breaks come from fitText; wrapping again here could add lines it did not count.
    label_->setWordWrap(false);
    label_->setStyleSheet("color: white; background: transparent;");
    // The label must exist by now, since place() writes to it; inside this constructor the call
    // reaches Toast's own place().
    place();
  }
  void place() override {
    QWidget* page = parentWidget();
    int maxText = std::max(1, page->width() - 2 * kToastMargin - 2 * kToastPadH);
    // On a page 420 wide the text may take 420 - 48 - 48 = 324; the menu look's 350 lowers that to
    // 302, and the padding added below brings the box back to 350.
    if (look_.width > 0) maxText = std::min(maxText, look_.width - 2 * kToastPadH);
    FittedText fit = fitText(text_, baseFont(kToastFontSize), maxText, look_.maxLines, kToastMinFontSize);
    label_->setFont(fit.font);
    label_->setText(fit.text);
    QSize t = label_->sizeHint();
    t.setWidth(look_.width > 0 ? maxText : std::min(t.width(), maxText));
    QSize box = t + QSize(2 * kToastPadH, 2 * kToastPadV);
    setGeometry((page->width() - box.width()) / 2, page->height() - kToastBottom - box.height(), box.width(),
                box.height());
    label_->setGeometry(kToastPadH, kToastPadV, t.width(), t.height());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Capped at half the height, where the ends become half circles.
    qreal r = std::min<qreal>(look_.radius, height() / 2.0);
    path.addRoundedRect(QRectF(rect()), r, r);
    p.fillPath(path, look_.box);
  }

 private:
  QString text_;
  ToastLook look_;
  QLabel* label_;
};

class SnackBar : public Notice {
 public:
  SnackBar(QWidget* page, const QString& text) : Notice(page) {
    setObjectName("SnackBar");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kSnackBarColor);
    setPalette(pal);
    auto* label = new QLabel(text, this);
    label->setObjectName("SnackBarText");
    label->setWordWrap(true);
    label->setFont(baseFont(14));
    label->setStyleSheet("color: white;");
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("SnackBarAction");
    ok->setFlat(true);
    ok->setFont(baseFont(14));
    ok->setStyleSheet(QString("QPushButton { color: %1; border: none; padding: 6px 8px; }").arg(kSnackActionColor.name()));
    // Closing also deletes the bar (WA_DeleteOnClose), and its pending timer goes with it as a
    // child.
    connect(ok, &QPushButton::clicked, this, [this] { close(); });
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(16, 6, 8, 6);
    h->addWidget(label, 1);
    h->addWidget(ok);
    place();
  }
  void place() override {
    QWidget* page = parentWidget();
    int hgt = std::max(48, heightForWidth(page->width()));
    if (hgt <= 0) hgt = std::max(48, sizeHint().height());
    setGeometry(0, page->height() - hgt, page->width(), hgt);
  }
};

template <class T>
T* findNotice(QWidget* page, const char* name) {
  for (QObject* c : page->children()) {
    // isHidden() rather than isVisible(): a notice on a page that is not shown yet is still found,
    // while a closed one is not.
    if (c->objectName() == name && c->isWidgetType() && !static_cast<QWidget*>(c)->isHidden())
      return static_cast<T*>(c);
  }
  return nullptr;
}

// Hiding and renaming take effect at once, so a replacement can be made right away under the same
// name. The deletion waits for the event loop, which lets a timer callback that called this finish
// while its widget and timer still exist.
void closeNotice(QWidget* w) {
  if (!w) return;
  w->hide();
  w->setObjectName(QString());  // no longer found as the page's notice
  w->deleteLater();
}

}  // namespace

void showToast(QWidget* page, const QString& text) { showToast(page, text, kToastDuration); }

void showToast(QWidget* page, const QString& text, base::Duration d, const ToastLook& look) {
  if (!page) return;
  closeNotice(findNotice<QWidget>(page, "Toast"));
  auto* t = new Toast(page, text, look);
  t->show();
  t->raise();
  // The toast owns the timer, so a replaced toast takes its timer along and t still exists
  // whenever the callback runs.
  UiTimer::once(t, d, [t] { closeNotice(t); });
}

void showSnackBarWithKey(QWidget* page, const QString& text) {
  if (!page) return;
  closeNotice(findNotice<QWidget>(page, "SnackBar"));
  auto* s = new SnackBar(page, text);
  s->show();
  s->raise();
  UiTimer::once(s, kSnackBarDuration, [s] { closeNotice(s); });
}

QWidget* currentToast(QWidget* page) { return page ? findNotice<QWidget>(page, "Toast") : nullptr; }
QWidget* currentSnackBar(QWidget* page) { return page ? findNotice<QWidget>(page, "SnackBar") : nullptr; }

}  // namespace kit
