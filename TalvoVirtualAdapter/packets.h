// The packet device record (opaque to callers).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "TalvoVirtualAdapter/TalvoDriverInterface.h"
#include "platform/vadapter/vadapter.h"

struct _TUN_DEVICE {
  std::unique_ptr<platform::vadapter::Device> device;
  uint8_t* header = nullptr;  // 14 bytes: destination, peer, type
  int hDestroyEvent = -1;
  char TunInterface[260] = {};
  int share_request_event = -1;
  uint8_t* ring = nullptr;
  uint32_t TunIndex = 0;
  // Readers inside TunRead; TunDestroy frees the ring only once they have left.
  std::mutex readers_mu;
  std::condition_variable readers_cv;
  int readers = 0;
};
