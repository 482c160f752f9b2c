#include "ui/config/feature.h"

namespace ui {

bool Feature::RECONNECT_FROM_QUILL = false;
bool Feature::RESET_SERVICE = false;
bool Feature::HARD_RESET = false;
bool Feature::UEAPP_CLEANUP = false;
bool Feature::SPLIT_TUNNEL = false;
bool Feature::CONSENT_SCREEN = false;
bool Feature::MUSIC = false;
bool Feature::ALWAYS_CONNECT = false;
bool Feature::TPM = false;
bool Feature::AUTO_UPLOAD_LOG = false;
bool Feature::RESTRICT_LOG_LEVELS = false;
bool Feature::AUTO_CONNECT_ON_STARTUP = false;
bool Feature::WAZUH_INSTALLATION = false;

void Feature::init() {
  // The Windows column.
  RECONNECT_FROM_QUILL = false;
  RESET_SERVICE = true;
  HARD_RESET = false;
  UEAPP_CLEANUP = false;
  SPLIT_TUNNEL = true;
  CONSENT_SCREEN = false;
  MUSIC = false;
  ALWAYS_CONNECT = true;
  TPM = true;
  AUTO_UPLOAD_LOG = false;
  RESTRICT_LOG_LEVELS = true;
  AUTO_CONNECT_ON_STARTUP = true;
  WAZUH_INSTALLATION = false;
}

}  // namespace ui
