#include "parsers/nas/sm_ies.h"

#include <array>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "talmw/talerrors/talerrors.h"

namespace nas {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs an encoder into a roomy buffer and returns what it wrote.
Bytes Encoded(const std::function<base::Result<std::size_t>(std::span<uint8_t>)>& enc) {
  std::array<uint8_t, 512> buf{};
  auto n = enc(buf);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Text());
  if (!n) return {};
  return Bytes(buf.begin(), buf.begin() + *n);
}

TEST(SmIesTest, FixedLayoutElementsEncode) {
  IntgrProtMaxDataRate rate{.Ul = 0xFF, .Dl = 0xFF};
  SMCapability rqos{.MH6PduCapability = false, .RqosCapability = true};
  SessionAmbr ambr{.UnitDownlink = 6, .AmbrDownlink = 100, .UnitUplink = 6, .AmbrUplink = 50};
  AllowedSScMode modes13{.IsSSMode1Allowed = true, .IsSSMode2Allowed = false, .IsSSMode3Allowed = true};
  const struct {
    const char* name;
    std::function<base::Result<std::size_t>(std::span<uint8_t>)> enc;
    Bytes want;
  } cases[] = {
      {"rate without IEI", [&](auto b) { return rate.Encode(b, 0); }, {0xFF, 0xFF}},
      {"rate with IEI", [&](auto b) { return rate.Encode(b, 0x13); }, {0x13, 0xFF, 0xFF}},
      {"5GSM capability", [&](auto b) { return rqos.Encode(b); }, {0x28, 0x01, 0x01}},
      {"max PF 1024", [&](auto b) { return MaxNoOfSupportedPF{1024}.Encode(b); }, {0x55, 0x80, 0x00}},
      {"max PF 17", [&](auto b) { return MaxNoOfSupportedPF{17}.Encode(b); }, {0x55, 0x02, 0x20}},
      {"max PF 34", [&](auto b) { return MaxNoOfSupportedPF{34}.Encode(b); }, {0x55, 0x04, 0x40}},
      {"AMBR with IEI", [&](auto b) { return ambr.Encode(b, 0x2A); }, {0x2A, 0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32}},
      {"AMBR without IEI", [&](auto b) { return ambr.Encode(b, 0); }, {0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32}},
      {"cause with IEI", [&](auto b) { return EncodeSmCause(b, SmCause(26), 0x59); }, {0x59, 0x1A}},
      {"cause without IEI", [&](auto b) { return EncodeSmCause(b, SmCause(26), 0); }, {0x1A}},
      {"allowed SSC modes 1 and 3", [&](auto b) { return modes13.Encode(b); }, {0xF5}},
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(c.enc), c.want) << c.name;
}

TEST(SmIesTest, FixedLayoutElementsDecode) {
  SMCapability cap;
  EXPECT_EQ(cap.Decode(Bytes{0x01, 0x02}).value_or(0), 2u);
  EXPECT_TRUE(cap.MH6PduCapability);
  EXPECT_FALSE(cap.RqosCapability);

  MaxNoOfSupportedPF pf;
  EXPECT_EQ(pf.Decode(Bytes{0x80, 0x00}).value_or(0), 2u);
  EXPECT_EQ(pf.Value, 1024);

  IntgrProtMaxDataRate rate;
  EXPECT_EQ(rate.Decode(Bytes{0x01, 0x02}).value_or(0), 2u);
  EXPECT_EQ(rate.Ul, 1);
  EXPECT_EQ(rate.Dl, 2);

  SessionAmbr ambr;
  EXPECT_EQ(ambr.Decode(Bytes{0x06, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32}).value_or(0), 7u);
  EXPECT_EQ(ambr.UnitDownlink, 6);
  EXPECT_EQ(ambr.AmbrDownlink, 100);
  EXPECT_EQ(ambr.UnitUplink, 6);
  EXPECT_EQ(ambr.AmbrUplink, 50);

  AllowedSScMode modes;
  EXPECT_EQ(modes.Decode(Bytes{0xF2}).value_or(0), 1u);
  EXPECT_FALSE(modes.IsSSMode1Allowed);
  EXPECT_TRUE(modes.IsSSMode2Allowed);
  EXPECT_FALSE(modes.IsSSMode3Allowed);
}

TEST(SmIesTest, FixedLayoutElementsRefuseShortInput) {
  const struct {
    const char* name;
    std::function<base::Result<std::size_t>()> dec;
  } cases[] = {
      {"capability empty", [] { return SMCapability{}.Decode(Bytes{}); }},
      {"capability length 0",
       [] {
         return SMCapability{}.Decode(Bytes{0x00, 0x01});
       }},
      {"capability cut",
       [] {
         return SMCapability{}.Decode(Bytes{0x02, 0x01});
       }},
      {"max PF", [] { return MaxNoOfSupportedPF{}.Decode(Bytes{0x80}); }},
      {"rate", [] { return IntgrProtMaxDataRate{}.Decode(Bytes{0x01}); }},
      {"AMBR six octets",
       [] {
         return SessionAmbr{}.Decode(Bytes{0x06, 0x06, 0x00, 0x64, 0x06, 0x00});
       }},
      {"AMBR length 5",
       [] {
         return SessionAmbr{}.Decode(Bytes{0x05, 0x06, 0x00, 0x64, 0x06, 0x00, 0x32});
       }},
      {"allowed SSC", [] { return AllowedSScMode{}.Decode(Bytes{}); }},
  };
  for (const auto& c : cases) {
    auto n = c.dec();
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error(), talerrors::ErrTooShortToParse) << c.name;
  }
}

TEST(SmIesTest, MaxPacketFiltersBeyondElevenBitsIsRefused) {
  std::array<uint8_t, 8> buf{};
  auto n = MaxNoOfSupportedPF{2048}.Encode(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), talerrors::ErrEncodeFailed);
}

TEST(PduAddressTest, EncodesEachType) {
  const struct {
    const char* name;
    PduAddress addr;
    Bytes want;
  } cases[] = {
      {"IPv4", {.PduSessionType = 1, .Ipv4Addr = "10.1.2.3"}, {0x29, 0x05, 0x01, 0x0A, 0x01, 0x02, 0x03}},
      // The interface identifier: the lower 64 bits of the address.
      {"IPv6",
       {.PduSessionType = 2, .Ipv6Addr = "2001:db8::1:2:3:4"},
       {0x29, 0x09, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04}},
      {"IPv4v6",
       {.PduSessionType = 3, .Ipv4Addr = "10.45.0.7", .Ipv6Addr = "::a:b:c:d"},
       {0x29, 0x0D, 0x03, 0x00, 0x0A, 0x00, 0x0B, 0x00, 0x0C, 0x00, 0x0D, 0x0A, 0x2D, 0x00, 0x07}},
      {"other type", {.PduSessionType = 5}, {0x29, 0x01, 0x05}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encoded([&](auto b) { return c.addr.Encode(b); }), c.want) << c.name;
  }
}

TEST(PduAddressTest, DecodesEachType) {
  const struct {
    const char* name;
    Bytes in;
    uint8_t type;
    std::string v4, v6;
    std::size_t used;
  } cases[] = {
      {"IPv4", {0x05, 0x01, 0x0A, 0x01, 0x02, 0x03}, 1, "10.1.2.3", "", 6},
      // Older encoders put the upper half here; it reads as an identifier.
      {"IPv6", {0x09, 0x02, 0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00, 0x00, 0x01}, 2, "", "::2001:db8:0:1", 10},
      {"IPv4v6",
       {0x0D, 0x03, 0x00, 0x0A, 0x00, 0x0B, 0x00, 0x0C, 0x00, 0x0D, 0x0A, 0x2D, 0x00, 0x07},
       3,
       "10.45.0.7",
       "::a:b:c:d",
       14},
      {"IPv4v6 of older encoders",
       {0x0C, 0x03, 0x0A, 0x2D, 0x00, 0x07, ':', ':', 'a', ':', 'b', ':', 'c'},
       3,
       "10.45.0.7",
       "",
       13},
      {"IPv6 with the SMF link-local address",
       {0x19, 0x0A, 0, 0, 0, 0, 0, 0, 0, 1, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
       2,
       "",
       "::1",
       26},
      {"other type", {0x01, 0x05}, 5, "", "", 2},
  };
  for (const auto& c : cases) {
    PduAddress a;
    auto n = a.Decode(c.in);
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(*n, c.used) << c.name;
    EXPECT_EQ(a.PduSessionType, c.type) << c.name;
    EXPECT_EQ(a.Ipv4Addr, c.v4) << c.name;
    EXPECT_EQ(a.Ipv6Addr, c.v6) << c.name;
  }
}

TEST(PduAddressTest, RoundTripsTheInterfaceIdentifier) {
  PduAddress a{.PduSessionType = 3, .Ipv4Addr = "192.0.2.1", .Ipv6Addr = "fe80::1234:5678:9abc:def0"};
  Bytes wire = Encoded([&](auto b) { return a.Encode(b); });
  PduAddress back;
  ASSERT_TRUE(back.Decode(std::span(wire).subspan(1)).has_value());
  EXPECT_EQ(back.Ipv4Addr, "192.0.2.1");
  EXPECT_EQ(back.Ipv6Addr, "::1234:5678:9abc:def0");
}

TEST(PduAddressTest, RefusesShortOrUnparsableInput) {
  for (const Bytes& in : {Bytes{}, Bytes{0x05}, Bytes{0x00, 0x01}, Bytes{0x05, 0x01, 0x0A, 0x01},
                          Bytes{0x03, 0x01, 0x0A, 0x01}, Bytes{0x09, 0x02, 0x20, 0x01, 0x0D, 0xB8},
                          Bytes{0x05, 0x02, 0x20, 0x01, 0x0D, 0xB8}, Bytes{0x09, 0x03, 1, 2, 3, 4, 5, 6, 7, 8}}) {
    PduAddress a;
    auto n = a.Decode(in);
    ASSERT_FALSE(n.has_value()) << in.size();
    EXPECT_EQ(n.error(), talerrors::ErrTooShortToParse);
  }
  for (const PduAddress& bad :
       {PduAddress{.PduSessionType = 1, .Ipv4Addr = "10.1.2"}, PduAddress{.PduSessionType = 2, .Ipv6Addr = "10.1.2.3"},
        PduAddress{.PduSessionType = 3, .Ipv4Addr = "10.1.2.3"}}) {
    std::array<uint8_t, 32> buf{};
    auto n = bad.Encode(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), talerrors::ErrEncodeFailed);
  }
}

TEST(DnnTest, EncodesBinaryLabels) {
  EXPECT_EQ(Encoded([](auto b) { return DNN{"internet"}.Encode(b); }),
            (Bytes{0x25, 0x09, 0x08, 'i', 'n', 't', 'e', 'r', 'n', 'e', 't'}));
  EXPECT_EQ(Encoded([](auto b) { return DNN{"ims.example"}.Encode(b); }),
            (Bytes{0x25, 0x0C, 0x03, 'i', 'm', 's', 0x07, 'e', 'x', 'a', 'm', 'p', 'l', 'e'}));
  // Labels the wire form cannot carry, or that would not decode again.
  for (const std::string& bad :
       {std::string(64, 'a'), std::string(), std::string("ims..example"), std::string(".ims"), std::string("ims.")}) {
    std::array<uint8_t, 512> buf{};
    auto n = DNN{bad}.Encode(buf);
    ASSERT_FALSE(n.has_value()) << bad;
    EXPECT_EQ(n.error(), talerrors::ErrEncodeFailed) << bad;
  }
}

TEST(DnnTest, DecodesBinaryAndDecimalLabelForms) {
  const struct {
    const char* name;
    Bytes in;
    std::string want;
  } cases[] = {
      {"binary one label", {0x05, 0x04, 'd', 'n', 'n', '1'}, "dnn1"},
      {"decimal one label", {0x05, '4', 'd', 'n', 'n', '1'}, "dnn1"},
      {"binary labels", {0x0C, 0x03, 'i', 'm', 's', 0x07, 'e', 'x', 'a', 'm', 'p', 'l', 'e'}, "ims.example"},
      {"decimal labels",
       {0x17, '3', 'i', 'm', 's', '6', 'm', 'n', 'c', '0', '0', '1',
        '6',  'm', 'c', 'c', '0', '0', '1', '4', 'g', 'p', 'r', 's'},
       "ims.mnc001.mcc001.gprs"},
      // A two-digit length, and a label that starts with a digit.
      {"decimal twelve", {0x0E, '1', '2', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}, "abcdefghijkl"},
      {"decimal label with digit", {0x05, '4', '1', 'a', 'b', 'c'}, "1abc"},
      {"empty", {0x00}, ""},
  };
  for (const auto& c : cases) {
    DNN d;
    auto n = d.Decode(c.in);
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(*n, c.in.size()) << c.name;
    EXPECT_EQ(d.Value, c.want) << c.name;
  }
  for (const Bytes& bad : {Bytes{}, Bytes{0x05, 0x04, 'd'}, Bytes{0x03, 0x05, 'a', 'b'}, Bytes{0x02, 'x', 'y'}}) {
    DNN d;
    auto n = d.Decode(bad);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), talerrors::ErrTooShortToParse);
  }
}

TEST(DnnTest, AllDigitValueDecodes) {
  // A value of digits alone has many possible splits; the decoder settles on
  // one without trying them one by one (its speed: nas_sm_bench).
  Bytes in(256, '1');
  in[0] = 0xFF;
  DNN d;
  auto n = d.Decode(in);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, in.size());
  ASSERT_FALSE(d.Value.empty());
  EXPECT_EQ(d.Value.find_first_not_of("1."), std::string::npos) << d.Value;
}

TEST(ExtPcoTest, NetworkToUeEncodesAndDecodes) {
  ExtendedProtocolConfigOptionsNWToMS pco;
  pco.AdditionalParamList.push_back({.ContainerID = ContainerDnsServerIPv4,
                                     .LengthContainerContents = 4,
                                     .ContainerContent = {0xC0, 0xA8, 0x01, 0x01}});
  EXPECT_EQ(Encoded([&](auto b) { return pco.Encode(b); }),
            (Bytes{0x7B, 0x00, 0x08, 0x80, 0x00, 0x0D, 0x04, 0xC0, 0xA8, 0x01, 0x01}));
  EXPECT_EQ(Encoded([](auto b) { return ExtendedProtocolConfigOptionsNWToMS{}.Encode(b); }),
            (Bytes{0x7B, 0x00, 0x01, 0x80}));

  // The configuration octet is passed over whatever it holds (0x10 from older
  // encoders, 0x80 from TS-conformant ones).
  for (uint8_t cfg : {0x10, 0x80}) {
    ExtendedProtocolConfigOptionsNWToMS back;
    const Bytes in = {0x00, 0x08, cfg, 0x00, 0x0D, 0x04, 0xC0, 0xA8, 0x01, 0x01, 0xEE};
    ASSERT_EQ(back.Decode(in).value_or(0), 10u);
    ASSERT_EQ(back.AdditionalParamList.size(), 1u);
    EXPECT_EQ(back.AdditionalParamList[0].ContainerID, 0x000D);
    EXPECT_EQ(back.AdditionalParamList[0].LengthContainerContents, 4);
    EXPECT_EQ(back.AdditionalParamList[0].ContainerContent, (Bytes{0xC0, 0xA8, 0x01, 0x01}));
  }
  ExtendedProtocolConfigOptionsNWToMS empty;
  EXPECT_EQ(empty.Decode(Bytes{0x00, 0x01, 0x80}).value_or(0), 3u);
  EXPECT_TRUE(empty.AdditionalParamList.empty());
}

TEST(ExtPcoTest, NetworkToUeKeepsEveryContainer) {
  // DNS IPv6, DNS IPv4 and an unknown container.
  const Bytes in = {0x00, 0x1E, 0x80,                                                                          //
                    0x00, 0x03, 0x10, 0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88,  //
                    0x00, 0x0D, 0x04, 0x08, 0x08, 0x08, 0x08,                                                  //
                    0xAB, 0xCD, 0x00};
  ASSERT_EQ(in.size(), 0x1Eu + 2);
  ExtendedProtocolConfigOptionsNWToMS pco;
  ASSERT_EQ(pco.Decode(in).value_or(0), in.size());
  ASSERT_EQ(pco.AdditionalParamList.size(), 3u);
  EXPECT_EQ(pco.AdditionalParamList[0].ContainerID, ContainerDnsServerIPv6);
  EXPECT_EQ(pco.AdditionalParamList[0].ContainerContent.size(), 16u);
  EXPECT_EQ(pco.AdditionalParamList[1].ContainerID, ContainerDnsServerIPv4);
  EXPECT_EQ(pco.AdditionalParamList[2].ContainerID, 0xABCD);
  EXPECT_TRUE(pco.AdditionalParamList[2].ContainerContent.empty());
}

TEST(ExtPcoTest, ContainerLengthComesFromContent) {
  ExtendedProtocolConfigOptionsNWToMS pco;
  pco.AdditionalParamList.push_back(
      {.ContainerID = ContainerDnsServerIPv4, .LengthContainerContents = 40, .ContainerContent = {8, 8, 4, 4}});
  EXPECT_EQ(Encoded([&](auto b) { return pco.Encode(b); }),
            (Bytes{0x7B, 0x00, 0x08, 0x80, 0x00, 0x0D, 0x04, 8, 8, 4, 4}));
}

TEST(ExtPcoTest, RefusesMalformedLengths) {
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"too short", {0x00, 0x08}},
      {"element longer than input", {0x00, 0x08, 0x80, 0x00, 0x0D, 0x04, 0xC0}},
      {"container header cut", {0x00, 0x03, 0x80, 0x00, 0x0D}},
      {"container past element", {0x00, 0x06, 0x80, 0x00, 0x0D, 0x04, 0xC0, 0xA8, 0x01, 0x01}},
  };
  for (const auto& c : cases) {
    ExtendedProtocolConfigOptionsNWToMS nw;
    auto n = nw.Decode(c.in);
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error(), talerrors::ErrTooShortToParse) << c.name;
    EXPECT_TRUE(nw.AdditionalParamList.empty()) << c.name;
    ExtendedProtocolConfigOptionsMSToNW ms;
    auto m = ms.Decode(c.in);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error(), talerrors::ErrTooShortToParse) << c.name;
  }
}

TEST(ExtPcoTest, UeToNetworkSetsRequestFlags) {
  // IPCP with content (passed over), then the DNS IPv4, DNS IPv6, P-CSCF IPv4
  // and MSISDN requests and an unknown container.
  const Bytes in = {0x00, 0x1A, 0x80,                                      //
                    0x80, 0x21, 0x04, 0x01, 0x00, 0x00, 0x04,              //
                    0x00, 0x0D, 0x00, 0x00, 0x03, 0x00, 0x00, 0x0C, 0x00,  //
                    0x00, 0x0E, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x10, 0x00, 0xFF};
  ExtendedProtocolConfigOptionsMSToNW pco;
  ASSERT_EQ(pco.Decode(in).value_or(0), 28u);
  EXPECT_EQ(pco.ConfigurationProtocol, 0);
  EXPECT_EQ(pco.AddlParamReqestFlag, RequestDnsServerIPv4 | RequestDnsServerIPv6 | RequestPcscfIPv4 | RequestMsisdn);

  ExtendedProtocolConfigOptionsMSToNW pcscf6;
  ASSERT_EQ(pcscf6.Decode(Bytes{0x00, 0x04, 0x81, 0x00, 0x01, 0x00}).value_or(0), 6u);
  EXPECT_EQ(pcscf6.ConfigurationProtocol, 1);
  EXPECT_EQ(pcscf6.AddlParamReqestFlag, RequestPcscfIPv6);
}

}  // namespace
}  // namespace nas
