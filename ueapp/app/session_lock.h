// The UE session's lock: re-entrant, as session work calls other session
// work under the lock it already holds, and able to let go of every level a
// task holds for a pause on the clock and take them all back afterwards, so
// that the session's other work is not held up by a task that only waits.
//
//   std::lock_guard l(sess->mu);                   // as with any mutex
//   sess->mu.Released([&] { clock.Sleep(d); });     // the pause without the lock
//   // the lock is held again, at the same depth: re-read what may have changed
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace app {

class SessionLock {
 public:
  SessionLock() = default;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  void lock() {
    const auto me = std::this_thread::get_id();
    // Only this task ever stores its own id, so reading it here is exact.
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    m_.lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  bool try_lock() {
    const auto me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return true;
    }
    if (!m_.try_lock()) return false;
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  void unlock() {
    if (--depth_ > 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  // Whether the calling task holds the lock.
  bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // Runs `fn` with the lock let go at every level the calling task holds it
  // (none: `fn` just runs), then takes it back at the same depth. Whatever
  // the lock guards may have changed meanwhile.
  template <typename F>
  void Released(F&& fn) {
    if (!HeldHere()) {
      fn();
      return;
    }
    const int depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
    struct Retake {
      SessionLock& l;
      int depth;
      ~Retake() {
        l.m_.lock();
        l.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        l.depth_ = depth;
      }
    } retake{*this, depth};
    fn();
  }

 private:
  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // only the owner reads or writes it
};

}  // namespace app
