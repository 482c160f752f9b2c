// An event sink for tests: records every call and lets a test wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nwu-vici/app/events.h"

namespace vici::testing {

// Stores what each handler receives, as a copied status, an error text or a bumped counter, and
// then returns a preset result or throws on request. The handlers change this state through Note,
// which holds mu and then wakes WaitFor. A test sets the results and throw flags before events
// arrive, since the handlers read them without the lock.
class RecordingSink : public ViciEventer {
 public:
  struct ErrorCall {
    ViciEventType type;
    std::string text;  // "" for no error
  };

  base::Status HandleChildRekeyEvent(const ChildRekeyStatus&) override {
    Note([&] { ++childRekeys; });
    return base::Ok();
  }
  base::Status HandleChildUpDownEvent(const IKEChildStatus& s) override {
    Note([&] { child.push_back(s); });
    return childResult;
  }
  void HandleErrorEvent(ViciEventType t, base::Error err) override {
    Note([&] { errors.push_back({t, err ? err.Text() : ""}); });
    // Thrown after Note has returned, so the call is already recorded and mu is free when the
    // exception leaves.
    if (throwOnError) throw std::runtime_error("sink error fault");
  }
  base::Status HandleIkeRekeyEvent(const IkeRekeyStatus&) override {
    Note([&] { ++ikeRekeys; });
    return base::Ok();
  }
  base::Status HandleIkeUpDownEvent(const IKENetStatus& s) override {
    Note([&] { ike.push_back(s); });
    if (throwOnIke) throw std::runtime_error("sink fault");
    return ikeResult;
  }

  // Waits (real time, at most `limit`) until `pred` holds under the lock.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(mu);
    // The predicate runs with mu held, so it may read the recorded fields directly but must not
    // lock mu or call a handler.
    return cv.wait_for(l, limit, pred);
  }
  // Takes no lock itself, which lets a WaitFor predicate call it; elsewhere the caller holds mu
  // while events may still arrive. An empty prefix counts every error of the type.
  int ErrorsOf(ViciEventType t, const std::string& prefix) {
    int n = 0;
    for (const auto& e : errors) n += e.type == t && e.text.starts_with(prefix);
    return n;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<IKENetStatus> ike;
  std::vector<IKEChildStatus> child;
  std::vector<ErrorCall> errors;
  int ikeRekeys = 0;
  int childRekeys = 0;
  base::Status ikeResult;
  base::Status childResult;
  bool throwOnIke = false;
  bool throwOnError = false;

 private:
  void Note(const std::function<void()>& f) {
    {
      std::lock_guard l(mu);
      f();
    }
    cv.notify_all();
  }
};

}  // namespace vici::testing
