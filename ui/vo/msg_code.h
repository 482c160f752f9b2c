// One row of the UI's table of event codes.
#pragma once

#include <QString>

namespace ui {

struct MsgCode {
  int code = 0;
  QString msg;
};

}  // namespace ui
