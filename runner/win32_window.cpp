#include "runner/win32_window.h"

#include <QCloseEvent>
#include <QEvent>

namespace runner {

// The top-level widget: hands every event to its Win32Window first.
class Win32Window::Frame : public QWidget {
 public:
  explicit Frame(Win32Window* owner)
      : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                             Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
        owner_(owner) {}
  void Detach() { owner_ = nullptr; }

 protected:
  bool event(QEvent* e) override {
    if (owner_ && owner_->HandleMessage(e)) return true;
    return QWidget::event(e);
  }

 private:
  Win32Window* owner_;
};

Win32Window::Win32Window() = default;

Win32Window::~Win32Window() {
  if (window_) static_cast<Frame*>(window_.data())->Detach();
  delete window_.data();
}

bool Win32Window::OpenWindow(const QString& title, const QPoint& origin, const QSize& size) {
  Teardown();
  auto* frame = new Frame(this);
  frame->setWindowTitle(title);
  frame->setFixedSize(size);
  frame->move(origin);
  window_ = frame;
  frame->show();
  return AfterCreate();
}

void Win32Window::Teardown() {
  BeforeDestroy();
  if (window_) {
    QEvent destroy(kDestroyMessage);
    HandleMessage(&destroy);
    static_cast<Frame*>(window_.data())->Detach();
    delete window_.data();
  }
  window_ = nullptr;
  child_ = nullptr;
}

void Win32Window::EmbedChildWindow(QWidget* child) {
  child_ = child;
  if (!window_ || !child) return;
  child->setParent(window_);
  child->setGeometry(window_->rect());
  child->show();
  child->setFocus();
}

bool Win32Window::HandleMessage(QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
      if (child_ && window_) child_->setGeometry(window_->rect());
      return false;
    case QEvent::Close:
      // The window stays; what closing means is the UI's decision.
      event->ignore();
      return true;
    case QEvent::WindowActivate:
      // The child view takes the focus, as WM_SETFOCUS passes it on, unless a
      // control inside it holds the focus already (the view's own focus, set
      // while the window was inactive: a dialog's button); that one keeps it.
      if (child_ && window_) {
        QWidget* f = window_->focusWidget();
        if (!f || (f != child_ && !child_->isAncestorOf(f))) child_->setFocus();
      }
      return false;
    default: return false;
  }
}

}  // namespace runner
