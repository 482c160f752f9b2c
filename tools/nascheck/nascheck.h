// nascheck: checks encoded NAS PDUs against Wireshark's nas-5gs dissector.
//
//   std::vector<std::vector<uint8_t>> pdus = {...};           // plain or protected NAS PDUs
//   auto pkts = nascheck::Dissect(pdus, nascheck::PcapPath("registration"));
//   ASSERT_TRUE(pkts) << pkts.error().Text();
//   EXPECT_EQ((*pkts)[0].Problems(), std::vector<std::string>{});   // nothing malformed
//   EXPECT_EQ((*pkts)[0].Value("nas_5gs.mm.message_type"), "0x41");
//   EXPECT_EQ((*pkts)[0].Value("e212.mcc"), "208");
//
// Dissect writes every PDU as one packet of a single pcap (text2pcap, exported
// PDU with the dissector name "nas-5gs") and runs tshark once over it
// (-T json), so a whole table of messages costs one tshark start (~0.5 s).
// The pcap stays where PcapPath puts it, for inspection with Wireshark.
// Field names are tshark's (`tshark -G fields | grep nas_5gs`); values are the
// texts tshark prints in its JSON ("0x41", "208", "1").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"

namespace nascheck {

struct Expert {
  std::string message;
  uint32_t severity = 0;  // Wireshark's PI_* value: 0x200000 chat, 0x400000 note, 0x600000 warn, 0x800000 error
};

struct Packet {
  base::Json layers;            // the packet's "layers" object as tshark printed it
  bool malformed = false;       // a "Malformed Packet" item is present
  std::vector<Expert> experts;  // every expert item, in tree order

  // Every value of `field` anywhere in the tree, in tree order.
  std::vector<std::string> Values(std::string_view field) const;
  // The first value of `field`, or "" when it is absent.
  std::string Value(std::string_view field) const;
  bool Has(std::string_view field) const { return !Values(field).empty(); }
  // What makes the packet suspect: "Malformed Packet", every expert of warning
  // level or above, and the "Extraneous Data" note. Empty for a clean packet.
  std::vector<std::string> Problems() const;
};

// Where a test's pcap goes: $NASCHECK_DIR (set by ctest to a folder of the
// build tree) or $TMPDIR/nascheck, created when missing, + "/<name>.pcap".
std::string PcapPath(std::string_view name);

// Writes `pdus` into `pcapPath` and dissects them. `tsharkArgs` are added to
// the tshark call (e.g. {"-o", "nas-5gs.null_decipher:TRUE"}). The result has
// one Packet per PDU, in order. Fails when text2pcap or tshark cannot run or
// their output cannot be read.
base::Result<std::vector<Packet>> Dissect(const std::vector<std::vector<uint8_t>>& pdus, const std::string& pcapPath,
                                          const std::vector<std::string>& tsharkArgs = {});

// Whether text2pcap and tshark are installed.
bool Available();

}  // namespace nascheck
