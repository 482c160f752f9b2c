// The process logger: one levelled text logger shared by every task.
// Each record is one line:
//   time="<RFC 3339 local time>" level=<name> msg="<text>" key=value ...
// Levels: 0 panic, 1 fatal, 2 error, 3 warning, 4 info, 5 debug, 6 trace.
// A call above the current level costs one atomic load and formats nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace logger {

enum Level : uint32_t {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
  TraceLevel = 6,
};

// "panic" ... "trace"; "unknown" outside 0..6.
std::string_view LevelName(uint32_t level);
std::optional<uint32_t> ParseLevel(std::string_view name);

// Where lines go. Write receives one complete line with its line break.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
};

// Appends to a file descriptor (stderr by default).
class FdOutput : public Output {
 public:
  FdOutput(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~FdOutput() override;
  void Write(std::string_view line) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owns_;
};

// Keeps lines in memory (tests).
class MemoryOutput : public Output {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

namespace detail {
extern std::atomic<uint32_t> g_level;
void Emit(uint32_t level, std::string_view msg, const std::vector<std::pair<std::string, std::string>>* fields);
}  // namespace detail

void SetLevel(uint32_t level);
inline uint32_t GetLevel() { return detail::g_level.load(std::memory_order_relaxed); }
inline bool IsEnabled(uint32_t level) { return level <= detail::g_level.load(std::memory_order_relaxed); }

// Replaces the output; returns the former one.
std::shared_ptr<Output> SetOutput(std::shared_ptr<Output> out);
std::shared_ptr<Output> GetOutput();
// Holds every writer back while the caller works on the output file (the
// copy-and-truncate rotation): no line is written or lost meanwhile.
std::unique_lock<std::mutex> LockOutput();

// The formatted line for a record, without writing it (tests, tools).
std::string FormatLine(uint32_t level, std::string_view msg,
                       const std::vector<std::pair<std::string, std::string>>& fields = {});

// A record with extra fields: logger::WithField("k", v).Errorf(...).
class Entry {
 public:
  template <typename V>
  Entry& WithField(std::string key, const V& v) {
    fields_.emplace_back(std::move(key), fmt::format("{}", v));
    return *this;
  }
  void Log(uint32_t level, std::string_view msg) const {
    if (IsEnabled(level)) detail::Emit(level, msg, &fields_);
  }
#define LOGGER_ENTRY_LEVEL(Name, L)                                                     \
  template <typename... A>                                                              \
  void Name##f(fmt::format_string<A...> f, A&&... a) const {                            \
    if (IsEnabled(L)) detail::Emit(L, fmt::format(f, std::forward<A>(a)...), &fields_); \
  }                                                                                     \
  void Name(std::string_view m) const { Log(L, m); }
  LOGGER_ENTRY_LEVEL(Error, ErrorLevel)
  LOGGER_ENTRY_LEVEL(Warn, WarnLevel)
  LOGGER_ENTRY_LEVEL(Info, InfoLevel)
  LOGGER_ENTRY_LEVEL(Debug, DebugLevel)
  LOGGER_ENTRY_LEVEL(Trace, TraceLevel)
#undef LOGGER_ENTRY_LEVEL

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

template <typename V>
Entry WithField(std::string key, const V& v) {
  Entry e;
  e.WithField(std::move(key), v);
  return e;
}

inline void Log(uint32_t level, std::string_view msg) {
  if (IsEnabled(level)) detail::Emit(level, msg, nullptr);
}

#define LOGGER_LEVEL(Name, L)                                                          \
  template <typename... A>                                                             \
  inline void Name##f(fmt::format_string<A...> f, A&&... a) {                          \
    if (IsEnabled(L)) detail::Emit(L, fmt::format(f, std::forward<A>(a)...), nullptr); \
  }                                                                                    \
  inline void Name(std::string_view m) { Log(L, m); }
LOGGER_LEVEL(Error, ErrorLevel)
LOGGER_LEVEL(Warn, WarnLevel)
LOGGER_LEVEL(Info, InfoLevel)
LOGGER_LEVEL(Debug, DebugLevel)
LOGGER_LEVEL(Trace, TraceLevel)
#undef LOGGER_LEVEL

// Logs at the fatal level and ends the process with status 1.
[[noreturn]] void FatalMsg(std::string_view msg);
template <typename... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  FatalMsg(fmt::format(f, std::forward<A>(a)...));
}
// Logs at the panic level and throws std::runtime_error with the text.
[[noreturn]] void PanicMsg(std::string_view msg);
template <typename... A>
[[noreturn]] void Panicf(fmt::format_string<A...> f, A&&... a) {
  PanicMsg(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace logger
