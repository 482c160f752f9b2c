// Packets through a virtual adapter: the shared receive ring and framed sends.
//
// TunDestroy frees the ring only after the driver has let go of it (the
// device is closed) and every reader woken by the stop event has left
// TunRead; it waits for exactly that, not for a fixed time.
#include <cstdlib>
#include <cstring>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/packets.h"

namespace vad = platform::vadapter;
namespace netif = platform::netif;

namespace talvo {
namespace {

constexpr uint8_t kPeer[6] = {0x4c, 0x4c, 0xbd, 0xad, 0xd2, 0x47};
constexpr uint32_t kMaxPacket = 1270;

uint8_t* Slot(TUN_DEVICE* t, uint32_t i) {
  return t->ring + vad::kRingHeader + static_cast<size_t>(i) * vad::kSlotSize;
}

uint32_t SlotLength(const uint8_t* slot) { return vad::LoadSlotLength(slot); }

void FreeSlot(uint8_t* slot) {
  vad::StoreSlotLength(slot, 0);
  __atomic_store_n(slot + 1504, static_cast<uint8_t>(1), __ATOMIC_RELEASE);
}

int RingEvent(const uint8_t* ring, size_t offset) {
  int64_t h = 0;
  std::memcpy(&h, ring + offset, 8);
  return static_cast<int>(h);
}

void GetAdapterPhysicalAddress(const char* description, uint8_t mac[6]) {
  std::memset(mac, 0, 6);
  std::vector<netif::Interface> list;
  if (GetAdapterAddressList(&list) != 0) return;
  for (const auto& itf : list) {
    if (itf.description != description) continue;
    if (!itf.physical_address.empty())
      std::memcpy(mac, itf.physical_address.data(), std::min<size_t>(6, itf.physical_address.size()));
    return;
  }
}

// Releases whatever a record holds; the device is closed first so the driver
// lets go of the ring.
void Release(TUN_DEVICE* t) {
  if (t->device) t->device->Close();
  if (t->ring) {
    vad::CloseHandle(RingEvent(t->ring, 0));
    vad::CloseHandle(RingEvent(t->ring, 8));
    std::free(t->ring);
  }
  vad::CloseHandle(t->share_request_event);
  vad::CloseHandle(t->hDestroyEvent);
  delete[] t->header;
  delete t;
}

uint32_t TunWaitForEvent(TUN_DEVICE* t) {
  if (!t || !t->ring || RingEvent(t->ring, 0) < 0) {
    Log("TunRead: InvalidArgs : %p\n", static_cast<void*>(t));
    return 4;
  }
  int which = vad::WaitAny({t->hDestroyEvent, RingEvent(t->ring, 0)});
  if (which == 1) return 0;
  if (which == 0) {
    Log("TunWaitForEvent: Tun->hDestroyEvent signaled\n");
    return 1;
  }
  Log("WaitFailed: %lu : %lu\n", 0xFFFFFFFFul, static_cast<unsigned long>(errno));
  return 1;
}

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t TunCreate(const char* TunDeviceName, PTUN_DEVICE* TunDevice) {
  Log("TunCreate:: TunDeviceName: %s, TunDevice: 0x%p\n", TunDeviceName ? TunDeviceName : "(null)",
      static_cast<void*>(TunDevice));
  if (!TunDeviceName || !TunDevice) {
    Log("TunCreate: Invalid Arguments: TunDeviceName: %s, TunDevice: 0x%p\n", TunDeviceName ? TunDeviceName : "(null)",
        static_cast<void*>(TunDevice));
    return 4;
  }
  auto* t = new (std::nothrow) TUN_DEVICE;
  if (!t) {
    Log("TunCreate: Out of memory\n");
    return 1;
  }
  uint32_t rc = vad::Open(TunDeviceName, &t->device);
  if (rc != 0) {
    Log("TunCreate: CreateFile: Failed: %d\n", static_cast<int>(rc));
    Release(t);
    return 1;
  }
  t->ring = static_cast<uint8_t*>(std::calloc(1, vad::kRingSize));
  if (!t->ring) {
    Log("TunCreate: Out of memory\n");
    Release(t);
    return 1;
  }
  int64_t data_event = vad::CreateEvent();
  if (data_event < 0) {
    Log("CreateEvent: Failed: %lu\n", static_cast<unsigned long>(errno));
    std::free(t->ring);
    t->ring = nullptr;
    Release(t);
    return 1;
  }
  std::memcpy(t->ring, &data_event, 8);
  int64_t no_handle = -1;
  std::memcpy(t->ring + 8, &no_handle, 8);
  uint32_t slots = vad::kRingSlots;
  std::memcpy(t->ring + 20, &slots, 4);
  for (uint32_t i = 0; i < vad::kRingSlots; i++) Slot(t, i)[1504] = 1;  // before the driver has the ring
  t->share_request_event = vad::CreateEvent();
  if (t->share_request_event < 0) {
    Log("CreateEvent: Failed: %lu\n", static_cast<unsigned long>(errno));
    Release(t);
    return 1;
  }
  int64_t semaphore = vad::CreateSemaphore(1);
  if (semaphore < 0) {
    Log("CreateSemaphore: Failed: %lu\n", static_cast<unsigned long>(errno));
    Release(t);
    return 1;
  }
  std::memcpy(t->ring + 8, &semaphore, 8);
  rc = t->device->Control(vad::kIoctlShareRing, nullptr, 0, t->ring, vad::kRingSize, nullptr);
  if (rc != 0 && rc != vad::kErrIoPending) {
    Log("DeviceIoCtrl: Failed: %lu\n", static_cast<unsigned long>(rc));
    Release(t);
    return 1;
  }
  t->hDestroyEvent = vad::CreateEvent();
  if (t->hDestroyEvent < 0) {
    Log("CreateEvent: Failed: %d\n", errno);
    Release(t);
    return 1;
  }
  t->header = new uint8_t[14];
  bool control = std::strcmp(TunDeviceName, "\\\\.\\TalvoVirtualAdapter-1") == 0;
  GetAdapterPhysicalAddress(control ? "TalvoVirtualAdapter-1" : "TalvoVirtualAdapter-2", t->header);
  std::memcpy(t->header + 6, kPeer, 6);
  t->header[12] = 0x08;
  t->header[13] = 0x00;
  CopyText(t->TunInterface, sizeof t->TunInterface, TunDeviceName);
  t->TunIndex = 0;
  *TunDevice = t;
  return 0;
}

TALVO_API uint32_t TunUp(PTUN_DEVICE TunDevice) {
  if (!TunDevice || !TunDevice->device) {
    Log("TunUp: InvalidArgs : %p\n", static_cast<void*>(TunDevice));
    return 4;
  }
  if (TunDevice->device->Control(vad::kIoctlAdapterUp, nullptr, 0, nullptr, 0, nullptr) != 0) {
    Log("TunUp Failed\n");
    return 1;
  }
  return 0;
}

TALVO_API uint32_t TunWrite(PTUN_DEVICE TunDevice, uint8_t* packet, uint32_t length) {
  if (!TunDevice || !TunDevice->device || !TunDevice->device->IsOpen() || !packet || length == 0) {
    Log("TunWrite: Failed: Invalid arguments\n");
    return 4;
  }
  uint8_t* frame = packet - 14;
  std::memcpy(frame, TunDevice->header, 14);
  size_t returned = 0;
  uint32_t rc = TunDevice->device->Control(vad::kIoctlSendFrame, nullptr, 0, frame, length + 14, &returned);
  if (rc != 0) {
    Log("WriteFile: Failed: %d: %d\n", 0, static_cast<int>(returned));
    return 1;
  }
  return 0;
}

TALVO_API uint32_t TunRead(PTUN_DEVICE TunDevice, uint8_t* buffer, uint32_t size, uint32_t* length) {
  TUN_DEVICE* t = TunDevice;
  if (!t || !t->device) {
    Log("TR: InvalidArgs : %p\n", static_cast<void*>(t));
    if (t) Log("TR: TunInterface : %s\n", t->TunInterface);
    return 4;
  }
  {
    std::lock_guard l(t->readers_mu);
    t->readers++;
  }
  // A device being destroyed has its stop event set: the wait below says so.
  uint32_t result = [&]() -> uint32_t {
    if (TunWaitForEvent(t) != 0) {
      Log("TR: Wait for event failed");
      Log("TR: TunInterface : %s\n", t->TunInterface);
      return 1;
    }
    uint8_t* slot = Slot(t, t->TunIndex);
    if (!buffer || size == 0) {  // peek
      // The driver writes the length before it hands the slot over with the
      // empty flag: a length is reported only once the flag says so, or the
      // read that follows would find the slot still "empty" and fail.
      uint32_t len = __atomic_load_n(slot + 1504, __ATOMIC_ACQUIRE) == 0 ? SlotLength(slot) : 0;
      if (len == 0) {
        vad::ResetEvent(RingEvent(t->ring, 0));
        // A packet stored between the look and the reset must not wait unnoticed.
        if (__atomic_load_n(slot + 1504, __ATOMIC_ACQUIRE) == 0) vad::SetEvent(RingEvent(t->ring, 0));
      }
      if (length) *length = len;
      return 0;
    }
    uint8_t flag = __atomic_load_n(slot + 1504, __ATOMIC_ACQUIRE);
    if (flag != 0) {
      Log("TR: %d index is empty slot, value: %d , TunInterface : %s\n", static_cast<int>(t->TunIndex), flag,
          t->TunInterface);
      return 1;
    }
    uint32_t len = SlotLength(slot);
    if (len > kMaxPacket) {
      Log("FAILURE: Datasize is greater than 1500, %d, TunIndex : %d, Interface : %s\n", static_cast<int>(len),
          static_cast<int>(t->TunIndex), t->TunInterface);
      FreeSlot(slot);
      t->TunIndex = (t->TunIndex + 1) % vad::kRingSlots;
      return 1;
    }
    if (len > size) {  // left for a read with a larger buffer
      Log("TR: Buffer too small: %d, packet: %d, TunInterface : %s\n", static_cast<int>(size), static_cast<int>(len),
          t->TunInterface);
      return 1;
    }
    std::memcpy(buffer, slot + 4, len);
    if (length) *length = len;
    FreeSlot(slot);
    t->TunIndex = (t->TunIndex + 1) % vad::kRingSlots;
    return 0;
  }();
  {
    // Notified under the lock: TunDestroy may free the record as soon as it
    // sees no reader, so nothing of it is touched after the unlock.
    std::lock_guard l(t->readers_mu);
    t->readers--;
    t->readers_cv.notify_all();
  }
  return result;
}

TALVO_API uint32_t TunSetDestroyEvent(PTUN_DEVICE TunDevice) {
  Log("TunSetDestroyEvent: In TunSetDestroyEvent\n");
  if (!TunDevice || TunDevice->hDestroyEvent < 0) {
    Log("TunSetDestroyEvent: InvalidArgs : %p\n", static_cast<void*>(TunDevice));
    return 4;
  }
  vad::SetEvent(TunDevice->hDestroyEvent);
  Log("TunSetDestroyEvent: Leaving TunSetDestroyEvent\n");
  return 0;
}

TALVO_API uint32_t TunDestroy(PTUN_DEVICE* TunDevice) {
  Log("TunDestroy: In TunDestroy\n");
  if (!TunDevice || !*TunDevice) return 0;
  TUN_DEVICE* t = *TunDevice;
  vad::SetEvent(t->hDestroyEvent);
  t->device->Close();  // the driver has let go of the ring when this returns
  {
    std::unique_lock l(t->readers_mu);
    t->readers_cv.wait(l, [&] { return t->readers == 0; });
  }
  Release(t);
  *TunDevice = nullptr;
  Log("TunDestroy: Leaving TunDestroy\n");
  return 0;
}

}  // extern "C"
