/*
 * Checks the byte layouts and the message codec declared in link.h by comparing them with
 * hand-written hex. Values are either parsed from hex and compared field by field, or encoded and
 * compared byte by byte; several tests then feed truncated prefixes of the same bytes and expect a
 * refusal. Unhex and Encode are the shared ways in and out of wire form. The log test swaps the
 * process-wide log output and level, and puts both back before it inspects the captured lines.
 */
#include "ueapp/app/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Spaces are dropped so that test data can be grouped by field. Bad hex records a failure that
// quotes the text and yields no bytes, and the test carries on.
Bytes Unhex(const std::string& s) {
  std::string clean;
  for (char c : s) {
    if (c != ' ') clean += c;
  }
  auto b = base::Unhex(clean);
  EXPECT_TRUE(b.has_value()) << s;
  return b.value_or(Bytes{});
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
// After a failed marshal the writer's bytes are still returned.
Bytes Encode(const app::N3iwfEap5gUDPMsg& m) {
  app::ByteWriter w;
  EXPECT_TRUE(app::marshalUDPMsg(w, m).has_value());
  return w.Take();
}

TEST(UeLinkLayouts, EapCompletionParameters) {
  app::IkeSaParams p;
  // Four 32-bit fields in 16 bytes, read high byte first: 00000007 becomes 7.
  ASSERT_TRUE(app::ReadIkeSaParams(Unhex("00000007 C0A80105 647CA8C0 72170000"), p).has_value());
  EXPECT_EQ(p.ikeID, 7u);
  EXPECT_EQ(app::Unit32IPAddrToString_reverse(p.ueIP), "192.168.1.5");
  EXPECT_EQ(app::Unit32IPAddrToString(p.nasIP), "192.168.124.100");
  // The port is the upper half of the field with its two bytes swapped: 0x7217 becomes 0x1772,
  // which is 6002.
  EXPECT_EQ(app::convUint32PortToUint16Port(p.nasPort), 6002);
  // Bytes 2 and 3 of the port field are not part of the port.
  EXPECT_EQ(app::convUint32PortToUint16Port(0x7217ABCDu), 6002);

  // A value shorter than its fields: what is there is read, the rest stays 0.
  app::IkeSaParams shortP;
  // Ten bytes hold two whole fields and half of the third. The read reports failure but keeps the
  // first two, and the half field stays 0 instead of becoming 0x647C.
  EXPECT_FALSE(app::ReadIkeSaParams(Unhex("00000007 C0A80105 647C"), shortP).has_value());
  EXPECT_EQ(shortP.ikeID, 7u);
  EXPECT_EQ(shortP.ueIP, 0xC0A80105u);
  EXPECT_EQ(shortP.nasIP, 0u);
  EXPECT_EQ(shortP.nasPort, 0u);
}

TEST(UeLinkLayouts, ChildSaStatus) {
  app::NWuChildResult c;
  // One status byte, a 4-byte child identifier and a 4-byte address make nine bytes; 0x2A is 42.
  ASSERT_TRUE(app::ReadNWuChildResult(Unhex("00 0000002A 647DA8C0"), c).has_value());
  EXPECT_EQ(c.Status, app::NWuStatusSuccess);
  EXPECT_EQ(c.IKEChildID, 42u);
  EXPECT_EQ(app::Unit32IPAddrToString(c.UPIPAddress), "192.168.125.100");

  app::NWuChildResult failed;
  // A status other than success still parses: the return value speaks of the layout only, so a
  // caller must look at Status as well.
  ASSERT_TRUE(app::ReadNWuChildResult(Unhex("01 00000100 0100007F"), failed).has_value());
  EXPECT_EQ(failed.Status, 1);
  EXPECT_EQ(failed.IKEChildID, 256u);
  EXPECT_EQ(app::Unit32IPAddrToString(failed.UPIPAddress), "127.0.0.1");
  const Bytes whole = Unhex("00 0000002A 647DA8C0");
  // Lengths 0 to 8 are each at least one byte short of the nine needed, so there is no partial
  // success here.
  for (std::size_t n = 0; n < 9; ++n) {
    app::NWuChildResult part;
    EXPECT_FALSE(app::ReadNWuChildResult(std::span<const uint8_t>(whole).first(n), part).has_value()) << n;
  }
}

TEST(UeLinkLayouts, AddressTextsByteOrder) {
  // One number in both orders: 0x01020304 starts with its lowest byte, 4, here and with its
  // highest, 1, in the reversed form.
  EXPECT_EQ(app::Unit32IPAddrToString(0x01020304u), "4.3.2.1");
  EXPECT_EQ(app::Unit32IPAddrToString_reverse(0x01020304u), "1.2.3.4");
  EXPECT_EQ(app::Unit32IPAddrToString(0), "0.0.0.0");
  EXPECT_EQ(app::Unit32IPAddrToString_reverse(0xFFFFFFFFu), "255.255.255.255");
}

TEST(UeLinkLayouts, Eap5gHeaderIsThirteenBigEndianBytes) {
  app::N3iwfEap5gEapHeader h{
      app::EapCodeResponse, 1, 49, app::EapTypeExpanded, app::Eap5gVendorId3GPP, app::Eap5gVendorTypeEap5G,
      app::Eap5gNas,        0};
  app::ByteWriter w;
  ASSERT_TRUE(app::marshalEap5gHeader(w, h).has_value());
  // The length is written as given: 0x0031 is 49 although only 13 bytes come out. Neither the
  // writer nor the reader compares it with the bytes at hand.
  EXPECT_EQ(base::Hex(w.Bytes()),
            "02010031fe28af0000000302"
            "00");
  app::N3iwfEap5gEapHeader back;
  app::ByteReader r(w.Bytes());
  ASSERT_TRUE(app::unMarshalEap5gHeader(r, back).has_value());
  EXPECT_EQ(back.identifier, 1);
  EXPECT_EQ(back.length, 49);
  EXPECT_EQ(back.vendorID, 10415);
  EXPECT_EQ(back.vendorType, 3u);
  EXPECT_EQ(back.messageID, app::Eap5gNas);
  EXPECT_EQ(r.Remaining(), 0u);
  // Every shorter prefix is refused.
  for (std::size_t n = 0; n < app::Eap5gHeaderLen; ++n) {
    app::ByteReader pr(std::span<const uint8_t>(w.Bytes()).first(n));
    app::N3iwfEap5gEapHeader part;
    EXPECT_FALSE(app::unMarshalEap5gHeader(pr, part).has_value()) << n;
  }
}

TEST(UeLinkMessages, WrittenMessagesHaveTwoTlvsAndTheirLength) {
  // A 12-byte context identifier and a 32-byte key: 5 + 15 + 35.
  Bytes key(32, 0xA5);
  auto m = app::NewTwoTlvMsg(app::Eap5gMsgSetKey, "0123456789ab", app::TlvKey, key);
  // NewTwoTlvMsg works out msgLen itself; a TLV costs three bytes for type and length on top of
  // its value.
  EXPECT_EQ(m.msgLen, 55);
  Bytes wire = Encode(m);
  ASSERT_EQ(wire.size(), 55u);
  // Message 04, the length 0x37 (55), two TLVs, then the first TLV's type 01 and its length 0x000c
  // (12).
  EXPECT_EQ(base::Hex(Bytes(wire.begin(), wire.begin() + 8)), "040000370201000c");
  // The second TLV starts at 5 + 3 + 12 = 20, with its type followed by a two-byte length, high
  // byte first.
  EXPECT_EQ(wire[20], app::TlvKey);
  EXPECT_EQ(wire[21], 0);
  EXPECT_EQ(wire[22], 32);

  // The acknowledgement of the EAP completion ends in the empty TLV.
  auto ack = app::NewTwoTlvMsg(app::Eap5gMsgIkeSaComplete, "ctx", app::TlvEmpty, {});
  Bytes ackWire = Encode(ack);
  // An empty TLV still takes its three header bytes: 5 + 6 + 3 = 14, which is 0x0e.
  EXPECT_EQ(base::Hex(ackWire),
            "0800000e"
            "02"
            "010003637478"
            "040000");
  EXPECT_EQ(ack.msgLen, ackWire.size());
}

TEST(UeLinkMessages, RoundTrip) {
  auto m = app::NewTwoTlvMsg(app::Eap5gMsgEapResponse, "a1b2c3d4e5f60718", app::TlvEap,
                             Unhex("0201000dfe28af0000000301 00"));
  Bytes wire = Encode(m);
  app::N3iwfEap5gUDPMsg back;
  app::ByteReader r(wire);
  ASSERT_TRUE(app::unMarshalUDPMsg(r, back).has_value());
  EXPECT_EQ(back.msgID, m.msgID);
  EXPECT_EQ(back.msgLen, m.msgLen);
  ASSERT_EQ(back.aTLV.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(back.aTLV[i].aType, m.aTLV[i].aType);
    EXPECT_EQ(back.aTLV[i].aVal, m.aTLV[i].aVal);
  }
  // The first TLV holds the context identifier as plain text, so its bytes give the string back,
  // here with index 0.
  EXPECT_EQ(app::udpGetContextID(back.aTLV[0].aVal).identifier, "a1b2c3d4e5f60718");
  EXPECT_EQ(app::udpGetContextID(back.aTLV[0].aVal).ikeIdx, 0u);
  // Every prefix that ends before the second TLV's last byte is refused.
  for (std::size_t n = 0; n < wire.size(); ++n) {
    app::N3iwfEap5gUDPMsg part;
    app::ByteReader pr(std::span<const uint8_t>(wire).first(n));
    EXPECT_FALSE(app::unMarshalUDPMsg(pr, part).has_value()) << n;
  }
}

TEST(UeLinkMessages, ReceivedDatagrams) {
  // In a refused row numTlvs and the two values are not compared. Acceptance needs two complete
  // TLVs; msgLen is not held against the size, so the row claiming 0x0fff (4095) for 14 bytes
  // passes.
  struct Case {
    const char* name;
    std::string hex;
    bool accepted;
    uint8_t numTlvs;
    std::string firstValue;  // hex
    std::string secondValue;
  } cases[] = {
      {"empty", "", false, 0, "", ""},
      {"under five octets", "01000010", false, 0, "", ""},
      {"no TLVs", "0100000500", false, 0, "", ""},
      {"one TLV", "010000090101000161", false, 1, "", ""},
      {"two TLVs",
       "0100000e02"
       "0100016"
       "1"
       "020002aabb",
       true, 2, "61", "aabb"},
      {"three TLVs, the third ignored",
       "0100001403"
       "01000161"
       "020002aabb"
       "030003010203",
       true, 3, "61", "aabb"},
      {"three TLVs, the third cut short",
       "0100001403"
       "01000161"
       "020002aabb"
       "0300",
       true, 3, "61", "aabb"},
      {"wrong msgLen",
       "01000fff02"
       "01000161"
       "020002aabb",
       true, 2, "61", "aabb"},
      {"trailing bytes",
       "0100000e02"
       "01000161"
       "020002aabb"
       "ffff",
       true, 2, "61", "aabb"},
      {"first TLV of another type",
       "0800000e02"
       "04000161"
       "020002aabb",
       true, 2, "61", "aabb"},
      {"first TLV past the end",
       "0100000e02"
       "01000861",
       false, 2, "", ""},
      {"second TLV past the end",
       "0100000e02"
       "01000161"
       "020003aabb",
       false, 2, "", ""},
      {"second TLV header cut",
       "0100000e02"
       "01000161"
       "0200",
       false, 2, "", ""},
      {"empty values",
       "0800000b02"
       "010000"
       "040000",
       true, 2, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = Unhex(c.hex);
    app::N3iwfEap5gUDPMsg m;
    app::ByteReader r(wire);
    auto s = app::unMarshalUDPMsg(r, m);
    EXPECT_EQ(s.has_value(), c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(m.numTlvs, c.numTlvs);
    ASSERT_EQ(m.aTLV.size(), c.numTlvs);
    EXPECT_EQ(base::Hex(m.aTLV[0].aVal), c.firstValue);
    EXPECT_EQ(base::Hex(m.aTLV[1].aVal), c.secondValue);
    // The vector is sized from the header's count, but slots after the second keep their defaults.
    // Their bytes are not parsed, which is why a third TLV cut short is still accepted.
    for (std::size_t i = 2; i < m.aTLV.size(); ++i) {
      EXPECT_EQ(m.aTLV[i].aType, 0);
      EXPECT_TRUE(m.aTLV[i].aVal.empty());
    }
  }
}

TEST(UeLinkMessages, KeysNeverReachTheLog) {
  auto mem = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(mem);
  uint32_t oldLevel = logger::GetLevel();
  // Trace level lets the most detailed lines reach the memory output, so a key printed only there
  // is caught too.
  logger::SetLevel(logger::TraceLevel);
  Bytes key = Unhex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
  // The key TLV is sent under a message other than the set-key pair as well, so withholding must
  // not depend on the message type alone.
  for (uint8_t id : {app::Eap5gMsgSetKey, app::Eap5gMsgSetKeyResponse, app::Eap5gMsgEapRequest}) {
    auto m = app::NewTwoTlvMsg(id, "ctx", app::TlvKey, key);
    Bytes wire = Encode(m);
    app::N3iwfEap5gUDPMsg back;
    app::ByteReader r(wire);
    ASSERT_TRUE(app::unMarshalUDPMsg(r, back).has_value());
    logger::Debugf("Received Buffer: {}", app::LogDatagram(wire));
  }
  // A set-key message whose key sits in the first TLV.
  auto first = app::NewTwoTlvMsg(app::Eap5gMsgSetKey, std::string(key.begin(), key.end()), app::TlvEmpty, {});
  // Here the key bytes stand where the context identifier goes, under a type other than TlvKey, so
  // withholding must not depend on the TLV type alone.
  Encode(first);
  logger::SetLevel(oldLevel);
  logger::SetOutput(old);
  std::string keyHex = base::Hex(key);
  // The key is searched for in three renderings: joined hex, spaced hex and a decimal list.
  std::string keySpaced = fmt::format("{:02x}", fmt::join(key, " "));
  std::string keyList = base::GoList(key);
  auto lines = mem->Lines();
  // With no captured lines the loop below would pass without checking anything.
  ASSERT_FALSE(lines.empty());
  bool sawWithheld = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(keyHex), std::string::npos) << l;
    EXPECT_EQ(l.find(keySpaced), std::string::npos) << l;
    EXPECT_EQ(l.find(keyList), std::string::npos) << l;
    // The first five key bytes in decimal (0x11 is 17, 0x44 is 68), which catches a list that
    // prints only part of the key.
    EXPECT_EQ(l.find("0 17 34 51 68"), std::string::npos) << l;
    if (l.find("<32 bytes withheld>") != std::string::npos) sawWithheld = true;
  }
  EXPECT_TRUE(sawWithheld);
  // Other values are shown.
  EXPECT_EQ(app::LogDatagram(Unhex("0100000e02"
                                   "01000161"
                                   "020002aabb")),
            "0100000e0201000161020002aabb");
}

}  // namespace
