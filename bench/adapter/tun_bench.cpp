// Packets through a virtual adapter: TunWrite -> kernel -> TunRead (an ICMP
// echo request written into the adapter, the kernel's echo reply read back
// from the ring), at 64 and 1270 bytes, against a plain read/write loop on a
// TUN descriptor as the limit. Latency p99 is reported per round trip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "TalvoVirtualAdapter/internal.h"
#include "bench/adapter/bench_netns.h"
#include "platform/process.h"
#include "platform/vadapter/vadapter.h"

namespace {

// The Internet checksum: sums big-endian 16-bit words, pads an odd last byte with a zero, folds
// the carries back in (0x10001 becomes 0x0002) and inverts. The result is in host order, so
// callers apply htons, and the checksum field must be zero while it is summed.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An echo request of `total` bytes from `src` to `dst`, written at `p`.
void EchoRequest(uint8_t* p, size_t total, const char* src, const char* dst, uint16_t seq) {
  // Zeroing first also clears both checksum fields, which the sums below depend on. `total` must
  // cover at least the 20-byte IP header and the 8-byte ICMP header.
  std::memset(p, 0, total);
  auto* ip = reinterpret_cast<iphdr*>(p);
  ip->version = 4;
  // The header length counts 32-bit words: 5 means 20 bytes, which is why the ICMP header starts
  // at p + 20.
  ip->ihl = 5;
  ip->tot_len = htons(static_cast<uint16_t>(total));
  ip->ttl = 64;
  ip->protocol = IPPROTO_ICMP;
  inet_pton(AF_INET, src, &ip->saddr);
  inet_pton(AF_INET, dst, &ip->daddr);
  ip->check = htons(Checksum(p, 20));
  auto* icmp = reinterpret_cast<icmphdr*>(p + 20);
  icmp->type = ICMP_ECHO;
  icmp->un.echo.id = htons(0x7a1c);
  icmp->un.echo.sequence = htons(seq);
  // This sum covers the ICMP header and the payload, so it comes after the type, id and sequence
  // are set.
  icmp->checksum = htons(Checksum(p + 20, total - 20));
}

// Holds both devices for the whole run. The kernel owns the .1 address of each subnet; the .2 peer
// exists only as the source of the written requests, so the kernel routes its replies back out
// through the same device.
struct Setup {
  PTUN_DEVICE dev = nullptr;
  int plain = -1;
  Setup() {
    EnterBenchNamespace();
    platform::vadapter::CreateAdapter("bt2", "TalvoVirtualAdapter-2");
    benchrun::MustRun("ip", {"addr", "add", "10.124.0.1/24", "dev", "bt2"});
    if (TunCreate("\\\\.\\TalvoVirtualAdapter-2", &dev) != 0 || TunUp(dev) != 0) std::exit(1);
    // The plain loop's own TUN device.
    plain = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    // IFF_NO_PI drops the four-byte prefix, so a packet read here starts at its IP header and the
    // byte offsets used in the read loops hold.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "plain0");
    if (::ioctl(plain, TUNSETIFF, &ifr) < 0) std::exit(1);
    benchrun::MustRun("ip", {"addr", "add", "10.125.0.1/24", "dev", "plain0"});
    benchrun::MustRun("ip", {"link", "set", "plain0", "up"});
  }
};

Setup& S() {
  static Setup s;
  return s;
}

// Asks for the next packet's length with a null buffer, then reads it; a zero length just asks
// again. Packets whose byte 9, the IPv4 protocol field, is not ICMP are consumed and skipped.
// Returns 0 when either read fails.
uint32_t ReadOne(PTUN_DEVICE dev, uint8_t* buf, uint32_t size) {
  for (;;) {
    uint32_t len = 0;
    if (TunRead(dev, nullptr, 0, &len) != 0) return 0;
    if (len != 0) {
      if (TunRead(dev, buf, size, &len) != 0) return 0;
      if (buf[9] == IPPROTO_ICMP) return len;
    }
  }
}

// Sorts the samples in place and picks by index: of 200 samples, p50 is index 100 and p99 is index
// 198. With no samples the two counters are left out.
void Report(benchmark::State& state, std::vector<double>& lat) {
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RingRoundTrip(benchmark::State& state) {
  auto& s = S();
  size_t total = static_cast<size_t>(state.range(0));
  alignas(16) uint8_t storage[2 + 14 + 1600];
  // The offset of 16 keeps the packet 16-byte aligned and leaves 16 writable bytes in front of it.
  uint8_t* pkt = storage + 16;
  uint8_t in[1600];
  std::vector<double> lat;
  uint16_t seq = 0;
  for (auto _ : state) {
    // Built before the clock starts, so the checksums stay out of the latency sample. The sequence
    // wraps after 65535, which is harmless because replies are not matched by it.
    EchoRequest(pkt, total, "10.124.0.2", "10.124.0.1", seq++);
    auto t0 = std::chrono::steady_clock::now();
    TunWrite(s.dev, pkt, static_cast<uint32_t>(total));
    ReadOne(s.dev, in, sizeof in);
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, lat);
}
// The argument is the whole IP packet: 64 bytes leave 36 of payload after the two headers.
BENCHMARK(BM_RingRoundTrip)->Arg(64)->Arg(1270)->Unit(benchmark::kMicrosecond);

void BM_PlainTunRoundTrip(benchmark::State& state) {
  auto& s = S();
  size_t total = static_cast<size_t>(state.range(0));
  alignas(16) uint8_t pkt[1600];
  uint8_t in[2000];
  std::vector<double> lat;
  uint16_t seq = 0;
  for (auto _ : state) {
    EchoRequest(pkt, total, "10.125.0.2", "10.125.0.1", seq++);
    auto t0 = std::chrono::steady_clock::now();
    [[maybe_unused]] ssize_t w = ::write(s.plain, pkt, total);
    for (;;) {
      ssize_t n = ::read(s.plain, in, sizeof in);
      // The high nibble of the first byte is the IP version; checking it keeps IPv6 packets the
      // kernel sends on the device from being taken for a reply.
      if (n > 0 && (in[0] >> 4) == 4 && in[9] == IPPROTO_ICMP) break;
    }
    lat.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, lat);
}
BENCHMARK(BM_PlainTunRoundTrip)->Arg(64)->Arg(1270)->Unit(benchmark::kMicrosecond);

// Bursts of 64 requests, then their 64 replies: packets per second.
void BM_RingBurst(benchmark::State& state) {
  auto& s = S();
  size_t total = static_cast<size_t>(state.range(0));
  alignas(16) uint8_t storage[2 + 14 + 1600];
  uint8_t* pkt = storage + 16;
  uint8_t in[1600];
  uint16_t seq = 0;
  for (auto _ : state) {
    // All 64 writes come before the first read, so replies queue up meanwhile. Building the
    // requests is part of the measured time here, unlike in the latency samples.
    for (int i = 0; i < 64; i++) {
      EchoRequest(pkt, total, "10.124.0.2", "10.124.0.1", seq++);
      TunWrite(s.dev, pkt, static_cast<uint32_t>(total));
    }
    for (int i = 0; i < 64; i++) ReadOne(s.dev, in, sizeof in);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_RingBurst)->Arg(64)->Arg(1270)->Unit(benchmark::kMicrosecond);

void BM_PlainTunBurst(benchmark::State& state) {
  auto& s = S();
  size_t total = static_cast<size_t>(state.range(0));
  alignas(16) uint8_t pkt[1600];
  uint8_t in[2000];
  uint16_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < 64; i++) {
      EchoRequest(pkt, total, "10.125.0.2", "10.125.0.1", seq++);
      [[maybe_unused]] ssize_t w = ::write(s.plain, pkt, total);
    }
    // Only ICMP replies advance the count; failed reads and other packets do not.
    for (int got = 0; got < 64;) {
      ssize_t n = ::read(s.plain, in, sizeof in);
      if (n > 0 && (in[0] >> 4) == 4 && in[9] == IPPROTO_ICMP) got++;
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_PlainTunBurst)->Arg(64)->Arg(1270)->Unit(benchmark::kMicrosecond);

}  // namespace
