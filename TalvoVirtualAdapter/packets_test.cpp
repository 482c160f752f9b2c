// Packets through the virtual adapter's ring, against the kernel over a TUN device.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/packets.h"
#include "TalvoVirtualAdapter/testing/testutil.h"
#include "platform/process.h"

namespace talvo {
namespace {

using namespace talvo::test;
namespace vad = platform::vadapter;

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

class Packets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vad::CreateAdapter("tvdata", "TalvoVirtualAdapter-2"), 0u);
    Ip({"addr", "add", "10.123.0.1/24", "dev", "tvdata"});
    ClearLog();
    ASSERT_EQ(TunCreate("\\\\.\\TalvoVirtualAdapter-2", &dev_), 0u) << LogText();
    ASSERT_EQ(TunUp(dev_), 0u);
  }
  void TearDown() override {
    if (dev_) {
      EXPECT_EQ(TunDestroy(&dev_), 0u);
    }
    EXPECT_EQ(dev_, nullptr);
    EXPECT_EQ(vad::DeleteAdapter("tvdata"), 0u);
  }
  // Sends a UDP datagram of `payload` bytes toward the adapter's network.
  void SendUdp(size_t payload, uint32_t seq = 0) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    inet_pton(AF_INET, "10.123.0.2", &to.sin_addr);
    std::vector<uint8_t> data(payload, 0xab);
    if (payload >= 4) std::memcpy(data.data(), &seq, 4);
    ASSERT_EQ(sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload));
    close(s);
  }
  // Reads as a client does: peek, then read.
  uint32_t ReadOne(uint8_t* buf, uint32_t size, uint32_t* len) {
    for (;;) {
      uint32_t peek = 0;
      uint32_t rc = TunRead(dev_, nullptr, 0, &peek);
      if (rc != 0) return rc;
      if (peek != 0) return TunRead(dev_, buf, size, len);
    }
  }
  PTUN_DEVICE dev_ = nullptr;
};

TEST_F(Packets, CreateArgumentsAndMissingDevice) {
  PTUN_DEVICE d = nullptr;
  EXPECT_EQ(TunCreate(nullptr, &d), 4u);
  EXPECT_EQ(TunCreate("\\\\.\\TalvoVirtualAdapter-2", nullptr), 4u);
  EXPECT_EQ(TunCreate("\\\\.\\TalvoVirtualAdapter-7", &d), 1u);
  EXPECT_NE(LogText().find("TunCreate: CreateFile: Failed: 2\n"), std::string::npos);
  EXPECT_EQ(TunCreate("\\\\.\\TalvoVirtualAdapter-2", &d), 1u);  // opened already, not shared
  EXPECT_NE(LogText().find("TunCreate: CreateFile: Failed: 32\n"), std::string::npos);
  EXPECT_EQ(d, nullptr);
  uint8_t buf[64];
  EXPECT_EQ(TunWrite(dev_, buf + 14, 0), 4u);
  EXPECT_EQ(TunWrite(nullptr, buf + 14, 20), 4u);
  EXPECT_EQ(TunRead(nullptr, buf, sizeof buf, nullptr), 4u);
  EXPECT_EQ(TunUp(nullptr), 4u);
  EXPECT_EQ(TunSetDestroyEvent(nullptr), 4u);
  PTUN_DEVICE none = nullptr;
  EXPECT_EQ(TunDestroy(&none), 0u);
  EXPECT_EQ(TunDestroy(nullptr), 0u);
  // The frame header: the data adapter's address (a TUN has none: zero), the fixed peer, IPv4.
  const uint8_t want[14] = {0, 0, 0, 0, 0, 0, 0x4c, 0x4c, 0xbd, 0xad, 0xd2, 0x47, 0x08, 0x00};
  EXPECT_EQ(std::memcmp(dev_->header, want, 14), 0);
  EXPECT_EQ(std::string(dev_->TunInterface), "\\\\.\\TalvoVirtualAdapter-2");
}

// A ping toward the adapter's network comes out of TunRead; the reply given to
// TunWrite reaches ping through the kernel.
TEST_F(Packets, PingThroughTheRing) {
  auto ping = std::async(std::launch::async, [] {
    return platform::Run("ping", {"-c", "1", "-W", "2", "-s", "56", "10.123.0.2"});
  });
  alignas(16) uint8_t storage[2 + 14 + 1600];
  uint8_t* frame = storage + 2;  // the packet itself 4-byte aligned
  uint8_t* pkt = frame + 14;
  uint32_t len = 0;
  ASSERT_EQ(ReadOne(pkt, 1600, &len), 0u);
  ASSERT_EQ(len, 84u);  // 20 IP + 8 ICMP + 56
  auto* ip = reinterpret_cast<iphdr*>(pkt);
  ASSERT_EQ(ip->protocol, IPPROTO_ICMP);
  auto* icmp = reinterpret_cast<icmphdr*>(pkt + ip->ihl * 4);
  ASSERT_EQ(icmp->type, ICMP_ECHO);
  // Turn it into the echo reply.
  std::swap(ip->saddr, ip->daddr);
  ip->check = 0;
  ip->check = htons(Checksum(pkt, ip->ihl * 4));
  icmp->type = ICMP_ECHOREPLY;
  icmp->checksum = 0;
  icmp->checksum = htons(Checksum(pkt + ip->ihl * 4, len - ip->ihl * 4));
  std::memset(frame, 0xee, 14);
  ASSERT_EQ(TunWrite(dev_, pkt, len), 0u);
  // The frame header was written into the 14 bytes before the packet.
  EXPECT_EQ(frame[6], 0x4c);
  EXPECT_EQ(frame[12], 0x08);
  auto r = ping.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out;
  EXPECT_NE(r->out.find("1 received"), std::string::npos) << r->out;
}

TEST_F(Packets, SizeLimitDropsTheLongPacketAndGoesOn) {
  SendUdp(1243);  // 20 + 8 + 1243 = 1271 bytes
  SendUdp(1242);  // 1270 bytes
  uint8_t buf[1600];
  uint32_t len = 0;
  EXPECT_EQ(ReadOne(buf, sizeof buf, &len), 1u);
  EXPECT_NE(LogText().find("FAILURE: Datasize is greater than 1500, 1271, TunIndex : 0, Interface : "
                           "\\\\.\\TalvoVirtualAdapter-2\n"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(ReadOne(buf, sizeof buf, &len), 0u);
  EXPECT_EQ(len, 1270u);
  EXPECT_EQ(dev_->TunIndex, 2u);
}

TEST_F(Packets, ReadOfAFreeSlotAndPeekResetsTheEvent) {
  SendUdp(10);
  uint8_t buf[1600];
  uint32_t len = 0;
  ASSERT_EQ(ReadOne(buf, sizeof buf, &len), 0u);
  // The event is left signalled by the read: a read now finds the slot free.
  ClearLog();
  EXPECT_EQ(TunRead(dev_, buf, sizeof buf, &len), 1u);
  EXPECT_NE(LogText().find("TR: 1 index is empty slot, value: 1 , TunInterface : "), std::string::npos) << LogText();
  // A peek finds it free, reports 0 and resets the event: the next call waits.
  uint32_t peek = 99;
  EXPECT_EQ(TunRead(dev_, nullptr, 0, &peek), 0u);
  EXPECT_EQ(peek, 0u);
  auto waiting = std::async(std::launch::async, [&] {
    uint32_t l = 0;
    return TunRead(dev_, nullptr, 0, &l);
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  SendUdp(10);
  EXPECT_EQ(waiting.get(), 0u);
}

TEST_F(Packets, RingWrapsAfterTheLastSlot) {
  constexpr uint32_t kCount = vad::kRingSlots + 5;
  std::atomic<uint32_t> received{0};
  std::atomic<bool> in_order{true};
  std::thread reader([&] {
    uint8_t buf[1600];
    uint32_t len = 0;
    while (received.load() < kCount) {
      if (ReadOne(buf, sizeof buf, &len) != 0) return;
      uint32_t seq = 0;
      std::memcpy(&seq, buf + 28, 4);
      if (seq != received.load()) in_order = false;
      received++;
    }
  });
  for (uint32_t i = 0; i < kCount; i++) {
    while (i - received.load() > 200) std::this_thread::yield();  // keep within the kernel's queue
    SendUdp(16, i);
  }
  reader.join();
  EXPECT_EQ(received.load(), kCount);
  EXPECT_TRUE(in_order.load());
  EXPECT_EQ(dev_->TunIndex, 5u);
  EXPECT_EQ(dev_->device->Dropped(), 0u);
}

TEST_F(Packets, StopEventWakesABlockedReaderAndEveryLaterRead) {
  auto reader = std::async(std::launch::async, [&] {
    uint32_t l = 0;
    return TunRead(dev_, nullptr, 0, &l);
  });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_EQ(TunSetDestroyEvent(dev_), 0u);
  EXPECT_EQ(reader.get(), 1u);
  SendUdp(10);
  uint8_t buf[1600];
  uint32_t len = 0;
  EXPECT_EQ(TunRead(dev_, buf, sizeof buf, &len), 1u);
  EXPECT_NE(LogText().find("TunWaitForEvent: Tun->hDestroyEvent signaled\n"), std::string::npos);
  EXPECT_NE(LogText().find("TR: Wait for event failed["), std::string::npos);
}

// Destroy with a reader still waiting: the reader is woken and has left
// before the ring is freed (ASan would see a late touch).
TEST_F(Packets, DestroyWaitsForTheWaitingReader) {
  std::atomic<bool> started{false};
  std::thread reader([&] {
    uint32_t l = 0;
    started = true;
    EXPECT_EQ(TunRead(dev_, nullptr, 0, &l), 1u);
  });
  while (!started) std::this_thread::yield();
  for (;;) {  // until the reader waits inside TunRead
    std::lock_guard l(dev_->readers_mu);
    if (dev_->readers == 1) break;
  }
  PTUN_DEVICE d = dev_;
  EXPECT_EQ(TunDestroy(&d), 0u);
  EXPECT_EQ(d, nullptr);
  reader.join();
  dev_ = nullptr;
}

}  // namespace
}  // namespace talvo
