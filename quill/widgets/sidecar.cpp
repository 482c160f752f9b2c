/*
 * Turns a window's widget tree into JSON and, when an environment variable names a file, keeps
 * that file up to date as the window paints. The watcher and the first-paint stamp are children of
 * the window they observe, and filter the whole application's events because paints also reach its
 * child widgets. A paint only queues work; the writing happens later from the event loop. The JSON
 * is built anew from the live widgets on each call.
 */
#include "quill/widgets/sidecar.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSaveFile>
#include <QTextEdit>
#include <chrono>

#include "common/base/clock.h"

namespace kit {

namespace {

QString visibleText(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* t = qobject_cast<QTextEdit*>(w)) return t->toPlainText();
  // Other widget classes can expose a "text" property; without one the variant is invalid and the
  // result is empty.
  QVariant v = w->property("text");
  return v.canConvert<QString>() ? v.toString() : QString();
}

// Recurses parent first. A widget without a usable name adds no element, but its children are
// still visited. Positions are relative to `top`, not to the parent: a label at (5,7) in a panel
// at (10,20) is recorded at (15,27).
void collect(QWidget* top, QWidget* w, QJsonArray& out) {
  const QString name = w->objectName();
  if (!name.isEmpty() && !name.startsWith("qt_")) {
    QRect g(w->mapTo(top, QPoint(0, 0)), w->size());
    QJsonObject e;
    e["objectName"] = name;
    e["class"] = QString::fromLatin1(w->metaObject()->className());
    e["x"] = g.x();
    e["y"] = g.y();
    e["width"] = g.width();
    e["height"] = g.height();
    e["text"] = visibleText(w);
    // isVisibleTo(top) ignores whether `top` itself is on screen, so that is tested as well; in a
    // hidden window every element gets false.
    e["shown"] = w == top ? w->isVisible() : w->isVisibleTo(top) && top->isVisible();
    if (w->hasFocus()) e["focused"] = true;  // the keyboard's target, in an active window
    out.append(e);
  }
  for (QObject* c : w->children()) {
    // Child widgets that are windows of their own, such as dialogs, are left out with everything
    // beneath them.
    if (c->isWidgetType() && !static_cast<QWidget*>(c)->isWindow()) collect(top, static_cast<QWidget*>(c), out);
  }
}

// Writes the sidecar after each paint of the watched window, once the
// queued work of that paint has run, and only when it changed.
class SidecarWatcher : public QObject {
 public:
  SidecarWatcher(QWidget* top, QString path) : QObject(top), top_(top), path_(std::move(path)) {
    QCoreApplication::instance()->installEventFilter(this);
    // Queues a first write without waiting for a paint.
    schedule();
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint && o->isWidgetType() && top_ &&
        (o == top_ || top_->isAncestorOf(static_cast<QWidget*>(o)))) {
      schedule();
    }
    return false;
  }

 private:
  void schedule() {
    // However many widgets paint before the queued call runs, one write follows.
    if (pending_) return;
    pending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Cleared before the early returns below, otherwise an unchanged sidecar would block all
          // later writes.
          pending_ = false;
          if (!top_) return;
          QByteArray json = sidecarJson(top_);
          if (json == last_) return;
          // Remembered only after a successful write, so a failed one is tried again after the
          // next paint even if nothing changed.
          if (writeSidecar(top_, path_)) last_ = json;
        },
        Qt::QueuedConnection);
  }
  QPointer<QWidget> top_;
  QString path_;
  QByteArray last_;
  bool pending_ = false;
};

// Stamps the end of the first paint of the watched window: the paint's queued
// follow-up runs once the whole frame (the window and its children) is drawn.
class FirstPaintStamp : public QObject {
 public:
  FirstPaintStamp(QWidget* top, QString path) : QObject(top), top_(top), path_(std::move(path)) {
    QCoreApplication::instance()->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (!seen_ && e->type() == QEvent::Paint && o->isWidgetType() &&
        (o == top_ || top_->isAncestorOf(static_cast<QWidget*>(o)))) {
      seen_ = true;
      // One paint is enough; seen_ also covers further paints that arrive before write() runs.
      QCoreApplication::instance()->removeEventFilter(this);
      QMetaObject::invokeMethod(this, [this] { write(); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  void write() {
    // The time is read here, in the queued call, so it includes the drawing that followed the
    // first paint event.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        base::GetClock().Now().time_since_epoch())
                        .count();
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(QByteArray::number(static_cast<qlonglong>(ns)) + "\n");
    f.commit();
  }
  QWidget* top_;
  QString path_;
  bool seen_ = false;
};

}  // namespace

QByteArray sidecarJson(QWidget* top) {
  QJsonArray elements;
  collect(top, top, elements);
  QJsonObject doc;
  doc["window"] = top->objectName();
  doc["width"] = top->width();
  doc["height"] = top->height();
  // Where the window lies on the screen, and device pixels per unit, for a
  // driver that clicks the elements.
  QPoint origin = top->mapToGlobal(QPoint(0, 0));
  doc["screenX"] = origin.x();
  doc["screenY"] = origin.y();
  doc["devicePixelRatio"] = top->devicePixelRatioF();
  doc["elements"] = elements;
  return QJsonDocument(doc).toJson(QJsonDocument::Indented);
}

// Returns false when the file can't be opened or committed; a file already at `path` then keeps
// its old content.
bool writeSidecar(QWidget* top, const QString& path) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write(sidecarJson(top));
  return f.commit();
}

void installSidecarFromEnv(QWidget* top) {
  const QString path = qEnvironmentVariable("CORVANTA_UI_SIDECAR");
  if (path.isEmpty() || !top) return;
  // The window owns the watcher through the QObject parent, so nobody else deletes it.
  new SidecarWatcher(top, path);
}

void installFirstPaintStampFromEnv(QWidget* top) {
  const QString path = qEnvironmentVariable("CORVANTA_UI_FIRST_PAINT");
  if (path.isEmpty() || !top) return;
  new FirstPaintStamp(top, path);
}

}  // namespace kit
