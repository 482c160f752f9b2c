// A fixed top-level window that hosts one child view. The name is kept from
// the Windows program; on this platform the window is a Qt widget and the
// window messages are Qt events.
#pragma once

#include <QEvent>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

namespace runner {

// The message a window gets as it is destroyed (Qt has no event of its own
// for this; Teardown sends it to HandleMessage).
inline constexpr QEvent::Type kDestroyMessage = QEvent::Type(QEvent::User + 2);

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Opens the window with `title` at `origin` with `size`, both in
  // device-independent pixels: the screen's scale factor multiplies them.
  // Not resizable; caption, system menu, minimise and close only.
  bool OpenWindow(const QString& title, const QPoint& origin, const QSize& size);
  // Runs BeforeDestroy and destroys the window.
  void Teardown();
  // Makes `child` fill the client area and gives it the keyboard focus.
  void EmbedChildWindow(QWidget* child);

  QWidget* window() const { return window_; }
  QWidget* child() const { return child_; }

  // One event of the window. Returns true when the event was handled and
  // must not reach the default processing.
  virtual bool HandleMessage(QEvent* event);

 protected:
  virtual bool AfterCreate() { return true; }
  virtual void BeforeDestroy() {}

 private:
  class Frame;
  QPointer<QWidget> window_;
  QPointer<QWidget> child_;
};

}  // namespace runner
