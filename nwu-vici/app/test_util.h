// Helpers shared by the package's tests: captured log records, a manual
// clock installed for one test and the client pointed at a test server.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/clock.h"
#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/session.h"

namespace vici::testing {

// Captures the process log at `level` while alive.
class LogCapture {
 public:
  explicit LogCapture(uint32_t level = logger::TraceLevel)
      : mem_(std::make_shared<logger::MemoryOutput>()), old_(logger::SetOutput(mem_)), old_level_(logger::GetLevel()) {
    logger::SetLevel(level);
  }
  ~LogCapture() {
    logger::SetOutput(old_);
    logger::SetLevel(old_level_);
  }
  // The message texts of the records, in order.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : mem_->Lines()) out.push_back(MsgOf(l));
    return out;
  }
  bool Has(const std::string& msg) {
    for (const auto& m : Messages()) {
      if (m == msg) return true;
    }
    return false;
  }
  int Count(const std::string& msg) {
    int n = 0;
    for (const auto& m : Messages()) n += m == msg;
    return n;
  }
  bool HasLine(const std::string& level, const std::string& msg) {
    std::string want = "level=" + level + " msg=" + base::GoQuote(msg);
    for (const auto& l : mem_->Lines()) {
      if (l.find(want) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() { mem_->Clear(); }

 private:
  // Undoes the Go quoting of msg="..." (the texts of these tests use only \" and \\).
  static std::string MsgOf(const std::string& line) {
    auto p = line.find(" msg=\"");
    if (p == std::string::npos) return {};
    std::string out;
    for (std::size_t i = p + 6; i < line.size(); ++i) {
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
  std::shared_ptr<logger::MemoryOutput> mem_;
  std::shared_ptr<logger::Output> old_;
  uint32_t old_level_;
};

// Installs a ManualClock as the process clock while alive.
class ManualClockScope {
 public:
  ManualClockScope() : clock_(std::make_shared<base::ManualClock>()) { base::SetClock(clock_); }
  ~ManualClockScope() { base::SetClock(nullptr); }
  base::ManualClock& operator*() { return *clock_; }
  base::ManualClock* operator->() { return clock_.get(); }

 private:
  std::shared_ptr<base::ManualClock> clock_;
};

// Points the client at a server for one test.
class UriScope {
 public:
  explicit UriScope(std::string uri) : old_(ViciUri()) { SetViciUri(std::move(uri)); }
  ~UriScope() { SetViciUri(old_); }

 private:
  std::string old_;
};

}  // namespace vici::testing
