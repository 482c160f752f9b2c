#include "talc-common/common/names.h"

#include <gtest/gtest.h>

namespace talc::common {
namespace {

TEST(NamesTest, CipIntOperationsSAndStringAgree) {
  struct Case {
    uint8_t v;
    const char* name;
  } cases[] = {
      {0, "CipIntMsgTypeEncUL"},
      {1, "CipIntMsgTypeEncDL"},
      {2, "CipIntMsgTypeDecUL"},
      {3, "CipIntMsgTypeDECDL"},
      {4, "CipIntMsgTypeResetSeq"},
      {5, ""},
      {255, ""},
  };
  for (const auto& c : cases) {
    auto v = static_cast<TalcCipIntMsgType>(c.v);
    EXPECT_EQ(S(v), c.name) << int(c.v);
    EXPECT_EQ(String(v), c.name) << int(c.v);
  }
}

// First, last and gap entries of every octet table, and the first value past
// each table's end.
TEST(NamesTest, TableBoundsAndGaps) {
  EXPECT_EQ(S(TalcN2FeMsgType::N2FeMsgTypeSetupInd), "N2FeMsgTypeSetupInd");
  EXPECT_EQ(S(TalcN2FeMsgType::N2FeMsgTypeDataInd), "N2FeMsgTypeDataInd");
  EXPECT_EQ(S(static_cast<TalcN2FeMsgType>(5)), "");

  EXPECT_EQ(S(TalcN2CtxtMsgType::N2CtxtMsgTypeInitialUE), "N2CtxtMsgTypeInitialUE");
  EXPECT_EQ(S(TalcN2CtxtMsgType::N2CtxtMsgTypeLocReport), "N2CtxtMsgTypeLocReport");
  EXPECT_EQ(static_cast<int>(TalcN2CtxtMsgType::N2CtxtMsgTypeLocReport), 22);
  EXPECT_EQ(S(static_cast<TalcN2CtxtMsgType>(23)), "");

  EXPECT_EQ(S(TalcAmfCommMsgType::TalcAmfCommMsgTypeUecmDeregNotify), "TalcAmfCommMsgTypeUecmDeregNotify");
  EXPECT_EQ(S(static_cast<TalcAmfCommMsgType>(4)), "");

  EXPECT_EQ(S(TalcSeafMsgType::SeafMsgTypeEapTLSRsp), "SeafMsgTypeEapTLSRsp");
  EXPECT_EQ(S(static_cast<TalcSeafMsgType>(8)), "");

  EXPECT_EQ(S(TalcN4FeMsgType::N4FeMsgTypeCloseReq), "N4FeMsgTypeCloseReq");
  EXPECT_EQ(S(static_cast<TalcN4FeMsgType>(5)), "");

  EXPECT_EQ(S(TalcPduSessionMsgType::PcfInitPolicyUpdateNotify), "PcfInitPolicyUpdateNotify");
  EXPECT_EQ(S(static_cast<TalcPduSessionMsgType>(17)), "");
  EXPECT_EQ(S(TalcPduSessionMsgType::AmfEECreateSubscriptionReq), "AmfEECreateSubscriptionReq");
  EXPECT_EQ(static_cast<int>(TalcPduSessionMsgType::AmfEENotification), 20);
  EXPECT_EQ(S(TalcPduSessionMsgType::AmfEENotification), "AmfEENotification");
  EXPECT_EQ(S(static_cast<TalcPduSessionMsgType>(21)), "");

  EXPECT_EQ(S(TalcN4CtxtMsgType::N4CtxtMsgTypePcfInitPduSessionMod), "N4CtxtMsgTypePcfInitPduSessionMod");
  EXPECT_EQ(S(static_cast<TalcN4CtxtMsgType>(9)), "");

  EXPECT_EQ(S(TalcAusfAuthCtxtMsgType::AusfAuthCtxtMsgType5gAkaConfirmPut), "AusfAuthCtxtMsgType5gAkaConfirmPut");
  EXPECT_EQ(String(TalcAusfAuthCtxtMsgType::AusfAuthCtxtMsgTypeEapSession), "AusfAuthCtxtMsgTypeEapSession");
  EXPECT_EQ(S(static_cast<TalcAusfAuthCtxtMsgType>(3)), "");

  EXPECT_EQ(S(TalcPcfFeMsgType::SmPolicyGet), "SmPolicyGet");
  EXPECT_EQ(S(static_cast<TalcPcfFeMsgType>(5)), "");
  EXPECT_EQ(S(TalcPcfFeMsgType::AmPolicyCreate), "AmPolicyCreate");
  EXPECT_EQ(S(TalcPcfFeMsgType::AmPolicyGet), "AmPolicyGet");
  EXPECT_EQ(static_cast<int>(TalcPcfFeMsgType::AmPolicyGet), 9);
  EXPECT_EQ(S(static_cast<TalcPcfFeMsgType>(10)), "");
}

TEST(NamesTest, ReqTypeTablesAreInverse) {
  EXPECT_EQ(String(static_cast<ReqType>(0)), "");
  EXPECT_EQ(String(static_cast<ReqType>(56)), "");
  EXPECT_EQ(String(ReqType::GenerateAuthData), "GenerateAuthData");
  EXPECT_EQ(String(ReqType::FiveGAkaConfirmation), "5gAkaConfirmation");
  EXPECT_EQ(static_cast<int>(ReqType::FiveGAkaConfirmation), 24);
  EXPECT_EQ(static_cast<int>(ReqType::DeleteEventSubscription), 55);
  EXPECT_EQ(String(ReqType::DeleteEventSubscription), "DeleteEventSubscription");
  for (int i = 1; i <= 55; ++i) {
    auto name = String(static_cast<ReqType>(i));
    ASSERT_FALSE(name.empty()) << i;
    auto back = ReqTypeByName(name);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(static_cast<int>(*back), i) << name;
  }
  EXPECT_FALSE(ReqTypeByName("").has_value());
  EXPECT_FALSE(ReqTypeByName("generateauthdata").has_value());
}

TEST(NamesTest, GenerateAuthDataNumbersDifferByTable) {
  ASSERT_TRUE(UdmCtxtMsgTypeByName("GenerateAuthData").has_value());
  EXPECT_EQ(static_cast<int>(*UdmCtxtMsgTypeByName("GenerateAuthData")), 0);
  EXPECT_EQ(static_cast<int>(*ReqTypeByName("GenerateAuthData")), 1);
  EXPECT_FALSE(UdmCtxtMsgTypeByName("ConfirmAuth").has_value());
}

}  // namespace
}  // namespace talc::common
