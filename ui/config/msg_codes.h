// The UI's table from the result codes of the service's events to the texts
// shown to the user.
#pragma once

#include <QString>
#include <map>
#include <optional>

#include "common/base/error.h"
#include "ui/vo/msg_code.h"

namespace ui {

class MsgCodes {
 public:
  // Fills the table from the built-in list.
  static base::Status init();
  // Empties the table and fills it from the built-in list, in order; a later
  // row of the same code replaces an earlier one.
  static base::Status processJson();
  // The text of the code, or none when the table has no row for it.
  static std::optional<QString> getMsg(int code);
  static size_t size() { return msgMap.size(); }

  // The built-in list: objects {"code","status","msg"}.
  static const char* const kBuiltIn;

 private:
  static std::map<int, MsgCode> msgMap;
};

}  // namespace ui
