// talclient: the desktop window program that hosts the UI.
#include <QApplication>
#include <iostream>

#include "quill/engine.h"
#include "runner/engine_loop.h"
#include "runner/quill_window.h"
#include "runner/single_instance.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The window never closes by itself; the UI ends the process.
  app.setQuitOnLastWindowClosed(false);

  runner::SingleInstance instance;
  bool first = instance.TryAcquire();
  std::cout << "hMutex :" << instance.HolderValue() << std::endl;
  if (!first) {
    instance.AskFirstToRaise();
    return 0;
  }

  runner::EngineLoop engine_loop;
  auto project = quill::EngineProject::ForProgramDir(QCoreApplication::applicationDirPath().toStdString());
  runner::QuillWindow window(&engine_loop, project);
  if (!window.OpenWindow("Corvanta", QPoint(10, 10), QSize(420, 640))) {
    std::cerr << "talclient: the UI engine could not be started: " << window.start_error().Text() << std::endl;
    return 1;
  }
  instance.Listen([&window] { window.Raise(); });
  engine_loop.RunUntilQuit();
  return 0;
}
