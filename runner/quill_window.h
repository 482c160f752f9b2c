// The window that hosts the UI engine and tells the UI when the user closes it.
#pragma once

#include <memory>

#include "quill/engine.h"
#include "quill/method_channel.h"
#include "runner/engine_loop.h"
#include "runner/win32_window.h"

namespace runner {

inline constexpr const char* kHelperChannel = "quill.native/helper";

class QuillWindow : public Win32Window {
 public:
  // `engine_loop` must outlive the window.
  QuillWindow(EngineLoop* engine_loop, quill::EngineProject project);
  ~QuillWindow() override;

  bool HandleMessage(QEvent* event) override;
  // Brings the window to the front (asked by a second start).
  void Raise();

  quill::Engine* engine() const { return viewController ? viewController->engine() : nullptr; }
  const base::Error& start_error() const { return start_error_; }

 protected:
  bool AfterCreate() override;
  void BeforeDestroy() override;

 private:
  EngineLoop* engineLoop;
  quill::EngineProject project;
  std::unique_ptr<quill::ViewController> viewController;
  std::unique_ptr<quill::MethodChannel> helperChannel;
  base::Error start_error_;
};

// Registers the device-identifier, hostlink and URL-opening plug-ins, in that order.
void RegisterAllPlugins(quill::Engine* engine);

}  // namespace runner
