#include "nwu-vici/app/crash.h"

#include <string>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"

namespace vici {

base::Guard HandleCrash(bool mustRecover) {
  return [mustRecover](const base::Fault& f) {
    logger::Errorf("mustRecover: {}", base::GoBool(mustRecover));
    logger::Errorf("HandleCrash: {}", f.message);
    if (mustRecover) {
      logger::Error("recovered from crash");
      return;
    }
    logger::Error(">>>>> START CrashDump: ");
    // One record a line of the stack text, tabs as four blanks; the text ends
    // with a line break, so its last record is empty.
    std::string text;
    for (const auto& frame : f.stack) {
      text += frame;
      text += '\n';
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = text.find('\n', start);
      std::string piece = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      std::string line;
      for (char c : piece) {
        if (c == '\t') {
          line += "    ";
        } else {
          line += c;
        }
      }
      logger::Error(line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    logger::Error("<<<<< END CrashDump: ");
  };
}

}  // namespace vici
