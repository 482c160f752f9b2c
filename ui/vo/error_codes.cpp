#include "ui/vo/error_codes.h"

namespace ui {

AuthErrorCode AuthErrorCode::fromEntry(const uiwire::AuthErrorEntry& entry) {
  AuthErrorCode c;
  c.error_msg = QString::fromStdString(entry.errorMsg);
  for (const auto& [lang, text] : entry.guiMsg) c.gui_msg.insert(QString::fromStdString(lang), QString::fromStdString(text));
  return c;
}

base::Result<AuthErrorCode> AuthErrorCode::fromJson(const base::Json& json) {
  auto e = uiwire::ReadAuthErrorEntry(json);
  if (!e) return base::Fail(e.error());
  return fromEntry(*e);
}

}  // namespace ui
