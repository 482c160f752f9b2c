// A one-shot notifier: one task closes it, others wait for the close with a
// 10-s limit on the injectable clock. Closing twice only logs.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/base/clock.h"
#include "ueapp/common/state.h"

namespace tcommon {

class NotifyChanT : public std::enable_shared_from_this<NotifyChanT> {
 public:
  // The time Read waits at most.
  static constexpr base::Duration kReadLimit = base::Second * 10;

  // Closes the notifier; a second close logs "chan[%v] already closed".
  void SafeClose();
  // True when the notifier is closed or is closed within 10 s of the clock;
  // false after 10 s ("timeout reading from NotifyChan"). The wait holds no
  // lock a closer needs.
  bool Read();
  bool IsClosed();

 private:
  std::mutex mutex;  // guards closed
  bool closed = false;
  std::condition_variable C;  // signalled by the close
};

std::shared_ptr<NotifyChanT> NewNotifyChanT();

// The package's notifier: closed once the remote configuration applied the
// default exclude list; the client rules wait for it once, then forget it
// (set to nullptr).
extern common::Shared<std::shared_ptr<NotifyChanT>> getDefaultExcludeListDone;

}  // namespace tcommon
