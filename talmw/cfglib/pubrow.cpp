/*
 * Maps text to a log level by lowercasing a copy before the logger's parser sees it.
 */
#include "talmw/cfglib/pubrow.h"

#include <cctype>
#include <string>

namespace cfglib {

std::optional<uint32_t> LogLevelOf(std::string_view text) {
  std::string name(text);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return logger::ParseLevel(name);
}

}  // namespace cfglib
