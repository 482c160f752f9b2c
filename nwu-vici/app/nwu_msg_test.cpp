// The NWu link's binary messages: the documented octets, round trips, every
// truncation and every over-announced length refused without reading past
// the datagram, and the small read and write steps with their log lines.
#include "nwu-vici/app/nwu_msg.h"

#include <gtest/gtest.h>

#include "common/base/gofmt.h"
#include "nwu-vici/app/testing/test_util.h"

namespace vici {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(std::string_view hex) {
  std::string s;
  for (char c : hex) {
    if (c != ' ') s += c;
  }
  auto b = base::Unhex(s);
  EXPECT_TRUE(b) << hex;
  return b ? *b : Bytes{};
}

base::Result<VICIUDPMsg> Decode(const Bytes& b) {
  NWuReader r(b);
  VICIUDPMsg m;
  if (auto s = UnMarshalTxRxMsg(r, m); !s) return base::Fail(s.error());
  return m;
}

// Message 101 for context 7, PDU session 5, QFI 9.
const char* kQos101 = "65 00 00 14 02 01 00 04 00 00 00 07 02 00 05 05 01 09 00 00";
// Message 104 for context 7 whose msgLen (17) is not its size (24).
const char* kChild104 = "68 00 00 11 02 01 00 04 00 00 00 07 02 00 09 00 00 00 00 0c c0 a8 7c 64";

TEST(NWuMsg, QosAnswerIsTheDocumentedOctetsAndDecodesBack) {
  VICIUDPMsg m = NewVICIUDPMsg(NWuQosParamsRsp, 7, MarshalNWuQosInfo(5, 9));
  Bytes wire = EncodeVICIUDPMsg(m);
  EXPECT_EQ(base::Hex(wire), base::Hex(FromHex(kQos101)));

  auto back = Decode(wire);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->msgID, 101);
  EXPECT_EQ(back->msgLen, 20);
  ASSERT_EQ(back->numTlvs, 2);
  ASSERT_EQ(back->aTLV.size(), 2u);
  EXPECT_EQ(back->aTLV[0], (AttrEnumerator{AttrContextID, 4, {0, 0, 0, 7}}));
  EXPECT_EQ(back->aTLV[1], (AttrEnumerator{AttrPayload, 5, {5, 1, 9, 0, 0}}));
  EXPECT_EQ(*back, m);
}

TEST(NWuMsg, ChildStatusIsTakenWhateverItsLengthFieldSays) {
  auto m = Decode(FromHex(kChild104));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->msgID, NWuCreateChildStatus);
  EXPECT_EQ(m->msgLen, 17);
  ASSERT_EQ(m->aTLV.size(), 2u);
  EXPECT_EQ(VICIUtils::GetContextIdFromBytes(m->aTLV[0].aVal), 7u);
  auto r = UnMarshalChildResult(m->aTLV[1].aVal);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (NWuChildResult{NWuSuccess, 12, 0xc0a87c64}));
  EXPECT_EQ(base::Hex(MarshalChildResult(*r)), base::Hex(m->aTLV[1].aVal));
}

TEST(NWuMsg, MalformedDatagramsAreRefusedWhole) {
  struct Row {
    const char* name;
    const char* hex;
    const char* err;
  } rows[] = {
      {"empty", "", "header: EOF"},
      {"header cut in msgLen", "68 00 00", "header: unexpected EOF"},
      {"no item count", "68 00 00 05", "header: EOF"},
      {"3 items announced, 2 present", "68 00 00 14 03 01 00 04 00 00 00 07 02 00 01 00", "item 3 of 3: EOF"},
      {"item header cut", "68 00 00 14 02 01 00 04 00 00 00 07 02 00", "item 2 of 2: unexpected EOF"},
      {"value past the end", "68 00 00 14 02 01 00 04 00 00 00 07 02 00 09 00 00",
       "item 2 of 2: value of 9 octets runs past the end (2 left)"},
      // 255 items of 65,535 octets announced in a few octets: refused at the
      // first value, nothing sized by the announcement.
      {"huge announcement", "68 00 00 14 ff 02 ff ff 00",
       "item 1 of 255: value of 65535 octets runs past the end (1 left)"},
  };
  for (const auto& row : rows) {
    auto m = Decode(FromHex(row.hex));
    ASSERT_FALSE(m) << row.name;
    EXPECT_EQ(m.error().Text(), row.err) << row.name;
  }
}

TEST(NWuMsg, EveryPrefixOfAMessageIsRefusedAndOnlyThatMessageIsRead) {
  for (const char* hex : {kQos101, kChild104}) {
    Bytes whole = FromHex(hex);
    for (std::size_t n = 0; n < whole.size(); ++n) {
      Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(Decode(cut)) << hex << " cut to " << n;
    }
    // Octets after the announced items are not looked at.
    Bytes longer = whole;
    longer.insert(longer.end(), {0xde, 0xad, 0xbe, 0xef});
    auto a = Decode(whole);
    auto b = Decode(longer);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
  }
}

TEST(NWuMsg, ItemsOfAnyTypeAndCountRoundTrip) {
  VICIUDPMsg m;
  m.msgID = 107;
  m.reserved = 0xaa;  // carried as given
  m.msgLen = 0xbeef;  // not checked
  m.numTlvs = 3;
  m.aTLV = {{2, 3, {1, 2, 3}}, {1, 4, {0xff, 0xff, 0xff, 0xfe}}, {9, 0, {}}};
  auto back = Decode(EncodeVICIUDPMsg(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  VICIUDPMsg none;
  none.msgID = 100;
  EXPECT_EQ(base::Hex(EncodeVICIUDPMsg(none)), "6400000000");
}

TEST(NWuMsg, EncoderRefusesAMessageThatWouldNotDecodeAsItself) {
  VICIUDPMsg fewer = NewVICIUDPMsg(101, 1, {1});
  fewer.numTlvs = 3;
  NWuWriter w;
  auto s = MarshalTxRxMsg(w, fewer);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "message announces 3 items but holds 2");
  EXPECT_TRUE(w.Bytes().empty());

  VICIUDPMsg wrongLen = NewVICIUDPMsg(101, 1, {1, 2});
  wrongLen.aTLV[1].aLen = 5;
  s = MarshalTxRxMsg(w, wrongLen);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "item 2: length 5 but 2 octets of value");

  // Writing fewer items than the message holds is the header's choice.
  VICIUDPMsg first = NewVICIUDPMsg(101, 7, {1});
  first.numTlvs = 1;
  EXPECT_EQ(base::Hex(EncodeVICIUDPMsg(first)),
            "65000010"
            "01"
            "010004"
            "00000007");
}

TEST(NWuMsg, LengthFieldCountsEveryItemModulo65536) {
  // 5 + 3 + 4 + 3 + 65535 = 65550 -> 14.
  VICIUDPMsg big = NewVICIUDPMsg(101, 7, Bytes(65535, 0x11));
  EXPECT_EQ(big.msgLen, 14);
  auto back = Decode(EncodeVICIUDPMsg(big));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->aTLV[1].aVal.size(), 65535u);

  std::vector<AttrEnumerator> items{{1, 65535, {}}, {2, 65535, {}}, {2, 10, {}}};
  EXPECT_EQ(VICIUtils::GetTlvLength(items, 2), 4);  // 2 * 65538 mod 65536
  EXPECT_EQ(VICIUtils::GetTlvLength(items, 3), 17);
  EXPECT_EQ(VICIUtils::GetTlvLength(items, 200), 17);  // only the items there are
  EXPECT_EQ(VICIUtils::GetTlvLength(items, 0), 0);
}

TEST(NWuMsg, ContextIdIsTheLow32BitsBigEndian) {
  EXPECT_EQ(base::Hex(VICIUtils::ConvUint64ToBytes(7)), "00000007");
  EXPECT_EQ(base::Hex(VICIUtils::ConvUint64ToBytes(0x1'2345'6789ull)), "23456789");
  EXPECT_EQ(base::Hex(VICIUtils::ConvUint64ToBytes(0xffffffffull)), "ffffffff");
  for (uint64_t id : {0ull, 1ull, 7ull, 0x80000000ull, 0xffffffffull}) {
    Bytes b = VICIUtils::ConvUint64ToBytes(id);
    EXPECT_EQ(VICIUtils::GetContextIdFromBytes(b), id);
  }
  // Only the first four octets count; fewer hold no id.
  EXPECT_EQ(VICIUtils::GetContextIdFromBytes(Bytes{0, 0, 1, 0, 0xff}), 256u);
  EXPECT_EQ(VICIUtils::GetContextIdFromBytes(Bytes{0, 0, 7}), 0u);
}

TEST(NWuMsg, ItemIndexIsTheFirstOfTheTypeAmongTheCountedItems) {
  std::vector<AttrEnumerator> items{{2, 0, {}}, {1, 0, {}}, {1, 0, {}}};
  struct Row {
    uint8_t num;
    uint8_t type;
    int want;
  } rows[] = {{3, 1, 1}, {3, 2, 0}, {1, 1, -1}, {0, 2, -1}, {3, 9, -1}, {255, 1, 1}};
  for (const auto& r : rows) {
    EXPECT_EQ(VICIUtils::GetAttrIndex(r.num, items, r.type), r.want) << int(r.num) << " " << int(r.type);
  }
}

TEST(NWuMsg, ChildResultNeedsNineOctets) {
  Bytes nine = FromHex("01 00 00 01 00 0a 00 00 01");
  auto r = UnMarshalChildResult(nine);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, NWuFailure);
  EXPECT_EQ(r->IKEChildID, 256u);
  EXPECT_EQ(r->UPIPAddress, 0x0a000001u);
  Bytes ten = nine;
  ten.push_back(0xff);
  EXPECT_EQ(*UnMarshalChildResult(ten), *r);
  Bytes eight(nine.begin(), nine.end() - 1);
  auto short8 = UnMarshalChildResult(eight);
  ASSERT_FALSE(short8);
  EXPECT_EQ(short8.error().Text(), "child result of 8 octets, 9 needed");
  EXPECT_FALSE(UnMarshalChildResult({}));
}

TEST(NWuMsg, QosInformationHasOneQfi) {
  EXPECT_EQ(base::Hex(MarshalNWuQosInfo(5, 9)), "0501090000");
  EXPECT_EQ(base::Hex(MarshalNWuQosInfo(255, 63)), "ff013f0000");
}

TEST(NWuMsg, ReadStepsKeepAShortDestinationAndLogWhy) {
  testing::LogCapture log;
  Bytes two{0xab, 0xcd};
  NWuReader r(two);
  uint32_t v = 0x11223344;
  auto s = VICIUtils::N3iwfReadBinary(r, v);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unexpected EOF");
  EXPECT_EQ(v, 0x11223344u);
  EXPECT_EQ(r.Remaining(), 2u);  // nothing taken
  EXPECT_TRUE(log.HasLine("trace", "Error N3iwfEap5gUdpServer, ReadBinary failed"));
  EXPECT_TRUE(log.HasLine("trace", "Rx Error: unexpected EOF"));

  Bytes value(3, 0x55);
  s = VICIUtils::N3iwfReadBinary(r, value);
  ASSERT_FALSE(s);
  EXPECT_EQ(value, Bytes(3, 0x55));

  uint16_t w = 0;
  ASSERT_TRUE(VICIUtils::N3iwfReadBinary(r, w));
  EXPECT_EQ(w, 0xabcd);
  uint8_t b = 9;
  s = VICIUtils::N3iwfReadBinary(r, b);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "EOF");
  EXPECT_EQ(b, 9);

  log.Clear();
  std::vector<AttrEnumerator> items{{2, 0, {}}, {1, 4, {0, 0, 0, 7}}};
  EXPECT_EQ(VICIUtils::GetAttrIndex(2, items, 1), 1);
  EXPECT_EQ(VICIUtils::GetContextIdFromBytes(items[1].aVal), 7u);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"VICIUDPServer:GetAttributes`", "N3iwfEap5gEapCtxId : Tlv idx: 1",
                                                      "Rx Context ID (Bytes): 00000007, Rx Ctxt ID (uint64): 7"}));
}

}  // namespace
}  // namespace vici
