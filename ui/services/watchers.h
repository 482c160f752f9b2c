// The start-up's other singletons: the internet reachability watcher, the
// ping watcher, the global configuration with its update check, and the copy
// of the built-in certificates. Their inner working belongs to later screens;
// here they are the steps the start runs, each recording that it ran.
#pragma once

#include <QString>
#include <QWidget>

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

namespace config_service {
// The update check of the global configuration is done (process-wide, false at start).
inline bool isUpdateCheckDone = false;
// Starts the first fetch of the global configuration with its update check.
// Until the configuration service lands, the check counts as done at once.
void init(QWidget* context);
}  // namespace config_service

class Cert {
 public:
  // On this build (the Windows behaviour) it completes at once and writes nothing.
  static void copyCertToDir() {}
};

}  // namespace ui
