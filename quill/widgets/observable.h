// A value that tells its listeners when a different value is stored.
// Equality is by value: storing an equal value notifies nobody.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace kit {

template <class T>
class Observable {
 public:
  explicit Observable(T v = T{}) : value_(std::move(v)) {}

  const T& value() const { return value_; }

  // Stores v; when it differs from the value held, calls each listener once,
  // in the order they were added, synchronously. A listener removed by an
  // earlier one in the same round is not called.
  void set(T v) {
    if (v == value_) return;
    value_ = std::move(v);
    std::vector<int> ids;
    ids.reserve(listeners_.size());
    for (const auto& l : listeners_) ids.push_back(l.first);
    for (int id : ids) {
      for (const auto& l : listeners_) {
        if (l.first == id) {
          auto fn = l.second;  // the listener may remove itself
          fn(value_);
          break;
        }
      }
    }
  }

  int listen(std::function<void(const T&)> fn) {
    int id = nextId_++;
    listeners_.emplace_back(id, std::move(fn));
    return id;
  }

  void unlisten(int id) {
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  }

  int listenerCount() const { return static_cast<int>(listeners_.size()); }

 private:
  T value_;
  int nextId_ = 1;
  std::vector<std::pair<int, std::function<void(const T&)>>> listeners_;
};

}  // namespace kit
