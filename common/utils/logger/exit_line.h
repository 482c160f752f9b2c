// A trace line written when the scope it stands in ends, on every return:
//
//   logger::Trace("Entering Client:Send");
//   logger::ExitLine exit("Exiting Client:Send");
#pragma once

#include "common/utils/logger/log.h"

namespace logger {

class ExitLine {
 public:
  explicit ExitLine(const char* text) : text_(text) {}
  ~ExitLine() { Trace(text_); }
  ExitLine(const ExitLine&) = delete;
  ExitLine& operator=(const ExitLine&) = delete;

 private:
  const char* text_;
};

}  // namespace logger
