#include "quill/widgets/app_close.h"

#include <unistd.h>

#include <QApplication>
#include <cstdio>

namespace kit {

namespace {
std::function<void(int)>& handler() {
  static std::function<void(int)> h;
  return h;
}
}  // namespace

void setCloseApplicationHandler(std::function<void(int)> h) { handler() = std::move(h); }

void closeApplication(int status) {
  if (auto h = handler()) {
    h(status);
    return;
  }
  QApplication::closeAllWindows();
  QCoreApplication::processEvents();
  std::fflush(nullptr);
  // The window program leaves the end to the UI, and its loop does not carry
  // an exit status: the process ends here with ours.
  ::_exit(status);
}

}  // namespace kit
