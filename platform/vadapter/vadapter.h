// The virtual adapters' driver as its clients see it: the devices
// "\\.\TalvoVirtualAdapter-1" and "-2" with their three device controls,
// backed by TUN devices. The driver side (storing received packets into the
// client's shared ring, sending frames, adapter up) runs in-process. Driver
// installation creates and deletes persistent TUN devices and keeps the
// device and driver records in the registry.
//
// Events and semaphores are eventfds; their "handles" are the descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::vadapter {

// Device controls.
inline constexpr uint32_t kIoctlShareRing = 0x22201E;
inline constexpr uint32_t kIoctlSendFrame = 0x22E022;
inline constexpr uint32_t kIoctlAdapterUp = 0x22E015;

// Result codes.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kErrInvalidFunction = 1;
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrInvalidHandle = 6;
inline constexpr uint32_t kErrSharingViolation = 32;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrIoPending = 997;
inline constexpr uint32_t kErrNoSuchDevinst = 0xE000020B;
inline constexpr uint32_t kErrInfInUse = 0xE000023D;

// The shared ring.
inline constexpr size_t kRingSlots = 10000;
inline constexpr size_t kSlotSize = 1505;
inline constexpr size_t kSlotData = 1500;
inline constexpr size_t kRingHeader = 24;
inline constexpr size_t kRingSize = kRingHeader + kRingSlots * kSlotSize;  // 15,050,024

// The length field of a slot (offset 0, little-endian, not aligned), read and
// written a byte at a time with atomic operations: the peek reads it without
// the empty flag's hand-over.
inline uint32_t LoadSlotLength(const uint8_t* slot) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(__atomic_load_n(slot + i, __ATOMIC_RELAXED)) << (8 * i);
  return v;
}
inline void StoreSlotLength(uint8_t* slot, uint32_t v) {
  for (int i = 0; i < 4; i++) __atomic_store_n(slot + i, static_cast<uint8_t>(v >> (8 * i)), __ATOMIC_RELAXED);
}

// ---- events (manual reset unless said otherwise) ----
int CreateEvent();  // -1 on failure (errno set)
int CreateSemaphore(uint32_t initial);
void SetEvent(int handle);
void ResetEvent(int handle);
void CloseHandle(int handle);
// Waits for any of the handles; returns its position, -1 on error. A
// negative timeout waits for ever.
int WaitAny(const std::vector<int>& handles, int timeout_ms = -1);

// ---- devices ----
class Device {
 public:
  virtual ~Device() = default;
  // A device control; kErrIoPending for the share-ring control, which stays
  // pending until the device is closed.
  virtual uint32_t Control(uint32_t code, void* in, size_t in_len, void* out, size_t out_len, size_t* returned) = 0;
  // Closes the device; the driver lets go of a shared ring before it returns.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // The TUN interface behind the device.
  virtual std::string InterfaceName() const = 0;
  // Packets the driver dropped because the ring had no free slot or they did not fit.
  virtual uint64_t Dropped() const = 0;
};

// Opens a device path (exclusive); kErrFileNotFound when no such adapter.
uint32_t Open(const std::string& path, std::unique_ptr<Device>* out);

// ---- installation ----
// A persistent TUN device with a description; its TCP/IP key gets an empty
// "NameServer" as a fresh adapter has.
uint32_t CreateAdapter(const std::string& ifname, const std::string& description);
// Deletes a persistent TUN device; `busy` when a client still holds it open.
uint32_t DeleteAdapter(const std::string& ifname, bool* busy = nullptr);

struct DeviceRecord {
  std::string instance_id;  // "ROOT\NET\0000"
  std::vector<std::string> hardware_ids;
  std::vector<std::string> compatible_ids;
  std::string inf_name;  // name in the driver store ("oem0.inf"); empty: no driver
  std::string ifname;
};

// The device class named in an INF file's [Version] section.
uint32_t ReadInfClass(const std::string& inf_path, std::string* class_guid, std::string* class_name);
// Registers a root-enumerated device of a class with its hardware ids.
uint32_t CreateDeviceNode(const std::string& class_name, const std::string& class_guid,
                          const std::vector<std::string>& hardware_ids, std::string* instance_id);
// Installs a driver package for every present device with the hardware id:
// copies the INF into the driver store and brings up one adapter per device.
uint32_t UpdateDriver(const std::string& hardware_id, const std::string& inf_path, uint32_t flags, bool* reboot);
// The present devices.
uint32_t ListDevices(std::vector<DeviceRecord>* out);
// Removes a device and its adapter; `reboot` when the adapter is still in use.
uint32_t RemoveDevice(const std::string& instance_id, bool* reboot);
// Deletes a driver package from the store; kErrInfInUse while a device uses it.
uint32_t DeleteDriverPackage(const std::string& inf_name);

}  // namespace platform::vadapter
