#include "talc-common/gen-subs/gensubs.h"

#include <gtest/gtest.h>

namespace {

TEST(GenSubs, NaiIdentities) {
  struct Case {
    std::string user, realm, supi, suci;
  } cases[] = {
      {"user", "realm", "nai-user@realm", "suci-1-realm-0-0-0-user"},
      {"", "", "nai-@", "suci-1--0-0-0-"},
      {"first.last-2", "corp.example-1.net", "nai-first.last-2@corp.example-1.net",
       "suci-1-corp.example-1.net-0-0-0-first.last-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "@" + c.realm);
    gensubs::SafeSubsMap table;
    auto [suci, rec] = table.GenSingleSubsDataFromNaiSupi(gensubs::EAP_TLS, gensubs::ProtSchNull, c.user, c.realm);
    EXPECT_EQ(suci, c.suci);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Supi, c.supi);
    EXPECT_EQ(rec->AuthType, gensubs::EAP_TLS);
    EXPECT_TRUE(rec->Key.empty() && rec->OPc.empty() && rec->SQN.empty() && rec->AMF.empty() && rec->Rand.empty());
    EXPECT_EQ(table.Get(suci), rec);
    EXPECT_EQ(table.Len(), 1u);
  }
  // Other schemes: key id 1 and no output; the scheme in hexadecimal.
  EXPECT_EQ(gensubs::NaiSuci(gensubs::ProtSchEciesProfileA, "u", "r"), "suci-1-r-0-1-1-");
  EXPECT_EQ(gensubs::NaiSuci(static_cast<gensubs::ProtSchID>(12), "u", "r"), "suci-1-r-0-c-1-");
}

TEST(GenSubs, TwoCallsGiveEqualSucisAndIndependentRecords) {
  gensubs::SafeSubsMap table;
  auto a = table.GenSingleSubsDataFromNaiSupi(gensubs::EAP_TLS, gensubs::ProtSchNull, "u", "r");
  auto b = table.GenSingleSubsDataFromNaiSupi(gensubs::EAP_TLS, gensubs::ProtSchNull, "u", "r");
  EXPECT_EQ(a.first, b.first);
  EXPECT_NE(a.second, b.second);
  a.second->Rand = "00";
  EXPECT_TRUE(b.second->Rand.empty());
  EXPECT_EQ(table.Get(a.first), b.second);
  EXPECT_EQ(table.Len(), 1u);
}

TEST(GenSubs, TextAndJsonFormsHoldNoKeyMaterial) {
  gensubs::SubscriptionData d;
  d.AuthType = gensubs::EAP_TLS;
  d.Supi = "nai-u@r";
  EXPECT_EQ(d.String(), "SubscriptionData {AuthType:EAP_TLS Supi:nai-u@r}");
  EXPECT_EQ(base::Json(d).dump(), R"({"auth_type":2,"supi":"nai-u@r"})");
  d.Key = "465b5ce8b199b49faa5f0a2ee238a6bc";
  d.OPc = "cd63cb71954a9f4e48a5994e37a02baf";
  d.SQN = "000000000001";
  d.AMF = "8000";
  d.Rand = "23553cbe9637a89d218ae64dae47bf35";
  EXPECT_EQ(d.String(), "SubscriptionData {AuthType:EAP_TLS Supi:nai-u@r}");
  base::Json j = d;
  EXPECT_EQ(
      j.dump(),
      R"({"auth_type":2,"supi":"nai-u@r","key":"465b5ce8b199b49faa5f0a2ee238a6bc","opc":"cd63cb71954a9f4e48a5994e37a02baf","sqn":"000000000001","amf":"8000","Rand":"23553cbe9637a89d218ae64dae47bf35"})");
  EXPECT_EQ(j.get<gensubs::SubscriptionData>().OPc, d.OPc);
}

TEST(GenSubs, Names) {
  EXPECT_EQ(gensubs::String(gensubs::AKA_5G), "5G_AKA");
  EXPECT_EQ(gensubs::String(gensubs::EAP_TLS), "EAP_TLS");
  EXPECT_EQ(gensubs::String(static_cast<gensubs::AuthType>(1)), "NONE");
  EXPECT_EQ(gensubs::String(gensubs::IMSI), "IMSI");
  EXPECT_EQ(gensubs::String(gensubs::NAI), "NAI");
  EXPECT_EQ(gensubs::String(static_cast<gensubs::SupiFormat>(2)), "NONE");
  EXPECT_EQ(gensubs::String(gensubs::ProtSchNull), "NULL");
  EXPECT_EQ(gensubs::String(gensubs::ProtSchEciesProfileA), "ECIES Profile A");
  EXPECT_EQ(gensubs::String(gensubs::ProtSchEciesProfileB), "ECIES Profile B");
  EXPECT_EQ(gensubs::String(static_cast<gensubs::ProtSchID>(3)), "NONE");
}

}  // namespace
