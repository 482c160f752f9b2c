/*
 * Keeps the record of a run in two forms: a transcript in memory and pcap files on disk. Entries
 * go in through Transcript::Add; the query methods hand out copies, and Failed, FindCheck and
 * Summary are built on Checks. PcapWriter writes a file header in Open and one record for each
 * Write, with ExportedPdu wrapping the NAS PDU in the tags a reader needs. Both classes guard
 * their state with a mutex of their own.
 */
#include "tools/edgesim/record.h"

#include <chrono>

#include <fmt/format.h>

#include "tools/edgesim/link.h"

namespace edgesim {

void Transcript::Add(Entry e) {
  std::lock_guard l(mu_);
  entries_.push_back(std::move(e));
}

// Returns a copy, so the caller can go through it without the lock while entries are still being
// added.
std::vector<Entry> Transcript::Entries() const {
  std::lock_guard l(mu_);
  return entries_;
}

std::vector<Check> Transcript::Checks() const {
  std::lock_guard l(mu_);
  std::vector<Check> out;
  for (const auto& e : entries_) out.insert(out.end(), e.checks.begin(), e.checks.end());
  return out;
}

// Takes no lock itself: Checks does, and locking the same std::mutex twice in one thread is
// undefined.
std::vector<Check> Transcript::Failed() const {
  std::vector<Check> out;
  for (auto& c : Checks())
    if (!c.ok) out.push_back(std::move(c));
  return out;
}

std::optional<Check> Transcript::FindCheck(std::string_view name) const {
  for (auto& c : Checks())
    if (c.name == name) return c;
  return std::nullopt;
}

// Without `dir` both directions match. The result is in the order the entries were added.
std::vector<Entry> Transcript::Find(std::string_view type, std::optional<Dir> dir) const {
  std::lock_guard l(mu_);
  std::vector<Entry> out;
  for (const auto& e : entries_)
    if (e.type == type && (!dir || e.dir == *dir)) out.push_back(e);
  return out;
}

std::string Transcript::Summary() const {
  std::string out;
  for (const auto& c : Checks()) out += fmt::format("{:<4} {:<28} {}\n", c.ok ? "ok" : "FAIL", c.name, c.detail);
  return out;
}

namespace {

// The tags inside a packet are big-endian, unlike the pcap fields around them, which putLE writes.
void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Shifts the octets out one by one, so the file is the same whatever the byte order of the
// machine.
template <typename T>
void putLE(std::FILE* f, T v) {
  uint8_t b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  std::fwrite(b, 1, sizeof b, f);
}

constexpr uint16_t kTagProtoName = 12;
constexpr uint16_t kTagIpv4Src = 20;
constexpr uint16_t kTagIpv4Dst = 21;
constexpr uint32_t kLinkTypeUpperPdu = 252;

}  // namespace

Bytes ExportedPdu(Dir dir, std::span<const uint8_t> pdu) {
  Bytes b;
  const std::string_view proto = "nas-5gs";
  put16(b, kTagProtoName);
  // The name is padded with zeros to a multiple of four octets.
  const std::size_t padded = (proto.size() + 3) / 4 * 4;
  put16(b, static_cast<uint16_t>(padded));
  b.insert(b.end(), proto.begin(), proto.end());
  b.resize(b.size() + padded - proto.size(), 0);
  // Dereferenced without a test because both tags are constants in dotted form.
  const auto ue = *link::ParseIPv4(kUeTag);
  const auto nw = *link::ParseIPv4(kNetworkTag);
  const auto& src = dir == Dir::FromUe ? ue : nw;
  const auto& dst = dir == Dir::FromUe ? nw : ue;
  put16(b, kTagIpv4Src);
  put16(b, 4);
  b.insert(b.end(), src.begin(), src.end());
  put16(b, kTagIpv4Dst);
  put16(b, 4);
  b.insert(b.end(), dst.begin(), dst.end());
  put16(b, 0);  // end of options
  put16(b, 0);
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

PcapWriter::~PcapWriter() { Close(); }

// Opening again closes the file before it. After a failure `f_` is null, and Write then drops its
// packets silently.
base::Status PcapWriter::Open(const std::string& path) {
  std::lock_guard l(mu_);
  if (f_) std::fclose(f_);
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) return base::Failf("cannot write {}", path);
  // A reader learns the byte order, and that times are in microseconds, from how this number is
  // stored.
  putLE<uint32_t>(f_, 0xa1b2c3d4);
  putLE<uint16_t>(f_, 2);
  putLE<uint16_t>(f_, 4);
  putLE<uint32_t>(f_, 0);
  putLE<uint32_t>(f_, 0);
  putLE<uint32_t>(f_, 65535);
  putLE<uint32_t>(f_, kLinkTypeUpperPdu);
  std::fflush(f_);
  return {};
}

void PcapWriter::Write(base::TimePoint at, Dir dir, std::span<const uint8_t> pdu) {
  std::lock_guard l(mu_);
  if (!f_) return;
  const Bytes pkt = ExportedPdu(dir, pdu);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  // Seconds and the rest in microseconds: 2500000 gives 2 and 500000.
  putLE<uint32_t>(f_, static_cast<uint32_t>(us / 1000000));
  putLE<uint32_t>(f_, static_cast<uint32_t>(us % 1000000));
  // Length stored and length on the wire; they are equal because packets are not cut.
  putLE<uint32_t>(f_, static_cast<uint32_t>(pkt.size()));
  putLE<uint32_t>(f_, static_cast<uint32_t>(pkt.size()));
  std::fwrite(pkt.data(), 1, pkt.size(), f_);
  std::fflush(f_);
}

void PcapWriter::Close() {
  std::lock_guard l(mu_);
  if (f_) std::fclose(f_);
  // Makes a second Close, such as the destructor's, and any later Write do nothing.
  f_ = nullptr;
}

}  // namespace edgesim
