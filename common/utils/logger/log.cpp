#include "common/utils/logger/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "common/base/clock.h"
#include "common/base/gofmt.h"

namespace logger {

namespace detail {
std::atomic<uint32_t> g_level{InfoLevel};
}

namespace {
std::mutex g_out_mu;  // serialises writers and output changes
std::shared_ptr<Output>& OutSlot() {
  static auto* out = new std::shared_ptr<Output>(std::make_shared<FdOutput>(2, false));
  return *out;
}

constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// logrus quotes a field value unless it is made only of these characters.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}
}  // namespace

std::string_view LevelName(uint32_t level) { return level < 7 ? kNames[level] : "unknown"; }

std::optional<uint32_t> ParseLevel(std::string_view name) {
  for (uint32_t i = 0; i < 7; ++i) {
    if (kNames[i] == name) return i;
  }
  if (name == "warn") return WarnLevel;
  return std::nullopt;
}

FdOutput::~FdOutput() {
  if (owns_ && fd_ >= 0) ::close(fd_);
}

void FdOutput::Write(std::string_view line) {
  const char* p = line.data();
  std::size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void MemoryOutput::Write(std::string_view line) {
  std::lock_guard l(mu_);
  std::string s(line);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  lines_.push_back(std::move(s));
}
std::vector<std::string> MemoryOutput::Lines() {
  std::lock_guard l(mu_);
  return lines_;
}
void MemoryOutput::Clear() {
  std::lock_guard l(mu_);
  lines_.clear();
}

void SetLevel(uint32_t level) { detail::g_level.store(level, std::memory_order_relaxed); }

std::shared_ptr<Output> SetOutput(std::shared_ptr<Output> out) {
  std::lock_guard l(g_out_mu);
  auto old = OutSlot();
  OutSlot() = out ? std::move(out) : std::make_shared<FdOutput>(2, false);
  return old;
}

std::shared_ptr<Output> GetOutput() {
  std::lock_guard l(g_out_mu);
  return OutSlot();
}

std::unique_lock<std::mutex> LockOutput() { return std::unique_lock<std::mutex>(g_out_mu); }

std::string FormatLine(uint32_t level, std::string_view msg,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string line;
  line.reserve(64 + msg.size());
  line += "time=\"";
  line += base::FormatRFC3339(base::Now());
  line += "\" level=";
  line += LevelName(level);
  line += " msg=";
  line += base::GoQuote(msg);
  for (const auto& [k, v] : fields) {
    line += ' ';
    line += k;
    line += '=';
    line += NeedsQuoting(v) ? base::GoQuote(v) : v;
  }
  line += '\n';
  return line;
}

namespace detail {
void Emit(uint32_t level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>* fields) {
  static const std::vector<std::pair<std::string, std::string>> kNone;
  std::string line = FormatLine(level, msg, fields ? *fields : kNone);
  std::lock_guard l(g_out_mu);
  OutSlot()->Write(line);
}
}  // namespace detail

void FatalMsg(std::string_view msg) {
  detail::Emit(FatalLevel, msg, nullptr);
  std::exit(1);
}

void PanicMsg(std::string_view msg) {
  detail::Emit(PanicLevel, msg, nullptr);
  throw std::runtime_error(std::string(msg));
}

}  // namespace logger
