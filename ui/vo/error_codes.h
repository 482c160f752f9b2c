// One error text of the subscriber API, as the global configuration's
// "msg_codes" carries it under "auth_error_codes".
#pragma once

#include <QMap>
#include <QString>

#include "common/base/error.h"
#include "common/base/json.h"
#include "ui/wire/auth_wire.h"

namespace ui {

class AuthErrorCode {
 public:
  QString error_msg;               // "error_msg": the technical text, for the log
  QMap<QString, QString> gui_msg;  // "gui_msg": language code to user text ("en" is shown)

  // Reads "error_msg" (must be text), "gui_msg" and "cli_msg" (not kept).
  static base::Result<AuthErrorCode> fromJson(const base::Json& json);
  static AuthErrorCode fromEntry(const uiwire::AuthErrorEntry& entry);
};

}  // namespace ui
