/*
 * Puts a Windows-style adapter driver interface on top of Linux TUN interfaces, eventfds and
 * registry records. Installation runs in order: CreateDeviceNode writes the device record, then
 * UpdateDriver finds it by hardware id, stores the INF and creates the adapter under the
 * description that Open later looks up. An opened device passes received packets to its client
 * through a shared ring filled by a thread, while frames to send are written straight to the TUN
 * descriptor. RemoveDevice takes down the adapter and both registry keys, after which
 * DeleteDriverPackage no longer finds that device using the INF.
 */
#include "platform/vadapter/vadapter.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/netif/netif.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace platform::vadapter {

// ---- events ----

int CreateEvent() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// With EFD_SEMAPHORE each read takes one from the count, where a plain eventfd read takes the
// whole count and resets it.
int CreateSemaphore(uint32_t initial) { return ::eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE); }

void SetEvent(int handle) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(handle, &one, sizeof one);
}

void ResetEvent(int handle) {
  // The descriptor is non-blocking, so the loop ends with EAGAIN once the count is zero. A
  // semaphore needs one read per unit, hence a loop and not a single read.
  uint64_t v;
  while (::read(handle, &v, sizeof v) > 0) {
  }
}

void CloseHandle(int handle) {
  if (handle >= 0) ::close(handle);
}

// When several handles are ready the lowest position wins, so the caller's order is a priority. A
// timeout also returns -1, just like an error. The handles are only polled, not read: an event
// stays set until ResetEvent.
int WaitAny(const std::vector<int>& handles, int timeout_ms) {
  std::vector<pollfd> fds;
  for (int h : handles) fds.push_back({h, POLLIN, 0});
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    // A signal restarts the wait with the full timeout, not with what was left of it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    for (size_t i = 0; i < fds.size(); i++)
      if (fds[i].revents & (POLLIN | POLLERR | POLLNVAL)) return (fds[i].revents & POLLIN) ? static_cast<int>(i) : -1;
  }
}

// ---- devices ----

namespace {

uint32_t CodeOf(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return kErrFileNotFound;
    case EBUSY: return kErrSharingViolation;
    case EINVAL: return kErrInvalidParameter;
    case EBADF: return kErrInvalidHandle;
    default: return netif::CodeFromErrno(err);
  }
}

// Returns a descriptor the caller must close, or -1 with the errno in `err`. TUNSETIFF creates the
// interface when the name does not exist, and fails with EBUSY when another descriptor is already
// attached to it; Open and DeleteAdapter rely on the latter to detect a client.
int AttachTun(const std::string& ifname, int* err) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  ifreq ifr{};
  // IFF_TUN gives bare IP packets without an Ethernet header, and IFF_NO_PI leaves out the 4-byte
  // prefix, so the first byte read is the IP version and header length.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", ifname.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Owns the TUN descriptor and the stop event, and borrows the client's ring. The receive thread
// exists only after a ring was shared, and Close ends it.
class TunBackedDevice : public Device {
 public:
  TunBackedDevice(int fd, std::string ifname, uint32_t index)
      : fd_(fd), ifname_(std::move(ifname)), index_(index), stop_(CreateEvent()) {}
  ~TunBackedDevice() override {
    Close();
    CloseHandle(stop_);
  }

  uint32_t Control(uint32_t code, void*, size_t, void* out, size_t out_len, size_t* returned) override {
    if (returned) *returned = 0;
    if (!open_.load()) return kErrInvalidHandle;
    switch (code) {
      case kIoctlShareRing: {
        std::lock_guard l(mu_);
        // The size must match exactly, as slot offsets are computed from the constants without
        // further checks. A device takes one ring in its lifetime: `ring_` is never reset, so a
        // second share is refused.
        if (!out || out_len != kRingSize || ring_) return kErrInvalidParameter;
        ring_ = static_cast<uint8_t*>(out);
        // The thread reads the data event from the start of the ring as it begins, so the client
        // must have filled in that header before this control.
        rx_ = std::thread([this] { Receive(); });
        return kErrIoPending;
      }
      case kIoctlSendFrame: {
        auto* frame = static_cast<const uint8_t*>(out);
        // The frame arrives with a 14-byte Ethernet header, whose EtherType at bytes 12 and 13
        // must be 0x0800 (IPv4). TUN takes only the IP packet: a 74-byte frame is written as 60
        // bytes but reported as 74.
        if (!frame || out_len <= 14 || frame[12] != 0x08 || frame[13] != 0x00) return kErrInvalidParameter;
        ssize_t n = ::write(fd_, frame + 14, out_len - 14);
        if (n < 0) return CodeOf(errno);
        if (returned) *returned = out_len;
        return kOk;
      }
      case kIoctlAdapterUp: return netif::SetLinkUp(index_, true);
      default: return kErrInvalidFunction;
    }
  }

  void Close() override {
    // The exchange lets only the first call do the work, so the destructor may call Close again
    // after the client did.
    if (!open_.exchange(false)) return;
    // The order matters: the thread polls and reads `fd_`, so it must be woken and joined before
    // the descriptor is closed and its number can be reused.
    SetEvent(stop_);
    if (rx_.joinable()) rx_.join();  // the ring is the client's again
    ::close(fd_);
  }
  bool IsOpen() const override { return open_.load(); }
  std::string InterfaceName() const override { return ifname_; }
  uint64_t Dropped() const override { return dropped_.load(); }

 private:
  // Stores IPv4 packets from the adapter into the ring, in slot order, only
  // into free slots: the length and bytes first, then the empty flag, then
  // the data event.
  void Receive() {
    std::vector<uint8_t> buf(65536);
    size_t next = 0;
    int64_t data_event = 0;
    // The first 8 bytes of the ring header hold the client's event descriptor as a 64-bit value;
    // it is read once, so later changes to it have no effect.
    std::memcpy(&data_event, ring_, sizeof data_event);
    for (;;) {
      int which = WaitAny({fd_, stop_});
      // Position 0 is the TUN descriptor; the stop event (1) and a failed wait (-1) both end the
      // thread.
      if (which != 0) return;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      if ((buf[0] >> 4) != 4) continue;  // the ring carries IPv4 only
      // A slot is 4 bytes of length, 1500 of data and the empty flag at offset 1504. Slot 1, for
      // example, starts at 24 + 1505 = 1529.
      uint8_t* slot = ring_ + kRingHeader + next * kSlotSize;
      // Flag 1 means free, 0 means filled. On a drop `next` stays put, so the following packet
      // tries the same slot and the client finds no gaps in the order.
      if (static_cast<size_t>(n) > kSlotData || __atomic_load_n(slot + 1504, __ATOMIC_ACQUIRE) != 1) {
        dropped_++;
        continue;
      }
      uint32_t len = static_cast<uint32_t>(n);
      std::memcpy(slot + 4, buf.data(), len);
      StoreSlotLength(slot, len);
      // The release store publishes the length and bytes written above: a reader that sees 0 with
      // an acquire load also sees them complete.
      __atomic_store_n(slot + 1504, static_cast<uint8_t>(0), __ATOMIC_RELEASE);
      next = (next + 1) % kRingSlots;
      SetEvent(static_cast<int>(data_event));
    }
  }

  int fd_;
  std::string ifname_;
  uint32_t index_;
  int stop_;
  std::atomic<bool> open_{true};
  std::atomic<uint64_t> dropped_{0};
  // Keeps two concurrent share-ring controls from both finding `ring_` null and starting two
  // threads.
  std::mutex mu_;
  // Client memory, not freed here; it must stay valid until Close returns.
  uint8_t* ring_ = nullptr;
  std::thread rx_;
};

}  // namespace

uint32_t Open(const std::string& path, std::unique_ptr<Device>* out) {
  const std::string prefix = "\\\\.\\";
  if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return kErrFileNotFound;
  std::string description = path.substr(prefix.size());
  std::vector<netif::Interface> itfs;
  if (uint32_t rc = netif::ListInterfaces(AF_INET, &itfs)) return rc;
  for (auto& itf : itfs) {
    if (itf.description != description) continue;
    int err = 0;
    int fd = AttachTun(itf.name, &err);
    // An adapter that another client has open fails with EBUSY, which becomes
    // kErrSharingViolation; this is what makes Open exclusive.
    if (fd < 0) return CodeOf(err);
    *out = std::make_unique<TunBackedDevice>(fd, itf.name, itf.index);
    return kOk;
  }
  return kErrFileNotFound;
}

// ---- adapters ----

uint32_t CreateAdapter(const std::string& ifname, const std::string& description) {
  int err = 0;
  int fd = AttachTun(ifname, &err);
  if (fd < 0) return CodeOf(err);
  // Without the persist flag the interface would vanish as soon as the descriptor is closed below.
  int rc = ::ioctl(fd, TUNSETPERSIST, 1);
  err = errno;
  ::close(fd);
  if (rc < 0) return CodeOf(err);
  uint32_t index = 0;
  if (uint32_t r = netif::IndexOfName(ifname, &index)) return r;
  if (uint32_t r = netif::SetDescription(index, description)) return r;
  std::string key = netif::InterfaceKey(netif::AdapterName(index));
  // Written only when absent, so a name server already configured under this key is kept.
  if (!registry::GetString(key, "NameServer") && !registry::SetString(key, "NameServer", "")) {
    return kErrInvalidParameter;
  }
  return kOk;
}

uint32_t DeleteAdapter(const std::string& ifname, bool* busy) {
  if (busy) *busy = false;
  int err = 0;
  int fd = AttachTun(ifname, &err);
  if (fd < 0) {
    if (err == EBUSY && busy) *busy = true;
    return CodeOf(err);
  }
  // Clearing the flag deletes nothing by itself; the interface goes when the descriptor, its last
  // holder, is closed.
  int rc = ::ioctl(fd, TUNSETPERSIST, 0);
  err = errno;
  ::close(fd);
  return rc < 0 ? CodeOf(err) : kOk;
}

// ---- installation ----

namespace {

constexpr const char* kEnumKey = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\ROOT\\NET";
constexpr const char* kClassKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
// Held while free device numbers, store names and adapter numbers are chosen and recorded, so two
// threads of this process cannot pick the same one.
std::mutex g_install_mu;

std::string StoreDir() { return DataDir() + "/driverstore"; }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = s.find_first_not_of(" \t");
  return i == std::string::npos ? "" : s.substr(i);
}

std::string Unquote(std::string s) {
  s = Trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// The device's "Driver" value has the form class GUID, backslash, number, and is a path below the
// class key. Returns an empty string when the value is missing, which callers test before use.
std::string DriverKey(const std::string& instance_id) {
  auto guid = registry::GetString(std::string("HKLM\\SYSTEM\\CurrentControlSet\\Enum\\") + instance_id, "Driver");
  return guid ? std::string(kClassKey) + *guid : "";
}

bool HasId(const std::vector<std::string>& ids, const std::string& id) {
  for (auto& i : ids)
    if (strcasecmp(i.c_str(), id.c_str()) == 0) return true;
  return false;
}

// The next free adapter number, by the descriptions present.
int NextAdapterNumber() {
  std::vector<netif::Interface> itfs;
  netif::ListInterfaces(AF_INET, &itfs);
  // Takes the lowest gap: with adapters 1 and 3 present the result is 2.
  for (int k = 1;; k++) {
    std::string d = "TalvoVirtualAdapter-" + std::to_string(k);
    bool used = false;
    for (auto& itf : itfs) used |= itf.description == d;
    if (!used) return k;
  }
}

}  // namespace

uint32_t ReadInfClass(const std::string& inf_path, std::string* class_guid, std::string* class_name) {
  std::ifstream f(inf_path);
  if (!f) return kErrFileNotFound;
  std::string line, section;
  class_guid->clear();
  class_name->clear();
  while (std::getline(f, line)) {
    // Everything from the first semicolon on is a comment, even inside quotes. Trim also removes
    // the carriage return of CRLF files.
    line = Trim(line.substr(0, line.find(';')));
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line;
      continue;
    }
    if (strcasecmp(section.c_str(), "[Version]") != 0) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq)), value = Unquote(line.substr(eq + 1));
    if (strcasecmp(key.c_str(), "ClassGuid") == 0) *class_guid = value;
    // Names longer than 31 characters are cut. If a key is repeated in the section, its last value
    // counts.
    if (strcasecmp(key.c_str(), "Class") == 0) *class_name = value.substr(0, 31);
  }
  if (class_guid->empty() || class_name->empty()) return 0xE0000101;  // no class in the INF
  return kOk;
}

uint32_t CreateDeviceNode(const std::string& class_name, const std::string& class_guid,
                          const std::vector<std::string>& hardware_ids, std::string* instance_id) {
  std::lock_guard l(g_install_mu);
  auto existing = registry::SubKeys(kEnumKey);
  int n = 0;
  while (std::find(existing.begin(), existing.end(), fmt::format("{:04}", n)) != existing.end()) n++;
  std::string id = fmt::format("{:04}", n);
  std::string key = std::string(kEnumKey) + "\\" + id;
  // "Driver" only names the driver key here; UpdateDriver writes the first value below it.
  if (!registry::SetMultiString(key, "HardwareID", hardware_ids) || !registry::SetString(key, "Class", class_name) ||
      !registry::SetString(key, "ClassGUID", class_guid) ||
      !registry::SetString(key, "Driver", class_guid + "\\" + id)) {
    return kErrInvalidParameter;
  }
  *instance_id = "ROOT\\NET\\" + id;
  return kOk;
}

uint32_t ListDevices(std::vector<DeviceRecord>* out) {
  out->clear();
  for (const auto& sub : registry::SubKeys(kEnumKey)) {
    std::string key = std::string(kEnumKey) + "\\" + sub;
    DeviceRecord d;
    d.instance_id = "ROOT\\NET\\" + sub;
    if (auto v = registry::GetMultiString(key, "HardwareID")) d.hardware_ids = *v;
    if (auto v = registry::GetMultiString(key, "CompatibleIDs")) d.compatible_ids = *v;
    if (auto v = registry::GetString(key, "TunName")) d.ifname = *v;
    std::string dk = DriverKey(d.instance_id);
    if (!dk.empty()) {
      if (auto v = registry::GetString(dk, "InfPath")) d.inf_name = *v;
    }
    out->push_back(std::move(d));
  }
  return kOk;
}

uint32_t UpdateDriver(const std::string& hardware_id, const std::string& inf_path, uint32_t flags, bool* reboot) {
  (void)flags;
  if (reboot) *reboot = false;
  auto inf = ReadFile(inf_path);
  if (!inf) return kErrFileNotFound;
  std::vector<DeviceRecord> devices;
  ListDevices(&devices);
  std::vector<DeviceRecord*> matching;
  for (auto& d : devices)
    if (HasId(d.hardware_ids, hardware_id)) matching.push_back(&d);
  if (matching.empty()) return kErrNoSuchDevinst;
  std::lock_guard l(g_install_mu);
  // One copy per package in the store.
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(StoreDir(), ec);
  std::string name;
  // Stops at the first name that is free or already holds the same bytes. If oem0.inf differs and
  // oem1.inf is identical, oem1.inf is reused and nothing is written.
  for (int k = 0; name.empty(); k++) {
    std::string candidate = fmt::format("oem{}.inf", k);
    std::string path = StoreDir() + "/" + candidate;
    if (!fs::exists(path, ec)) {
      if (!WriteFileAtomic(path, *inf, 0644)) return kErrInvalidParameter;
      name = candidate;
    } else if (auto have = ReadFile(path); have && *have == *inf) {
      name = candidate;
    }
  }
  for (auto* d : matching) {
    std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" + d->instance_id;
    // A device that already has an adapter keeps it and only gets the new INF name, so a repeated
    // update creates no second interface.
    if (d->ifname.empty()) {
      // Computed anew for each device, because the adapter made in the previous round now occupies
      // its number.
      int k = NextAdapterNumber();
      std::string ifname = "talvo" + std::to_string(k);
      if (uint32_t rc = CreateAdapter(ifname, "TalvoVirtualAdapter-" + std::to_string(k))) return rc;
      if (!registry::SetString(key, "TunName", ifname)) return kErrInvalidParameter;
    }
    if (!registry::SetString(DriverKey(d->instance_id), "InfPath", name)) return kErrInvalidParameter;
  }
  return kOk;
}

uint32_t RemoveDevice(const std::string& instance_id, bool* reboot) {
  if (reboot) *reboot = false;
  std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" + instance_id;
  if (!registry::KeyExists(key)) return kErrNoSuchDevinst;
  if (auto tun = registry::GetString(key, "TunName"); tun && !tun->empty()) {
    bool busy = false;
    uint32_t rc = DeleteAdapter(*tun, &busy);
    if (busy && reboot) *reboot = true;  // goes when its last client lets go
    // A busy adapter does not stop the removal: the records still go and `reboot` reports the
    // rest. Other failures return before any key is deleted.
    if (rc != kOk && !busy && rc != kErrFileNotFound) return rc;
  }
  // Must be read before the device key is deleted, since the path comes from that key's "Driver"
  // value.
  std::string dk = DriverKey(instance_id);
  // The driver key may never have been written (a node whose install did not
  // get that far); the device node itself was checked above.
  if (!dk.empty()) base::IgnoreError(registry::DeleteKey(dk), "a driver key that is already gone is what we want");
  if (!registry::DeleteKey(key)) return kErrInvalidParameter;
  return kOk;
}

uint32_t DeleteDriverPackage(const std::string& inf_name) {
  std::vector<DeviceRecord> devices;
  ListDevices(&devices);
  for (auto& d : devices)
    if (strcasecmp(d.inf_name.c_str(), inf_name.c_str()) == 0) return kErrInfInUse;
  std::error_code ec;
  // A name with a slash is refused as not found, before any path is built from it.
  if (inf_name.find('/') != std::string::npos || !std::filesystem::remove(StoreDir() + "/" + inf_name, ec))
    return kErrFileNotFound;
  return kOk;
}

}  // namespace platform::vadapter
