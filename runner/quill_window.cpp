#include "runner/quill_window.h"

#include <QEvent>
#include <iostream>

#include "hostlink/include/hostlink_plugin.h"
#include "quill/plugins/plugins.h"

namespace runner {

void RegisterAllPlugins(quill::Engine* engine) {
  DeviceIdPluginRegisterWithRegistrar(engine->GetRegistrarForPlugin("DeviceIdPlugin")->handle());
  HostlinkPluginRegisterWithRegistrar(engine->GetRegistrarForPlugin("HostlinkPlugin")->handle());
  UrlLauncherPluginRegisterWithRegistrar(engine->GetRegistrarForPlugin("UrlLauncherPlugin")->handle());
}

QuillWindow::QuillWindow(EngineLoop* engine_loop, quill::EngineProject p)
    : engineLoop(engine_loop), project(std::move(p)) {}

QuillWindow::~QuillWindow() {
  helperChannel.reset();
  viewController.reset();
  Teardown();
}

bool QuillWindow::AfterCreate() {
  if (!Win32Window::AfterCreate()) return false;
  QSize client = window()->size();
  viewController = std::make_unique<quill::ViewController>(client.width(), client.height(), project);
  if (!viewController->engine() || !viewController->view()) {
    start_error_ = viewController->error();
    return false;
  }
  helperChannel = std::make_unique<quill::MethodChannel>(viewController->engine()->messenger(), kHelperChannel,
                                                         &quill::StandardMethodCodec::GetInstance());
  RegisterAllPlugins(viewController->engine());
  engineLoop->AddEngine(viewController->engine());
  EmbedChildWindow(viewController->view());
  return true;
}

void QuillWindow::BeforeDestroy() {
  if (viewController) {
    engineLoop->RemoveEngine(viewController->engine());
    viewController.reset();
  }
}

bool QuillWindow::HandleMessage(QEvent* event) {
  // A plain number: the destroy message is an application event type that
  // QEvent::Type does not list.
  switch (static_cast<int>(event->type())) {
    case QEvent::Close:
      std::cout << "WM_CLOSE Called:" << 16 << std::endl;
      // Sent without awaiting the UI's answer. The channel is gone only while
      // the window is being torn down.
      if (helperChannel) helperChannel->InvokeMethod("WindowClosed");
      std::cout << "WindowClosed" << std::endl;
      break;
    case static_cast<int>(kDestroyMessage):
      std::cout << "WM_DESTROY Called:" << 2 << std::endl;
      // The engine has already gone with the view controller (BeforeDestroy
      // runs first), so there is no UI left to tell.
      if (helperChannel && engine()) helperChannel->InvokeMethod("WindowClosed");
      break;
    case QEvent::ApplicationFontChange:
      if (engine()) engine()->ReloadSystemFonts();
      break;
    default: break;
  }
  return Win32Window::HandleMessage(event);
}

void QuillWindow::Raise() {
  QWidget* w = window();
  if (!w) return;
  w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  w->show();
  w->raise();
  w->activateWindow();
}

}  // namespace runner
