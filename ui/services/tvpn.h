// The native channels of the window's host: "tvpnChannel" (tunnel and sounds,
// where the host does that work itself) and "hostlink" (restart of the
// services). On this build no native side answers either: every call ends
// with "not implemented", which callers do not wait for.
#pragma once

#include <functional>

#include "common/base/error.h"

namespace ui {

using ChannelDone = std::function<void(base::Status)>;

class TVPN {
 public:
  static void init(ChannelDone done = nullptr);
  static void connect(ChannelDone done = nullptr);
  static void disconnect(ChannelDone done = nullptr);
  static void enableBackgroundMusic(ChannelDone done = nullptr);
  static void disableBackgroundMusic(ChannelDone done = nullptr);
  static void stopSplashAudio(ChannelDone done = nullptr);
};

class Hostlink {
 public:
  static void reStartServices(ChannelDone done = nullptr);
};

}  // namespace ui
