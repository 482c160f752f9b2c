// Process-wide feature switches, set once per platform at start. This build
// takes the Windows column on every operating system.
#pragma once

namespace ui {

class Feature {
 public:
  static void init();

  static bool RECONNECT_FROM_QUILL;
  static bool RESET_SERVICE;
  static bool HARD_RESET;
  static bool UEAPP_CLEANUP;
  static bool SPLIT_TUNNEL;
  static bool CONSENT_SCREEN;
  static bool MUSIC;
  static bool ALWAYS_CONNECT;
  static bool TPM;
  static bool AUTO_UPLOAD_LOG;
  static bool RESTRICT_LOG_LEVELS;
  static bool AUTO_CONNECT_ON_STARTUP;
  static bool WAZUH_INSTALLATION;
};

}  // namespace ui
