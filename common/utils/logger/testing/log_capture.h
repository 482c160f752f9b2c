// For tests: the process log captured in memory while an object lives, and
// the parts of a captured line ("time=... level=info msg=\"...\" k=v").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/eventually.h"
#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"

namespace logger::testing {

// The level of a line ("info"), or "" when it has none.
inline std::string LevelOf(std::string_view line) {
  auto p = line.find(" level=");
  if (p == std::string_view::npos) return {};
  auto e = line.find(' ', p + 7);
  return std::string(line.substr(p + 7, e == std::string_view::npos ? std::string_view::npos : e - p - 7));
}

// The message of a line, quoted or bare, with its escapes (\n, \t and a
// quoted character) undone; "" when it has none.
inline std::string MessageOf(std::string_view line) {
  auto p = line.find(" msg=");
  if (p == std::string_view::npos) return {};
  p += 5;
  if (p >= line.size() || line[p] != '"') return std::string(line.substr(p, line.find(' ', p) - p));
  std::string out;
  for (std::size_t i = p + 1; i < line.size(); ++i) {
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

// Asks LogCapture to leave the level as it is.
struct KeepLevel {};

// Captures every line the process logs while alive, at `level` (trace by
// default) or at the level in force; the output and the level before come
// back with the end of the object.
class LogCapture {
 public:
  explicit LogCapture(uint32_t level = TraceLevel) : LogCapture(KeepLevel{}) { SetLevel(level); }
  explicit LogCapture(KeepLevel)
      : mem_(std::make_shared<MemoryOutput>()), old_(SetOutput(mem_)), old_level_(GetLevel()) {}
  ~LogCapture() {
    SetOutput(old_);
    SetLevel(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, whole.
  std::vector<std::string> Lines() { return mem_->Lines(); }
  // The lines that contain `text` anywhere.
  std::vector<std::string> With(std::string_view text) {
    std::vector<std::string> out;
    for (auto& l : mem_->Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  // A line contains `text` anywhere.
  bool Contains(std::string_view text) { return !With(text).empty(); }
  // The lines at `level` ("info").
  std::vector<std::string> LinesAt(std::string_view level) {
    std::vector<std::string> out;
    for (auto& l : mem_->Lines()) {
      if (LevelOf(l) == level) out.push_back(std::move(l));
    }
    return out;
  }
  // The message texts, in order.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : mem_->Lines()) out.push_back(MessageOf(l));
    return out;
  }
  // A message is `msg` exactly.
  bool Has(std::string_view msg) { return Count(msg) > 0; }
  // How many messages are `msg` exactly.
  int Count(std::string_view msg) {
    int n = 0;
    for (const auto& m : Messages()) n += m == msg;
    return n;
  }
  // A line at `level` has the message `msg` exactly.
  bool HasLine(std::string_view level, std::string_view msg) {
    return Contains("level=" + std::string(level) + " msg=" + base::GoQuote(msg));
  }
  // Waits (real time) until at least `n` lines contain `text`.
  bool WaitFor(std::string_view text, std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return base::Eventually([&] { return With(text).size() >= n; }, limit);
  }
  // Forgets the lines so far.
  void Clear() { mem_->Clear(); }

 private:
  std::shared_ptr<MemoryOutput> mem_;
  std::shared_ptr<Output> old_;
  uint32_t old_level_;
};

}  // namespace logger::testing
