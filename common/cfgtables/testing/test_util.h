// Test helper of the package: the process log captured at trace level while
// a test runs, read back as "level: message" lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/logger/testing/log_capture.h"

namespace cfgtables::testing {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { capture_ = std::make_unique<logger::testing::LogCapture>(logger::TraceLevel); }
  void TearDown() override { capture_.reset(); }
  // "level: message" of every line since the last call, which forgets them.
  std::vector<std::string> Lines() {
    std::vector<std::string> got;
    for (const auto& line : Unread())
      got.push_back(logger::testing::LevelOf(line) + ": " + logger::testing::MessageOf(line));
    return got;
  }
  // The messages at `level` since the last call, which forgets every line.
  std::vector<std::string> Messages(std::string_view level) {
    std::vector<std::string> got;
    for (const auto& line : Unread())
      if (logger::testing::LevelOf(line) == level) got.push_back(logger::testing::MessageOf(line));
    return got;
  }

 private:
  // The lines written since the last read. The capture only grows, so a
  // line another task writes while this reads is kept for the next read.
  std::vector<std::string> Unread() {
    std::vector<std::string> all = capture_->Lines();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(read_, all.size())), all.end());
    read_ = all.size();
    return fresh;
  }
  std::size_t read_ = 0;
  std::unique_ptr<logger::testing::LogCapture> capture_;
};

}  // namespace cfgtables::testing
