#include "platform/paths.h"

#include <cstdlib>

namespace platform {

std::string DataDir() {
  const char* v = std::getenv("TALVO_DATA");
  return v ? v : kDefaultDataDir;
}

std::string AppDir() {
  const char* v = std::getenv("TALVO_APP");
  return v ? v : kDefaultAppDir;
}

}  // namespace platform
