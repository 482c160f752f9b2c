#include "talc-common/eaptls/packet.h"

#include <gtest/gtest.h>

namespace eaptls {
namespace {

// Restores the package-wide fragment size after a test that changes it.
struct FragSizeGuard {
  uint16_t saved = maxFragSize();
  ~FragSizeGuard() { setMaxFragSize(saved); }
};

Packet Make(Code c, uint8_t id, Type t = Type::TLS, Flags f = {}, Bytes payload = {}) {
  Packet p;
  p.Code = c;
  p.ID = id;
  p.Type = t;
  p.Flags = f;
  p.Payload = std::move(payload);
  return p;
}

TEST(EapTlsPacketEncode, Table) {
  struct Case {
    const char* name;
    Packet p;
    Bytes want;
    const char* err;
  } cases[] = {
      {"ack", Make(Code::Response, 7), {0x02, 0x07, 0x00, 0x06, 0x0D, 0x00}, nullptr},
      {"start", Make(Code::Request, 1, Type::TLS, Flags(Flags::S)), {0x01, 0x01, 0x00, 0x06, 0x0D, 0x20}, nullptr},
      {"data",
       Make(Code::Request, 9, Type::TLS, Flags(Flags::L), {0, 0, 0, 1, 0x16}),
       {0x01, 0x09, 0x00, 0x0B, 0x0D, 0x80, 0, 0, 0, 1, 0x16},
       nullptr},
      {"success", Make(Code::Success, 5, Type{}), {0x03, 0x05, 0x00, 0x04}, nullptr},
      {"failure", Make(Code::Failure, 6, Type{}), {0x04, 0x06, 0x00, 0x04}, nullptr},
      {"success with payload",
       Make(Code::Success, 5, Type{}, {}, {1}),
       {},
       "Encode failed: payload data field should be empty for eap code: EAP Success"},
      {"code 0", Make(Code{0}, 1), {}, "Encode failed: invalid eap code: 0"},
      {"code 5", Make(Code{5}, 1), {}, "Encode failed: invalid eap code: 5"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.p.Encode();
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(EapTlsPacketEncode, LengthComesFromPayloadNotField) {
  Packet p = Make(Code::Response, 3, Type::TLS, {}, Bytes(10, 0xAA));
  p.Length = 999;  // shown in the log only
  auto got = p.Encode();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[2], 0x00);
  EXPECT_EQ((*got)[3], 16);
}

TEST(EapTlsPacketEncode, PayloadBeyondLengthFieldRefused) {
  Packet p = Make(Code::Request, 1, Type::TLS, {}, Bytes(kMaxPayload + 1, 0));
  EXPECT_FALSE(p.Encode());
  p.Payload.resize(kMaxPayload);
  auto got = p.Encode();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 65535u);
}

TEST(EapTlsPacketDecode, Table) {
  struct Case {
    const char* name;
    Bytes in;
    const char* err;
    Code code;
    uint8_t id;
    uint16_t length;
    Type type;
    uint8_t flags;
    Bytes payload;
  } cases[] = {
      {"success", {0x03, 0x05, 0x00, 0x04}, nullptr, Code::Success, 5, 4, Type{}, 0, {}},
      {"ack", {0x01, 0x02, 0x00, 0x06, 0x0D, 0x00}, nullptr, Code::Request, 2, 6, Type::TLS, 0, {}},
      {"start", {0x01, 0x01, 0x00, 0x06, 0x0D, 0x20}, nullptr, Code::Request, 1, 6, Type::TLS, 0x20, {}},
      {"data",
       {0x02, 0x03, 0x00, 0x08, 0x0D, 0x00, 0x16, 0x03},
       nullptr,
       Code::Response,
       3,
       8,
       Type::TLS,
       0,
       {0x16, 0x03}},
      {"other method decodes alike",
       {0x01, 0x04, 0x00, 0x07, 0x32, 0x01, 0x09},
       nullptr,
       Code::Request,
       4,
       7,
       Type::AKAPrime,
       0x01,
       {0x09}},
      {"padding after the length is ignored",
       {0x01, 0x05, 0x00, 0x0A, 0x0D, 0x80, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE},
       nullptr,
       Code::Request,
       5,
       10,
       Type::TLS,
       0x80,
       {1, 2, 3, 4}},
      {"three octets", {0x01, 0x02, 0x00}, "EAP length 3 too short"},
      {"length 5", {0x01, 0x05, 0x00, 0x05, 0x0D, 0x00}, "invalid EAP length 5"},
      {"length 3", {0x01, 0x05, 0x00, 0x03}, "invalid EAP length 3"},
      {"length 0", {0x01, 0x05, 0x00, 0x00}, "invalid EAP length 0"},
      {"length past input", {0x01, 0x05, 0x00, 0x14, 0x0D, 0, 0, 0, 0, 0}, "EAP length 10 too short, 20 expected"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p;
    auto s = p.Decode(c.in);
    if (c.err) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(p.Code, c.code);
    EXPECT_EQ(p.ID, c.id);
    EXPECT_EQ(p.Length, c.length);
    EXPECT_EQ(p.Type, c.type);
    EXPECT_EQ(p.Flags.v, c.flags);
    EXPECT_EQ(p.Payload, c.payload);
  }
}

TEST(EapTlsPacketDecode, RoundTripsEncodedPackets) {
  for (auto p : {Make(Code::Request, 200, Type::TLS, Flags(0xC0), {0, 0, 0x0B, 0xB8, 1, 2, 3}),
                 Make(Code::Response, 0, Type::TLS), Make(Code::Failure, 255, Type{})}) {
    auto b = p.Encode();
    ASSERT_TRUE(b);
    Packet q;
    ASSERT_TRUE(q.Decode(*b));
    EXPECT_EQ(q.Code, p.Code);
    EXPECT_EQ(q.ID, p.ID);
    EXPECT_EQ(q.Type, p.Type);
    EXPECT_EQ(q.Flags, p.Flags);
    EXPECT_EQ(q.Payload, p.Payload);
    EXPECT_EQ(q.Length, b->size());
  }
}

TEST(EapTlsPacketNames, Table) {
  EXPECT_EQ(String(Code::Request), "EAP Request");
  EXPECT_EQ(String(Code::Response), "EAP Response");
  EXPECT_EQ(String(Code::Success), "EAP Success");
  EXPECT_EQ(String(Code::Failure), "EAP Failure");
  EXPECT_EQ(String(Code{9}), "unknow EapCode 9");
  EXPECT_EQ(String(Type::TLS), "EAP-TLS");
  EXPECT_EQ(String(Type::AKAPrime), "EAP-AKA'");
  EXPECT_EQ(String(Type{1}), "unknow EapType 1");

  struct {
    uint8_t v;
    const char* text;
  } flags[] = {
      {0x00, ""},
      {0x20, "FlagStart|"},
      {0x80, "FlagLengthIncluded"},
      {0x81, "FlagLengthIncluded"},
      {0xC0, "FlagMoreFragments|FlagLengthIncluded"},
      {0xE0, "FlagStart|FlagMoreFragments|FlagLengthIncluded"},
      {0x1F, ""},
  };
  for (auto& f : flags) EXPECT_EQ(Flags(f.v).String(), f.text) << int(f.v);
}

TEST(EapTlsPacketFlags, Operations) {
  Flags f;
  f.Set(Flags::L).Set(Flags::M);
  EXPECT_EQ(f.v, 0xC0);
  EXPECT_TRUE(f.Has(Flags::M | Flags::S));
  EXPECT_FALSE(f.Has(Flags::S));
  f.Clear(Flags::M);
  EXPECT_EQ(f.v, 0x80);
  f.Toggle(Flags::L | Flags::S);
  EXPECT_EQ(f.v, 0x20);
}

// Frames every fragment of `msg` the way the peer sends it.
std::vector<Packet> Frame(Bytes msg, uint8_t id = 4) {
  fragBuffer fb;
  EXPECT_TRUE(fb.hold(std::move(msg)));
  std::vector<Packet> out;
  do {
    out.push_back(nextDataPacket(fb, Code::Response, id));
  } while (!fb.empty());
  return out;
}

TEST(EapTlsFragmentation, OutgoingMessagesAreSplitAtTheFragmentSize) {
  FragSizeGuard g;
  struct Case {
    uint16_t fragSize;
    std::size_t msgLen;
    std::vector<std::size_t> fragLens;
  } cases[] = {
      {1200, 3000, {1200, 1200, 600}},   {1200, 1200, {1200}},  // exactly one fragment: no M
      {1200, 1201, {1200, 1}},           {1200, 2500, {1200, 1200, 100}},
      {500, 1600, {500, 500, 500, 100}}, {1200, 1, {1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fragSize << "/" << c.msgLen);
    setMaxFragSize(c.fragSize);
    Bytes msg(c.msgLen);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
    auto pkts = Frame(msg);
    ASSERT_EQ(pkts.size(), c.fragLens.size());
    Bytes joined;
    for (std::size_t i = 0; i < pkts.size(); ++i) {
      const Packet& p = pkts[i];
      const bool last = i + 1 == pkts.size();
      EXPECT_EQ(p.Code, Code::Response);
      EXPECT_EQ(p.ID, 4);
      EXPECT_EQ(p.Type, Type::TLS);
      EXPECT_EQ(p.Flags.v, last ? Flags::L : (Flags::L | Flags::M)) << i;
      EXPECT_EQ(p.Length, c.fragLens[i] + 10);
      ASSERT_EQ(p.Payload.size(), c.fragLens[i] + 4);
      const uint32_t total = (uint32_t{p.Payload[0]} << 24) | (uint32_t{p.Payload[1]} << 16) |
                             (uint32_t{p.Payload[2]} << 8) | p.Payload[3];
      EXPECT_EQ(total, c.msgLen);
      auto wire = p.Encode();
      ASSERT_TRUE(wire);
      EXPECT_EQ(wire->size(), c.fragLens[i] + 10);
      joined.insert(joined.end(), p.Payload.begin() + 4, p.Payload.end());
    }
    EXPECT_EQ(joined, msg);
  }
}

TEST(EapTlsFragmentation, BufferLimits) {
  fragBuffer fb;
  EXPECT_FALSE(fb.hold(Bytes(kMaxTLSMessage + 1)));
  EXPECT_TRUE(fb.hold(Bytes(kMaxTLSMessage)));
  EXPECT_TRUE(fb.sending());
  // The whole 65,535-octet message goes out without the offsets wrapping.
  FragSizeGuard g;
  setMaxFragSize(kMaxFragSizeLimit);
  std::size_t sent = 0;
  while (!fb.empty()) {
    Packet p = nextDataPacket(fb, Code::Response, 1);
    sent += p.Payload.size() - 4;
    ASSERT_TRUE(p.Encode());
  }
  EXPECT_EQ(sent, kMaxTLSMessage);
  // Nothing held: no octets, no flag.
  auto [frag, flag] = fb.read();
  EXPECT_TRUE(frag.empty());
  EXPECT_EQ(flag.v, 0);
}

Packet Data(uint8_t flags, std::optional<uint32_t> total, std::size_t n, uint8_t fill = 0x5A) {
  Packet p = Make(Code::Request, 1, Type::TLS, Flags(flags));
  if (total) {
    p.Payload = {static_cast<uint8_t>(*total >> 24), static_cast<uint8_t>(*total >> 16),
                 static_cast<uint8_t>(*total >> 8), static_cast<uint8_t>(*total)};
  }
  p.Payload.insert(p.Payload.end(), n, fill);
  p.Length = static_cast<uint16_t>(p.Payload.size() + 6);
  return p;
}

constexpr uint8_t LM = Flags::L | Flags::M;

TEST(EapTlsReassembly, Sequences) {
  struct Case {
    const char* name;
    std::vector<Packet> pkts;
    std::size_t want;  // length of the reassembled message
    const char* err;   // expected error text fragment at the last packet
  } cases[] = {
      {"three fragments, length on the first only",
       {Data(LM, 3000, 1200, 1), Data(Flags::M, {}, 1200, 2), Data(0, {}, 600, 3)},
       3000,
       nullptr},
      {"length on every fragment", {Data(LM, 1600, 1000), Data(Flags::L, 1600, 600)}, 1600, nullptr},
      {"whole message with length", {Data(Flags::L, 700, 700)}, 700, nullptr},
      {"whole message without length", {Data(0, {}, 700)}, 700, nullptr},
      {"largest message", {Data(LM, 65535, 65000), Data(0, {}, 535)}, 65535, nullptr},
      {"too short: 1000 + 500 of 1600 announced",
       {Data(LM, 1600, 1000), Data(0, {}, 500)},
       0,
       "has 1500 octets, 1600 announced"},
      {"runs past the announced total", {Data(LM, 1600, 1000), Data(0, {}, 700)}, 0, "runs past"},
      {"middle fragment runs past", {Data(LM, 1000, 800), Data(Flags::M, {}, 300)}, 0, "runs past"},
      {"announced total over 65,535", {Data(LM, 65536, 10)}, 0, "exceeds the limit"},
      {"huge announced total", {Data(LM, 0xFFFFFFFF, 10)}, 0, "exceeds the limit"},
      {"first fragment without length", {Data(Flags::M, {}, 10)}, 0, "no message length"},
      {"first fragment announcing an empty message", {Data(LM, 0, 0)}, 0, "announces an empty message"},
      {"later total differs", {Data(LM, 2000, 1000), Data(Flags::L, 1999, 999)}, 0, "differs"},
      {"whole message shorter than announced", {Data(Flags::L, 800, 700)}, 0, "has 700 octets, 800 announced"},
      {"length flag without length octets", {Data(Flags::L, {}, 2)}, 0, "carries only 2 octets"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fragBuffer fb;
    for (std::size_t i = 0; i < c.pkts.size(); ++i) {
      auto st = reassemble(fb, c.pkts[i]);
      const bool last = i + 1 == c.pkts.size();
      if (!last) {
        ASSERT_TRUE(st) << st.error().Text();
        EXPECT_EQ(st->kind, ReassemblyStep::Fragment);
        EXPECT_EQ(st->first, i == 0);
        continue;
      }
      if (c.err) {
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().Text().find(c.err), std::string::npos) << st.error().Text();
        EXPECT_TRUE(fb.empty()) << "a refused message must leave nothing held";
      } else {
        ASSERT_TRUE(st) << st.error().Text();
        EXPECT_EQ(st->kind, ReassemblyStep::Message);
        EXPECT_EQ(st->message.size(), c.want);
        EXPECT_EQ(st->last, c.pkts.size() > 1);
        EXPECT_TRUE(fb.empty());
      }
    }
  }
}

TEST(EapTlsReassembly, KeepsFragmentOrder) {
  fragBuffer fb;
  ASSERT_TRUE(reassemble(fb, Data(LM, 6, 2, 1)));
  ASSERT_TRUE(reassemble(fb, Data(Flags::M, {}, 2, 2)));
  auto st = reassemble(fb, Data(0, {}, 2, 3));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message, (Bytes{1, 1, 2, 2, 3, 3}));
}

TEST(EapTlsReassembly, DataWhileSendingIsRefused) {
  fragBuffer fb;
  ASSERT_TRUE(fb.hold(Bytes(3000, 1)));
  (void)nextDataPacket(fb, Code::Response, 1);
  auto st = reassemble(fb, Data(Flags::M, {}, 100));
  ASSERT_FALSE(st);
  EXPECT_TRUE(fb.empty());
}

}  // namespace
}  // namespace eaptls
