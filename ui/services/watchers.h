// The start-up's other singletons: the internet reachability watcher and the
// ping watcher. Their inner working belongs to later screens; here they are
// the steps the start runs, each recording that it ran. The global
// configuration (ui/config/config_service.h) and the certificate copy
// (ui/utils/cert.h) come with this header for the start-up screen.
#pragma once

#include <QString>
#include <QWidget>

#include "ui/config/config_service.h"
#include "ui/utils/cert.h"

namespace ui {

class Reachability {
 public:
  static Reachability& getInstance();
  void init();
  bool initialised() const { return initialised_; }

 private:
  bool initialised_ = false;
};

class PingUtil {
 public:
  static PingUtil& getInstance();
  // Pings only where the feature RECONNECT_FROM_QUILL is on (off on this build).
  void init();
  bool initialised() const { return initialised_; }

 private:
  bool initialised_ = false;
};

}  // namespace ui
