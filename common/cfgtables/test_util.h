// Test helper of the package: the process log captured at trace level while
// a test runs, read back as "level: message" lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/logger/log.h"

namespace cfgtables::testing {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<logger::MemoryOutput>();
    old_ = logger::SetOutput(out_);
    level_ = logger::GetLevel();
    logger::SetLevel(logger::TraceLevel);
  }
  void TearDown() override {
    logger::SetOutput(old_);
    logger::SetLevel(level_);
  }
  // "level: message" of every line since the last call, which forgets them.
  std::vector<std::string> Lines() {
    std::vector<std::string> got;
    for (const auto& line : Unread()) got.push_back(LevelOf(line) + ": " + MsgOf(line));
    return got;
  }
  // The messages at `level` since the last call, which forgets every line.
  std::vector<std::string> Messages(std::string_view level) {
    std::vector<std::string> got;
    for (const auto& line : Unread())
      if (LevelOf(line) == level) got.push_back(MsgOf(line));
    return got;
  }

 private:
  // The lines written since the last read. The capture only grows, so a
  // line another task writes while this reads is kept for the next read.
  std::vector<std::string> Unread() {
    std::vector<std::string> all = out_->Lines();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(read_, all.size())), all.end());
    read_ = all.size();
    return fresh;
  }
  std::size_t read_ = 0;

  static std::string LevelOf(const std::string& line) {
    auto p = line.find(" level=");
    if (p == std::string::npos) return {};
    auto e = line.find(' ', p + 7);
    return line.substr(p + 7, e == std::string::npos ? std::string::npos : e - p - 7);
  }
  // The message, quoted or bare, with its escapes undone.
  static std::string MsgOf(const std::string& line) {
    auto p = line.find(" msg=");
    if (p == std::string::npos) return {};
    p += 5;
    if (p >= line.size() || line[p] != '"') return line.substr(p, line.find(' ', p) - p);
    std::string out;
    for (size_t i = p + 1; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        char n = line[++i];
        out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        continue;
      }
      if (c == '"') break;
      out += c;
    }
    return out;
  }

  std::shared_ptr<logger::MemoryOutput> out_;
  std::shared_ptr<logger::Output> old_;
  uint32_t level_ = 0;
};

}  // namespace cfgtables::testing
