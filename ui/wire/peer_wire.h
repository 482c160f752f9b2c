// Readers of the answers of the tray application and of the controller
// module: JSON objects to plain records, no Qt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/json.h"

namespace uiwire {

// An answer of the tray application.
struct TrayAnswer {
  std::string operation;                 // "queryResponse", "startResponse", "checkForWazuhResponse", ...
  std::optional<std::string> status;     // "status" when it is text
  std::optional<std::string> exception;  // "exception" when present (its text, or its JSON form)
  base::Json object = base::Json::object();
};
// Fails when the text is no JSON object.
base::Result<TrayAnswer> ReadTrayAnswer(std::string_view text);

// An answer of the controller module.
struct ControllerAnswer {
  std::string type;                    // "response", "event", ...
  std::optional<std::string> rid;      // the request id it answers
  std::optional<std::string> status;   // "progress", "success", "failed", ...
  std::optional<double> percent;       // "data" {"percent"} of a progress answer
  base::Json object = base::Json::object();
};
// Fails when the text is no JSON object or has no text "type".
base::Result<ControllerAnswer> ReadControllerAnswer(std::string_view text);

}  // namespace uiwire
