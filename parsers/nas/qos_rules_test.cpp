#include "parsers/nas/qos_rules.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "talmw/talerrors/talerrors.h"

namespace nas {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes EncodeRules(const QosRules& r, uint8_t iei) {
  std::array<uint8_t, 512> buf{};
  auto n = r.Encode(buf, iei);
  EXPECT_TRUE(n.has_value());
  if (!n) return {};
  return Bytes(buf.begin(), buf.begin() + *n);
}

Bytes EncodeDesc(const QosDescription& d, uint8_t iei) {
  std::array<uint8_t, 512> buf{};
  auto n = d.Encode(buf, iei);
  EXPECT_TRUE(n.has_value());
  if (!n) return {};
  return Bytes(buf.begin(), buf.begin() + *n);
}

QosRulesItem DefaultRule() {
  QosRulesItem r;
  r.RuleID = 1;
  r.OpCode = RuleOpCreate;
  r.DQRBit = 1;
  r.PFCount = 1;
  r.PFList.push_back(PF{.PFDir = 3, .PFId = 1, .PFLen = 0, .PFCont = {0x01}});
  r.Precedence = 255;
  r.Segregation = 0;
  r.Qfi = 1;
  return r;
}

TEST(QosRulesTest, EncodesRuleLengthAsTheOctetsAfterIt) {
  QosRules rules;
  rules.QosRules.push_back(DefaultRule());
  const Bytes want = {0x00, 0x09, 0x01, 0x00, 0x06, 0x31, 0x31, 0x01, 0x01, 0xFF, 0x01};
  EXPECT_EQ(EncodeRules(rules, 0), want);
  Bytes withIei = {0x7A};
  withIei.insert(withIei.end(), want.begin(), want.end());
  EXPECT_EQ(EncodeRules(rules, 0x7A), withIei);
  // Any non-zero IEI writes the QoS rules IEI.
  EXPECT_EQ(EncodeRules(rules, 0x01), withIei);
}

TEST(QosRulesTest, EncodesEachOperationCode) {
  struct Case {
    const char* name;
    QosRulesItem rule;
    Bytes want;
  };
  QosRulesItem del;
  del.RuleID = 2;
  del.OpCode = RuleOpDelete;
  QosRulesItem delPf;
  delPf.RuleID = 3;
  delPf.OpCode = RuleOpModifyDeletePF;
  delPf.PFCount = 2;
  delPf.PFList = {PF{.PFId = 1}, PF{.PFId = 2}};
  QosRulesItem addPf;
  addPf.RuleID = 4;
  addPf.OpCode = RuleOpModifyAddPF;
  addPf.PFCount = 1;
  addPf.PFList = {PF{.PFDir = 1, .PFId = 5, .PFCont = {0x10, 0x0A, 0x00, 0x00, 0x01}}};
  QosRulesItem noPf;
  noPf.RuleID = 5;
  noPf.OpCode = RuleOpModifyNoPF;
  const Case cases[] = {
      {"delete", del, {0x00, 0x04, 0x02, 0x00, 0x01, 0x40}},
      {"delete filters", delPf, {0x00, 0x06, 0x03, 0x00, 0x03, 0xA2, 0x01, 0x02}},
      {"add filters", addPf, {0x00, 0x0B, 0x04, 0x00, 0x08, 0x61, 0x15, 0x05, 0x10, 0x0A, 0x00, 0x00, 0x01}},
      {"modify without filters", noPf, {0x00, 0x04, 0x05, 0x00, 0x01, 0xC0}},
  };
  for (const Case& c : cases) {
    QosRules rules;
    rules.QosRules.push_back(c.rule);
    EXPECT_EQ(EncodeRules(rules, 0), c.want) << c.name;
    QosRules back;
    auto n = back.Decode(c.want);
    ASSERT_TRUE(n.has_value()) << c.name;
    EXPECT_EQ(*n, c.want.size()) << c.name;
    ASSERT_EQ(back.QosRules.size(), 1u) << c.name;
    EXPECT_EQ(back.QosRules[0].RuleID, c.rule.RuleID) << c.name;
    EXPECT_EQ(back.QosRules[0].OpCode, c.rule.OpCode) << c.name;
    ASSERT_EQ(back.QosRules[0].PFList.size(), c.rule.PFList.size()) << c.name;
    for (std::size_t i = 0; i < c.rule.PFList.size(); ++i) {
      EXPECT_EQ(back.QosRules[0].PFList[i].PFId, c.rule.PFList[i].PFId) << c.name;
      EXPECT_EQ(back.QosRules[0].PFList[i].PFCont, c.rule.PFList[i].PFCont) << c.name;
    }
  }
}

TEST(QosRulesTest, EmptyListEncodesAsZeroLength) {
  QosRules rules;
  EXPECT_EQ(EncodeRules(rules, 0x7A), (Bytes{0x7A, 0x00, 0x00}));
  QosRules back;
  EXPECT_EQ(back.Decode(Bytes{0x00, 0x00}).value_or(99), 2u);
  EXPECT_TRUE(back.QosRules.empty());
}

TEST(QosRulesTest, DecodesStandardAndOlderRuleLengths) {
  // 06 is the standard rule length; 07 the one-octet-longer length that older
  // encoders of this codec wrote. Both give the same rule.
  for (uint8_t ruleLen : {0x06, 0x07}) {
    const Bytes in = {0x00, 0x09, 0x01, 0x00, ruleLen, 0x31, 0x31, 0x01, 0x01, 0xFF, 0x01, 0xEE};
    QosRules r;
    auto n = r.Decode(in);
    ASSERT_TRUE(n.has_value()) << int(ruleLen);
    EXPECT_EQ(*n, 11u);
    ASSERT_EQ(r.QosRules.size(), 1u);
    const QosRulesItem& got = r.QosRules[0];
    EXPECT_EQ(got.RuleID, 1);
    EXPECT_EQ(got.RuleLen, 0);
    EXPECT_EQ(got.OpCode, 1);
    EXPECT_EQ(got.DQRBit, 1);
    EXPECT_EQ(got.PFCount, 1);
    ASSERT_EQ(got.PFList.size(), 1u);
    EXPECT_EQ(got.PFList[0].PFDir, 3);
    EXPECT_EQ(got.PFList[0].PFId, 1);
    EXPECT_EQ(got.PFList[0].PFLen, 1);
    EXPECT_EQ(got.PFList[0].PFCont, Bytes{0x01});
    EXPECT_EQ(got.Precedence, 255);
    EXPECT_EQ(got.Segregation, 0);
    EXPECT_EQ(got.Qfi, 1);
  }
}

TEST(QosRulesTest, DecodesSeveralRulesOfOlderEncoders) {
  // Two rules as older encoders wrote them (each rule length one too long).
  const Bytes in = {0x00, 0x0E,                                            //
                    0x01, 0x00, 0x07, 0x31, 0x31, 0x01, 0x01, 0xFF, 0x01,  //
                    0x02, 0x00, 0x03, 0xA1, 0x04};
  QosRules r;
  ASSERT_EQ(r.Decode(in).value_or(0), in.size());
  ASSERT_EQ(r.QosRules.size(), 2u);
  EXPECT_EQ(r.QosRules[1].RuleID, 2);
  EXPECT_EQ(r.QosRules[1].OpCode, RuleOpModifyDeletePF);
  ASSERT_EQ(r.QosRules[1].PFList.size(), 1u);
  EXPECT_EQ(r.QosRules[1].PFList[0].PFId, 4);
}

TEST(QosRulesTest, ModifiedRuleCarriesPrecedenceWhenItsLengthSaysSo) {
  // Modify and delete packet filters 1 and 2, with precedence 15 and QFI 5,
  // then a second rule that must still be found.
  const Bytes in = {0x00, 0x0C, 0x03, 0x00, 0x05, 0xA2, 0x01, 0x02, 0x0F, 0x45, 0x07, 0x00, 0x01, 0x40};
  QosRules r;
  ASSERT_EQ(r.Decode(in).value_or(0), in.size());
  ASSERT_EQ(r.QosRules.size(), 2u);
  EXPECT_EQ(r.QosRules[0].Precedence, 15);
  EXPECT_EQ(r.QosRules[0].Qfi, 5);
  EXPECT_EQ(r.QosRules[0].Segregation, 1);
  EXPECT_EQ(r.QosRules[1].RuleID, 7);
  EXPECT_EQ(r.QosRules[1].OpCode, RuleOpDelete);
}

TEST(QosRulesTest, LongerRuleIsSkippedByItsLength) {
  // A new rule followed by two octets this codec does not know.
  const Bytes in = {0x00, 0x0B, 0x01, 0x00, 0x08, 0x31, 0x31, 0x01, 0x01, 0xFF, 0x01, 0xAA, 0xBB};
  QosRules r;
  ASSERT_EQ(r.Decode(in).value_or(0), in.size());
  ASSERT_EQ(r.QosRules.size(), 1u);
  EXPECT_EQ(r.QosRules[0].Qfi, 1);
}

TEST(QosRulesTest, RefusesMalformedLengths) {
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"no length", {0x00}},
      {"element longer than input", {0x00, 0x09, 0x01, 0x00, 0x06, 0x31}},
      {"rule header cut", {0x00, 0x03, 0x02, 0x00, 0x01}},
      {"rule length zero", {0x00, 0x04, 0x02, 0x00, 0x00, 0x40}},
      {"filter length past element", {0x00, 0x09, 0x01, 0x00, 0x06, 0x31, 0x31, 0x09, 0x01, 0xFF, 0x01}},
      {"filter count past element", {0x00, 0x09, 0x01, 0x00, 0x06, 0x3F, 0x31, 0x01, 0x01, 0xFF, 0x01}},
      // The element ends inside the packet filter although more octets follow.
      {"filter past element, not input", {0x00, 0x06, 0x01, 0x00, 0x06, 0x31, 0x31, 0x01, 0x01, 0xFF, 0x01}},
      {"precedence missing", {0x00, 0x07, 0x01, 0x00, 0x04, 0x31, 0x31, 0x00, 0xFF}},
      {"rule length shorter than content", {0x00, 0x09, 0x01, 0x00, 0x02, 0x31, 0x31, 0x01, 0x01, 0xFF, 0x01}},
      {"rule length past element", {0x00, 0x09, 0x01, 0x00, 0x20, 0x31, 0x31, 0x01, 0x01, 0xFF, 0x01}},
      {"deleted filters past element", {0x00, 0x05, 0x03, 0x00, 0x03, 0xA3, 0x01}},
  };
  for (const auto& c : cases) {
    QosRules r;
    auto n = r.Decode(c.in);
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error(), talerrors::ErrTooShortToParse) << c.name;
    EXPECT_TRUE(r.QosRules.empty()) << c.name;
  }
}

TEST(QosRulesTest, DecodeAppendsToTheList) {
  QosRules r;
  r.QosRules.push_back(DefaultRule());
  ASSERT_TRUE(r.Decode(Bytes{0x00, 0x04, 0x02, 0x00, 0x01, 0x40}).has_value());
  ASSERT_EQ(r.QosRules.size(), 2u);
  EXPECT_EQ(r.QosRules[1].RuleID, 2);
}

TEST(QosRulesTest, EncodeRefusesInconsistentOrOversizedContent) {
  QosRules countMismatch;
  countMismatch.QosRules.push_back(DefaultRule());
  countMismatch.QosRules[0].PFCount = 2;

  QosRules bigFilter;
  bigFilter.QosRules.push_back(DefaultRule());
  bigFilter.QosRules[0].PFList[0].PFCont.assign(256, 0x01);

  for (const QosRules* r : {&countMismatch, &bigFilter}) {
    std::array<uint8_t, 1024> buf{};
    auto n = r->Encode(buf, 0);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error(), talerrors::ErrEncodeFailed);
  }

  // A buffer too small for the element.
  QosRules ok;
  ok.QosRules.push_back(DefaultRule());
  for (std::size_t size = 0; size < 11; ++size) {
    std::vector<uint8_t> small(size);
    auto n = ok.Encode(small, 0);
    ASSERT_FALSE(n.has_value()) << size;
    EXPECT_EQ(n.error(), talerrors::ErrEncodeFailed);
  }
}

TEST(QosRulesTest, EncoderKeepsFieldsWithinTheirBits) {
  QosRulesItem r = DefaultRule();
  r.DQRBit = 3;
  r.Qfi = 0xFF;
  r.Segregation = 3;
  r.PFList[0].PFDir = 0xFF;
  r.PFList[0].PFId = 0xFF;
  r.PFList[0].PFLen = 9;  // ignored: the content's size is written
  QosRules rules;
  rules.QosRules.push_back(r);
  EXPECT_EQ(EncodeRules(rules, 0), (Bytes{0x00, 0x09, 0x01, 0x00, 0x06, 0x31, 0x3F, 0x01, 0x01, 0xFF, 0x7F}));
}

QosDescItem CreateFlow() {
  QosDescItem d;
  d.Qfi = 1;
  d.OpCode = QosDescOpCreate;
  d.Ebit = 1;
  d.NumParams = 1;
  d.Params.push_back(QosDescParameters{.ParamID = 1, .ParamLen = 1, .ParamContent = {0x09}});
  return d;
}

TEST(QosDescriptionTest, EncodesAndDecodes) {
  QosDescription d;
  d.QosDesc.push_back(CreateFlow());
  EXPECT_EQ(EncodeDesc(d, 0x79), (Bytes{0x79, 0x00, 0x06, 0x01, 0x20, 0x41, 0x01, 0x01, 0x09}));

  QosDescription back;
  auto n = back.Decode(Bytes{0x00, 0x06, 0x01, 0x20, 0x41, 0x01, 0x01, 0x09});
  ASSERT_EQ(n.value_or(0), 8u);
  ASSERT_EQ(back.QosDesc.size(), 1u);
  const QosDescItem& got = back.QosDesc[0];
  EXPECT_EQ(got.Qfi, 1);
  EXPECT_EQ(got.OpCode, 1);
  EXPECT_EQ(got.Ebit, 1);
  EXPECT_EQ(got.NumParams, 1);
  ASSERT_EQ(got.Params.size(), 1u);
  EXPECT_EQ(got.Params[0].ParamID, 1);
  EXPECT_EQ(got.Params[0].ParamLen, 1);
  EXPECT_EQ(got.Params[0].ParamContent, Bytes{0x09});
}

TEST(QosDescriptionTest, EncodesDeleteAndParameterlessForms) {
  QosDescItem del;
  del.Qfi = 1;
  del.OpCode = QosDescOpDelete;
  QosDescription d1;
  d1.QosDesc.push_back(del);
  EXPECT_EQ(EncodeDesc(d1, 0), (Bytes{0x00, 0x03, 0x01, 0x40, 0x00}));

  QosDescItem noParams = CreateFlow();
  noParams.NumParams = 0;  // the list is then not written
  QosDescription d2;
  d2.QosDesc.push_back(noParams);
  EXPECT_EQ(EncodeDesc(d2, 0), (Bytes{0x00, 0x03, 0x01, 0x20, 0x40}));

  QosDescription back;
  ASSERT_EQ(back.Decode(Bytes{0x00, 0x03, 0x01, 0x40, 0x00}).value_or(0), 5u);
  ASSERT_EQ(back.QosDesc.size(), 1u);
  EXPECT_EQ(back.QosDesc[0].OpCode, QosDescOpDelete);
}

TEST(QosDescriptionTest, ParameterLengthComesFromContent) {
  QosDescItem d = CreateFlow();
  d.Params[0].ParamLen = 200;  // a stale length must not shift the layout
  QosDescription desc;
  desc.QosDesc.push_back(d);
  EXPECT_EQ(EncodeDesc(desc, 0), (Bytes{0x00, 0x06, 0x01, 0x20, 0x41, 0x01, 0x01, 0x09}));

  d.NumParams = 2;  // count that disagrees with the list
  QosDescription bad;
  bad.QosDesc.push_back(d);
  std::array<uint8_t, 64> buf{};
  auto n = bad.Encode(buf, 0);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), talerrors::ErrEncodeFailed);
}

TEST(QosDescriptionTest, RefusesMalformedLengths) {
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"no length", {0x06}},
      {"element longer than input", {0x00, 0x06, 0x01, 0x20, 0x41}},
      {"description cut", {0x00, 0x02, 0x01, 0x20}},
      {"parameter header cut", {0x00, 0x04, 0x01, 0x20, 0x41, 0x01}},
      {"parameter past element", {0x00, 0x06, 0x01, 0x20, 0x41, 0x01, 0x05, 0x09}},
      {"parameter past element, not input", {0x00, 0x06, 0x01, 0x20, 0x42, 0x01, 0x01, 0x09, 0x01, 0x01, 0x09}},
  };
  for (const auto& c : cases) {
    QosDescription d;
    auto n = d.Decode(c.in);
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error(), talerrors::ErrTooShortToParse) << c.name;
    EXPECT_TRUE(d.QosDesc.empty()) << c.name;
  }
}

}  // namespace
}  // namespace nas
