/*
 * Pins the link codec to fixed octet strings, so a change of layout shows up as a changed hex
 * literal. The encoders for the completion and child status values, for whole messages and for EAP
 * packets are compared as hex text. Decode and DecodeResponse are then fed messages built here,
 * and their fields compared with what went in. The tests share only the Hex helper and can run in
 * any order.
 */
#include "tools/edgesim/link.h"

#include <gtest/gtest.h>

#include "common/base/gofmt.h"

namespace edgesim::link {
namespace {

std::string Hex(const Bytes& b) { return base::Hex(b); }

// Octet order differs within one value: the UE address stands as c0a80105, but the NAS address is
// reversed to 647ca8c0 and port 6002 (0x1772) to 7217. The user-plane address is reversed too.
TEST(EdgesimLink, CompletionAndChildStatusVectors) {
  // IKE SA 7, UE address 192.168.1.5, NAS endpoint 192.168.124.100:6002.
  EXPECT_EQ(Hex(EncodeIkeSaParams(7, {192, 168, 1, 5}, {192, 168, 124, 100}, 6002)),
            "00000007c0a80105647ca8c072170000");
  // Success, child 42, user-plane address 192.168.125.100.
  EXPECT_EQ(Hex(EncodeChildStatus(0, 42, {192, 168, 125, 100})), "000000002a647da8c0");
}

TEST(EdgesimLink, MessageLayout) {
  const Bytes key(32, 0xAB);
  const Bytes m = Encode(kSetKey, "0123456789ab", kTlvKey, key);
  // 5 octets of header, then 3 + 12 for the context id and 3 + 32 for the key make 55.
  ASSERT_EQ(m.size(), 55u);
  EXPECT_EQ(Hex(Bytes(m.begin(), m.begin() + 8)),
            "040000370201000c");  // id, reserved, msgLen 55, 2 TLVs, context-id TLV of 12
  auto d = Decode(m);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->msgLen, 55);
  ASSERT_EQ(d->tlvs.size(), 2u);
  EXPECT_EQ(std::string(d->tlvs[0].value.begin(), d->tlvs[0].value.end()), "0123456789ab");
  EXPECT_EQ(d->tlvs[1].type, kTlvKey);
  EXPECT_EQ(d->tlvs[1].value, key);
  EXPECT_EQ(EncodedSize(*d), m.size());

  // The acknowledgement of the completion: an empty TLV of type 4.
  EXPECT_EQ(Hex(Encode(kIkeSaComplete, "ab", kTlvEmpty, {})),
            "0800000d"
            "02"
            "010002"
            "6162"
            "040000");

  // Every prefix shorter than the message fails to decode.
  for (std::size_t n = 0; n < m.size(); ++n) EXPECT_FALSE(Decode(std::span(m).first(n))) << n;
}

TEST(EdgesimLink, EapPackets) {
  EXPECT_EQ(Hex(EapStart(5)),
            "0105000dfe28af00000003"
            "0100");
  EXPECT_EQ(Hex(EapStop(6)),
            "0106000dfe28af00000003"
            "0400");
  EXPECT_EQ(Hex(EapNas(7, Bytes{0x7e, 0x00, 0x56})),
            "01070012fe28af00000003"
            "0200"
            "0003"
            "7e0056");

  // A client's Registration Request: 13 + 2 + 32 + 2 + N octets.
  Bytes resp = {2, 1, 0, 0, 254, 0x28, 0xAF, 0, 0, 0, 3, 2, 0, 0, 32};
  resp.insert(resp.end(), kAnParams.begin(), kAnParams.end());
  resp.insert(resp.end(), {0, 3, 0x7e, 0x00, 0x41});
  // The length was left zero above and is filled in once the size is known; 52 fits the low octet,
  // so the high one stays 0.
  resp[3] = static_cast<uint8_t>(resp.size());
  EXPECT_EQ(resp.size(), 49u + 3u);
  auto r = DecodeResponse(resp);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->header.code, 2);
  EXPECT_EQ(r->header.vendorId, kVendor3gpp);
  EXPECT_EQ(r->header.vendorType, kVendorTypeEap5g);
  EXPECT_EQ(r->anLength, 32);
  EXPECT_EQ(r->nasPdu, (Bytes{0x7e, 0x00, 0x41}));
  // The NAS length of 3 reaches exactly to the end, so nothing is left over.
  EXPECT_EQ(r->trailing, 0u);
  EXPECT_EQ(Hex(Bytes(kAnParams.begin(), kAnParams.end())),
            "0109010711121314151617"
            "02070305212223242503040402313204040402"
            "4142");
}

TEST(EdgesimLink, Addresses) {
  EXPECT_EQ(IPv4Text(*ParseIPv4("10.45.3.77")), "10.45.3.77");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", "256.1.1.1", "a.b.c.d", "1.2.3.4 "})
    EXPECT_FALSE(ParseIPv4(bad)) << bad;
  // The leading zeros stay: an SPI becomes 16 digits whatever its value.
  EXPECT_EQ(ContextIdOfSpi(0x0011223344556677ull), "0011223344556677");
}

}  // namespace
}  // namespace edgesim::link
