// The injectable clock. Every "now", sleep, timer and ticker of the service
// goes through a Clock so that tests can drive hours of timers in
// milliseconds with ManualClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "common/base/chan.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

constexpr Duration Nanosecond{1};
constexpr Duration Microsecond{1000};
constexpr Duration Millisecond{1000000};
constexpr Duration Second{1000000000};
constexpr Duration Minute = Second * 60;
constexpr Duration Hour = Minute * 60;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks the calling task for `d` of this clock's time.
  virtual void Sleep(Duration d) = 0;
  // Runs `fn` once `d` has passed (d <= 0: as soon as possible). The callback
  // runs on the clock's own thread (ManualClock: inside Advance) and must not
  // block. Returns an id for Cancel.
  virtual uint64_t Schedule(Duration d, std::function<void()> fn) = 0;
  // Removes a scheduled callback; true when it had not run yet.
  virtual bool Cancel(uint64_t id) = 0;

  Duration Since(TimePoint t) { return Now() - t; }
};

// The process clock: real time unless a test installed another.
Clock& GetClock();
std::shared_ptr<Clock> GetClockPtr();
void SetClock(std::shared_ptr<Clock> c);  // nullptr restores the real clock

// Wall-clock time with a timer thread for scheduled callbacks.
class RealClock : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  TimePoint Now() override;
  void Sleep(Duration d) override;
  uint64_t Schedule(Duration d, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Test clock: time moves only by Advance, which runs every callback that
// falls due, in deadline order, with Now() set to each deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1767225600)));  // 2026-01-01T00:00:00Z
  TimePoint Now() override;
  void Sleep(Duration d) override;
  uint64_t Schedule(Duration d, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;

  void Advance(Duration d);
  // Moves the clock to t: forward runs what falls due; backward runs nothing.
  void Set(TimePoint t);
  // Number of callbacks (timers, tickers, sleepers) waiting.
  std::size_t Pending();
  // The earliest deadline of the waiting callbacks; none when nothing waits.
  std::optional<TimePoint> NextDeadline();
  // Waits (real time, at most `limit`) until at least n callbacks are waiting;
  // lets a test synchronise with a task that is about to sleep or arm a timer.
  bool WaitForPending(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  uint64_t next_id_ = 1;
  std::multimap<TimePoint, std::pair<uint64_t, std::function<void()>>> q_;
};

// Go's time.Timer: C() receives the firing time once (buffer of one). A timer
// made with AfterFunc runs its function as a new task instead.
class Timer : public std::enable_shared_from_this<Timer> {
 public:
  static std::shared_ptr<Timer> New(Duration d, std::shared_ptr<Clock> clock = GetClockPtr());
  static std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn,
                                          std::shared_ptr<Clock> clock = GetClockPtr());
  ~Timer();
  Chan<TimePoint>& C() { return ch_; }
  // True when the call stopped a pending timer.
  bool Stop();
  // Re-arms the timer with `d` from now; true when it was still pending.
  bool Reset(Duration d);

 private:
  Timer(std::shared_ptr<Clock> clock, std::function<void()> fn);
  void Arm(Duration d);
  std::shared_ptr<Clock> clock_;
  std::function<void()> fn_;
  Chan<TimePoint> ch_{1};
  std::mutex mu_;
  uint64_t id_ = 0;
  bool pending_ = false;
};

// Go's time.Ticker: C() receives a tick every period; ticks a slow reader
// misses are dropped.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  static std::shared_ptr<Ticker> New(Duration period, std::shared_ptr<Clock> clock = GetClockPtr());
  ~Ticker();
  Chan<TimePoint>& C() { return ch_; }
  void Stop();
  void Reset(Duration period);

 private:
  explicit Ticker(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  void Arm();
  std::shared_ptr<Clock> clock_;
  Chan<TimePoint> ch_{1};
  std::mutex mu_;
  Duration period_{};
  uint64_t id_ = 0;
  bool running_ = false;
};

// Convenience for the process clock.
inline TimePoint Now() { return GetClock().Now(); }
inline void Sleep(Duration d) { GetClock().Sleep(d); }

}  // namespace base
