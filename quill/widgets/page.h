// The rebuild model of the screens: a page keeps its state in one record and
// rebuild() brings its existing widgets in line with it (texts, visibility,
// colours, sizes); widgets are made once, never re-created by a rebuild.
#pragma once

#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <utility>

namespace kit {

class Page : public QWidget {
  Q_OBJECT

 public:
  explicit Page(QWidget* parent = nullptr);
  ~Page() override;

  // Runs onRebuild() once and counts it; does nothing once disposed.
  void rebuild();
  // Changes the state record together, then rebuilds once.
  template <class F>
  void setState(F&& change) {
    if (disposed_) return;
    std::forward<F>(change)();
    rebuild();
  }
  int rebuildCount() const { return rebuildCount_; }

  // What the top bar's back arrow hands to the pusher when it closes the page
  // (nothing by default).
  virtual QVariant backResult() const { return {}; }

  // True once dispose() ran: late continuations of the page do nothing.
  bool isDisposed() const { return disposed_; }
  // Runs dispose() once (the navigator calls it when the page leaves).
  void disposeOnce();

  // Wraps a continuation so that it does nothing once the page is disposed
  // or deleted (answers, timers and streams that outlive the page).
  template <class F>
  auto guarded(F fn) {
    return [self = QPointer<Page>(this), fn = std::move(fn)](auto&&... args) {
      if (self && !self->isDisposed()) fn(std::forward<decltype(args)>(args)...);
    };
  }

 protected:
  virtual void onRebuild() = 0;
  // Runs once when the page leaves the navigator or is deleted; a page that
  // overrides it calls disposeOnce() from its own destructor.
  virtual void dispose() {}

 private:
  int rebuildCount_ = 0;
  bool disposed_ = false;
};

}  // namespace kit
