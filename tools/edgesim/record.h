// What the simulator records of a run: a transcript of every message both
// ways with the checks made on it, and pcap files of NAS PDUs as exported
// PDUs for Wireshark's "nas-5gs" dissector. The direction is in the exported
// PDU's IPv4 source and destination: uplink from kUeTag to kNetworkTag,
// downlink the other way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "tools/edgesim/security.h"

namespace edgesim {

inline constexpr const char* kUeTag = "10.0.0.1";
inline constexpr const char* kNetworkTag = "10.0.0.2";

enum class Dir { ToUe, FromUe };

struct Check {
  std::string name;  // "eap.identifier", "nas.mac", "kn3iwf", ...
  bool ok = false;
  std::string detail;
  bool operator==(const Check&) const = default;
};

struct Entry {
  base::TimePoint at;
  std::string step;  // "reg-request", "auth", "smc", "key", "completion", ...
  Dir dir = Dir::ToUe;
  std::string channel;     // "link", "tcp", "inner", "world"
  std::string type;        // message short name ("5g-start", "reg-request", "smc", "pdu-accept", ...)
  std::string protection;  // "plain", "integrity", "ciphered", "new-context", ...
  Bytes wire;              // the octets sent or received (link datagram or NAS PDU)
  Bytes plain;             // the plain NAS message, when there is one
  std::vector<Check> checks;
  std::string note;  // fault or event worth knowing ("dropped", "dup", ...)
};

class Transcript {
 public:
  void Add(Entry e);
  std::vector<Entry> Entries() const;
  // Every check of every entry, in order.
  std::vector<Check> Checks() const;
  std::vector<Check> Failed() const;
  // The first check named `name`, if any.
  std::optional<Check> FindCheck(std::string_view name) const;
  // Entries of message `type` in direction `dir`.
  std::vector<Entry> Find(std::string_view type, std::optional<Dir> dir = std::nullopt) const;
  std::size_t Count(std::string_view type, std::optional<Dir> dir = std::nullopt) const {
    return Find(type, dir).size();
  }
  // One line a check ("ok   eap.identifier  ..." / "FAIL ..."), for the program.
  std::string Summary() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// A pcap file (link type 252, Wireshark upper PDU) of NAS PDUs.
class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  base::Status Open(const std::string& path);
  bool IsOpen() const { return f_ != nullptr; }
  // One packet; flushed at once so a reader sees it while the run goes on.
  void Write(base::TimePoint at, Dir dir, std::span<const uint8_t> pdu);
  void Close();

 private:
  std::mutex mu_;
  std::FILE* f_ = nullptr;
};

// The exported-PDU packet of one NAS PDU (tags: protocol name "nas-5gs",
// IPv4 source and destination, end).
Bytes ExportedPdu(Dir dir, std::span<const uint8_t> pdu);

}  // namespace edgesim
