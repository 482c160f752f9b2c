#include "nwu-vici/app/message.h"

#include <gtest/gtest.h>

#include "common/base/gofmt.h"

namespace vici {
namespace {

std::string Bytes(std::string_view hex) {
  auto b = base::Unhex(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b ? std::string(b->begin(), b->end()) : std::string();
}

std::string HexOf(const std::string& s) { return base::Hex(s.data(), s.size()); }

TEST(ViciPacket, VersionRequestMatchesTheDaemonsWireForm) {
  auto b = EncodePacket(Packet{kCmdRequest, "version", {}});
  ASSERT_TRUE(b);
  EXPECT_EQ(HexOf(*b), "000000090007" + base::Hex("version", 7));
}

TEST(ViciMessage, EncodesEveryElementKind) {
  Message child;
  child.Set("mode", "tunnel");
  Message m;
  m.Set("ike", "x").Set("ts", std::vector<std::string>{"a", "bc"}).Set("c", Value(child));
  auto b = m.Encode();
  ASSERT_TRUE(b);
  // key/value "ike"="x"; list "ts" [a, bc]; section "c" { "mode"="tunnel" }
  EXPECT_EQ(HexOf(*b), "0303" + base::Hex("ike", 3) + "000178" +  //
                           "0402" + base::Hex("ts", 2) + "05000161" + "0500026263" + "06" + "0101" + base::Hex("c", 1) +
                           "0304" + base::Hex("mode", 4) + "0006" + base::Hex("tunnel", 6) + "02");
  auto back = Message::Decode(*b);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->Keys(), (std::vector<std::string>{"ike", "ts", "c"}));
  EXPECT_EQ(back->String(), "map[ike:x ts:[a bc] c:map[mode:tunnel]]");
}

TEST(ViciMessage, RoundTripsNestedSectionsEmptyValuesAndBinaryData) {
  Message inner;
  inner.Set("data", std::string("\x00\x01\xff", 3)).Set("empty", "").Set("none", std::vector<std::string>{});
  Message mid;
  mid.Set("inner", Value(inner)).Set("blank", Value(Message()));
  Message m;
  m.Set("mid", Value(mid));
  auto b = m.Encode();
  ASSERT_TRUE(b);
  auto back = Message::Decode(*b);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->Get("mid")->Section().Get("inner")->Section().Text("data"), std::string("\x00\x01\xff", 3));
}

TEST(ViciMessage, SetKeepsThePlaceOfAnExistingKeyAndDeleteRemovesIt) {
  Message m;
  m.Set("a", "1").Set("b", "2").Set("a", "3");
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.Text("a"), "3");
  EXPECT_TRUE(m.Delete("a"));
  EXPECT_FALSE(m.Delete("a"));
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"b"}));
}

TEST(ViciMessage, RefusesWhatTheWireCannotCarry) {
  struct Case {
    const char* what;
    Message m;
  };
  Message deep;
  for (int i = 0; i <= kMaxDepth; ++i) {
    Message outer;
    outer.Set("s", Value(std::move(deep)));
    deep = std::move(outer);
  }
  std::vector<Case> cases{
      {"empty name", Message().Set("", "v")},
      {"name of 256 bytes", Message().Set(std::string(256, 'k'), "v")},
      {"value of 65536 bytes", Message().Set("k", std::string(65536, 'v'))},
      {"list item of 65536 bytes", Message().Set("k", std::vector<std::string>{std::string(65536, 'v')})},
      {"sections too deep", deep},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.m.Validate()) << c.what;
    EXPECT_FALSE(c.m.Encode()) << c.what;
  }
  EXPECT_TRUE(Message().Set(std::string(255, 'k'), std::string(65535, 'v')).Validate());
}

TEST(ViciMessage, DecoderRefusesMalformedInput) {
  struct Case {
    const char* what;
    std::string hex;
  };
  const std::vector<Case> cases{
      {"unknown element type", "07"},
      {"section end at top level", "02"},
      {"section never closed", "010173"},
      {"name longer than the data", "030561"},
      {"empty name", "0300000178"},
      {"value longer than the data", "03016b0005616263"},
      {"value length cut", "03016b00"},
      {"list never closed", "04016c05000161"},
      {"key/value inside a list",
       "04016c03016b000161"
       "06"},
      {"section inside a list", "04016c0101730206"},
      {"list end outside a list", "06"},
  };
  for (const auto& c : cases) {
    auto m = Message::Decode(Bytes(c.hex));
    EXPECT_FALSE(m) << c.what;
  }
}

TEST(ViciPacket, DecodesPacketTypesAndNames) {
  struct Case {
    const char* hex;
    bool ok;
    uint8_t type;
    const char* name;
  };
  const std::vector<Case> cases{
      {"01", true, kCmdResponse, ""},
      {"02", true, kCmdUnknown, ""},
      {"05", true, kEventConfirm, ""},
      {"06", true, kEventUnknown, ""},
      {"070a696b652d7570646f776e", true, kEvent, "ike-updown"},
      {"0007", false, 0, ""},  // name cut
      {"0700", false, 0, ""},  // empty event name
      {"08", false, 0, ""},    // unknown packet type
      {"", false, 0, ""},      // nothing
  };
  for (const auto& c : cases) {
    auto p = DecodePacket(Bytes(c.hex));
    EXPECT_EQ(p.has_value(), c.ok) << c.hex;
    if (p && c.ok) {
      EXPECT_EQ(p->type, c.type) << c.hex;
      EXPECT_EQ(p->name, c.name) << c.hex;
    }
  }
  EXPECT_FALSE(DecodePacket(std::string(kMaxPacketSize + 1, '\x01')));
  EXPECT_FALSE(EncodePacket(Packet{kEvent, "", {}}));
  EXPECT_FALSE(EncodePacket(Packet{9, "", {}}));
  EXPECT_FALSE(EncodePacket(Packet{kCmdRequest, "x",
                                   Message()
                                       .Set("big", std::string(60000, 'a'))
                                       .Set("big2", std::string(60000, 'a'))
                                       .Set("l", std::vector<std::string>(8, std::string(60000, 'b')))}));
}

TEST(ViciPacket, UnnamedTypesCarryNoName) {
  auto b = EncodePacket(Packet{kCmdResponse, "ignored", Message().Set("success", "yes")});
  ASSERT_TRUE(b);
  auto p = DecodePacket(b->substr(4));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "");
  EXPECT_EQ(p->msg.Text("success"), "yes");
}

}  // namespace
}  // namespace vici
