// Go-style channels: Chan<T>(0) is an unbuffered hand-over (Send returns only
// once a receiver has taken the value), Chan<T>(n) a buffer of n. Close wakes
// every waiter; receivers drain what is buffered and then get std::nullopt.
// Select waits on the first ready receive among several channels.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

// Wakes a Select that waits on several channels.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    {
      std::lock_guard l(mu);
      fired = true;
    }
    cv.notify_all();
  }
};

template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is buffered (buffered channel) or taken by a
  // receiver (unbuffered). Returns false when the channel is or becomes closed
  // before that; the value is then dropped.
  bool Send(T v) {
    std::unique_lock l(mu_);
    if (closed_) return false;
    if (cap_ > 0) {
      cv_.wait(l, [&] { return closed_ || buf_.size() < cap_; });
      if (closed_) return false;
      buf_.push_back(std::move(v));
      NotifyLocked();
      return true;
    }
    // The sender waits on its own slot, never on the channel again: a
    // receiver may destroy the channel as soon as it has the value.
    Slot slot{std::move(v)};
    senders_.push_back(&slot);
    NotifyLocked();
    l.unlock();
    std::unique_lock sl(slot.m);
    slot.cv.wait(sl, [&] { return slot.taken || slot.closed; });
    return slot.taken;
  }

  // Sends without blocking: true when buffered or handed to a waiting
  // receiver. An unbuffered channel accepts only while a receiver waits.
  bool TrySend(T v) {
    std::unique_lock l(mu_);
    if (closed_) return false;
    if (cap_ > 0) {
      if (buf_.size() >= cap_) return false;
      buf_.push_back(std::move(v));
      NotifyLocked();
      return true;
    }
    if (receivers_waiting_ == 0) return false;
    handoff_.push_back(std::move(v));
    NotifyLocked();
    return true;
  }

  // Blocks for the next value; std::nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock l(mu_);
    ++receivers_waiting_;
    NotifyLocked();  // a TrySend may be waiting for a receiver to appear
    cv_.wait(l, [&] { return ReadyLocked(); });
    --receivers_waiting_;
    return TakeLocked();
  }

  // Like Recv, giving up after `timeout` of real time.
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout, bool* timed_out = nullptr) {
    std::unique_lock l(mu_);
    ++receivers_waiting_;
    bool ok = cv_.wait_for(l, timeout, [&] { return ReadyLocked(); });
    --receivers_waiting_;
    if (timed_out) *timed_out = !ok;
    if (!ok) return std::nullopt;
    return TakeLocked();
  }

  // Receives without blocking. `ready` tells whether a receive happened
  // (a value, or the end of a closed channel).
  std::optional<T> TryRecv(bool* ready = nullptr) {
    std::unique_lock l(mu_);
    bool r = ReadyLocked();
    if (ready) *ready = r;
    if (!r) return std::nullopt;
    return TakeLocked();
  }

  void Close() {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    for (Slot* s : senders_) {
      std::lock_guard sl(s->m);
      s->closed = true;
      s->cv.notify_all();
    }
    senders_.clear();
    NotifyLocked();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard l(mu_);
    return buf_.size() + handoff_.size();
  }
  std::size_t Cap() const { return cap_; }
  // Senders blocked in Send on an unbuffered channel, and receivers waiting
  // (Recv, RecvFor, a Select that includes this channel): lets a test know a
  // task has reached its wait before it checks that the task stays there.
  std::size_t WaitingSenders() const {
    std::lock_guard l(mu_);
    return senders_.size();
  }
  std::size_t WaitingReceivers() const {
    std::lock_guard l(mu_);
    return static_cast<std::size_t>(receivers_waiting_);
  }

  void AddWaker(const std::shared_ptr<Waker>& w) {
    std::lock_guard l(mu_);
    wakers_.push_back(w);
    ++receivers_waiting_;
  }
  void RemoveWaker(const std::shared_ptr<Waker>& w) {
    std::lock_guard l(mu_);
    auto it = std::find(wakers_.begin(), wakers_.end(), w);
    if (it != wakers_.end()) {
      wakers_.erase(it);
      --receivers_waiting_;
    }
  }

 private:
  struct Slot {
    explicit Slot(T v) : value(std::move(v)) {}
    T value;
    bool taken = false;
    bool closed = false;
    std::mutex m;
    std::condition_variable cv;
  };
  bool ReadyLocked() const { return !buf_.empty() || !handoff_.empty() || !senders_.empty() || closed_; }
  std::optional<T> TakeLocked() {
    std::optional<T> out;
    if (!buf_.empty()) {
      out = std::move(buf_.front());
      buf_.pop_front();
    } else if (!handoff_.empty()) {
      out = std::move(handoff_.front());
      handoff_.pop_front();
    } else if (!senders_.empty()) {
      Slot* s = senders_.front();
      senders_.pop_front();
      out = std::move(s->value);
      std::lock_guard sl(s->m);
      s->taken = true;
      s->cv.notify_all();  // under the slot's lock: the sender may end right after
    } else {
      return std::nullopt;  // closed and drained
    }
    cv_.notify_all();  // a sender waits for room or for its hand-over
    return out;
  }
  void NotifyLocked() {
    cv_.notify_all();
    for (auto& w : wakers_) w->Fire();
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> buf_;
  std::deque<T> handoff_;  // values given by TrySend to a waiting receiver
  std::deque<Slot*> senders_;
  std::vector<std::shared_ptr<Waker>> wakers_;
  int receivers_waiting_ = 0;
  bool closed_ = false;
};

// One receive case of Select.
struct SelectCase {
  std::function<bool()> try_take;  // receives and runs the handler when ready
  std::function<void(const std::shared_ptr<Waker>&)> add;
  std::function<void(const std::shared_ptr<Waker>&)> remove;
};

// Case for Select: when `ch` is ready, `on` gets the value, or std::nullopt
// when the channel is closed.
template <typename T, typename F>
SelectCase Case(Chan<T>& ch, F on) {
  Chan<T>* c = &ch;
  return SelectCase{[c, on]() mutable {
                      bool ready = false;
                      auto v = c->TryRecv(&ready);
                      if (ready) on(std::move(v));
                      return ready;
                    },
                    [c](const std::shared_ptr<Waker>& w) { c->AddWaker(w); },
                    [c](const std::shared_ptr<Waker>& w) { c->RemoveWaker(w); }};
}

// Waits until one case is ready and runs its handler; returns its index.
// With `nonblocking`, returns -1 at once when none is ready (Go's default:).
inline int Select(std::vector<SelectCase> cases, bool nonblocking = false) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].try_take()) return static_cast<int>(i);
  }
  if (nonblocking) return -1;
  auto w = std::make_shared<Waker>();
  for (auto& c : cases) c.add(w);
  int chosen = -1;
  while (chosen < 0) {
    {
      std::lock_guard l(w->mu);
      w->fired = false;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].try_take()) {
        chosen = static_cast<int>(i);
        break;
      }
    }
    if (chosen >= 0) break;
    std::unique_lock l(w->mu);
    w->cv.wait(l, [&] { return w->fired; });
  }
  for (auto& c : cases) c.remove(w);
  return chosen;
}

}  // namespace base
