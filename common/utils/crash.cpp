#include "common/utils/crash.h"

#include "common/base/pooled.h"
#include "common/utils/short_task.h"

#include <string>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"

namespace utils {

namespace {
void ReplaceTabs(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  s.swap(out);
}
}  // namespace

void LogCrashDump(const base::Fault& f) {
  logger::Error(">>>>> START CrashDump: ");
  std::string text;
  for (const auto& frame : f.stack) {
    text += frame;
    text += '\n';
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    std::string piece = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    ReplaceTabs(piece);
    logger::Error(piece);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  logger::Error("<<<<< END CrashDump: ");
}

void LogCrash(const base::Fault& f, bool mustRecover) {
  logger::Errorf("HandleCrash: {}", f.message);
  LogCrashDump(f);
  logger::Errorf("mustRecover: {}", base::GoBool(mustRecover));
}

base::Guard HandleCrash(bool mustRecover) {
  return [mustRecover](const base::Fault& f) { LogCrash(f, mustRecover); };
}

void Guarded(bool mustRecover, const std::function<void()>& body) { base::RunGuarded(body, HandleCrash(mustRecover)); }

void GoGuarded(std::function<void()> body, bool mustRecover) { base::Go(std::move(body), HandleCrash(mustRecover)); }

void GoShort(std::function<void()> body, bool mustRecover) {
  base::GoPooled(std::move(body), HandleCrash(mustRecover));
}

void InstallCrashGuard() {
  base::SetDefaultGuard(HandleCrash(true));
  base::InstallFatalSignalHandlers([](const char* line) { logger::Log(logger::FatalLevel, line); });
}

}  // namespace utils
