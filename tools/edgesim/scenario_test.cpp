/*
 * Feeds scenario texts to the parser and checks either the resulting Scenario or the refusal.
 * Presets with value options, fault words and input that must fail have a test each. ASSERT comes
 * before a result is dereferenced, so a refused text ends its test instead of reading an absent
 * value.
 */
#include "tools/edgesim/scenario.h"

#include <gtest/gtest.h>

namespace edgesim {
namespace {

TEST(EdgesimScenario, PresetsAndOptions) {
  auto s = ParseScenario("");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->preset, "register-eaptls");
  EXPECT_EQ(s->method, Method::EapTls);
  EXPECT_EQ(s->snn.size(), 32u);

  s = ParseScenario("nw-release");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->Has("nw-release"));
  EXPECT_EQ(s->Option("nw-release"), "");
  s = ParseScenario("nw-release:once");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Option("nw-release"), "once");

  s = ParseScenario("register-aka until=smc smc:nea1/nia2 reg-reject:3 pdu-dns:v4v6 nw-dereg:none");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->method, Method::Aka);
  EXPECT_EQ(s->Option("until"), "smc");
  // The two halves around the slash land in nea and nia. Asking for nea1 moves nea off its default
  // of 2, which shows that the word took effect.
  EXPECT_EQ(s->nea, 1);
  EXPECT_EQ(s->nia, 2);
  EXPECT_EQ(s->Option("reg-reject"), "3");
  EXPECT_EQ(s->dnsV6.size(), 1u);
  EXPECT_TRUE(s->Has("nw-dereg"));

  // An option first keeps the default preset.
  s = ParseScenario("auth-reject:after-tls");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->preset, "register-eaptls");
  EXPECT_EQ(s->Option("auth-reject"), "after-tls");

  s = ParseScenario(
      "register-aka sqn:000000000021 user:bob realm:example.net pdu-address:10.1.2.3 dns:1.1.1.1,8.8.8.8");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->subscriber.Supi(), "nai-bob@example.net");
  EXPECT_EQ(s->subscriber.Suci(), "suci-1-example.net-0-0-0-bob");
  // Twelve hex digits become six octets, so the trailing 21 is 0x21, not decimal 21.
  EXPECT_EQ(s->subscriber.sqn, (Bytes{0, 0, 0, 0, 0, 0x21}));
  EXPECT_EQ(s->pduAddress, "10.1.2.3");
  EXPECT_EQ(s->dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
}

TEST(EdgesimScenario, Faults) {
  auto s = ParseScenario(
      "drop:smc dup:reg-accept delay:pdu-accept:250 reorder:a,b coalesce:reg-accept,pdu-accept "
      "split:reg-accept tcp-reset:after=reg-accept silent:after=smc foreign-sender "
      "malformed-link:short");
  ASSERT_TRUE(s) << s.error().Text();
  // Whole vectors are compared, so the faults must keep the order of the text. The comma splits a
  // pair into target and arg, "after=" is dropped from the target, and a word without a colon
  // leaves both empty.
  const std::vector<Fault> want = {{"drop", "smc", ""},
                                   {"dup", "reg-accept", ""},
                                   {"delay", "pdu-accept", "250"},
                                   {"reorder", "a", "b"},
                                   {"coalesce", "reg-accept", "pdu-accept"},
                                   {"split", "reg-accept", ""},
                                   {"tcp-reset", "reg-accept", ""},
                                   {"silent", "smc", ""},
                                   {"foreign-sender", "", ""},
                                   {"malformed-link", "short", ""}};
  EXPECT_EQ(s->faults, want);
  ASSERT_NE(s->FaultOn("delay", "pdu-accept"), nullptr);
  EXPECT_EQ(s->FaultOn("delay", "smc"), nullptr);
}

TEST(EdgesimScenario, Refused) {
  // Many are near misses of valid words: sqn:00 gives one octet where six are needed, delay:smc
  // lacks its milliseconds, and tcp-reset:smc lacks "after=".
  for (const char* bad : {"nonsense", "until=never", "smc:3/2", "smc:1/0", "smc:1", "delay:smc", "delay:smc:x",
                          "reorder:a", "tcp-reset:smc", "sqn:00", "predef-key:00", "reg-reject", "nas-refused:1",
                          "pdu-dns:maybe", "pdu-address:1.2.3", "dns:1.1.1", "child:gone", "drop:", "nw-release:twice"}) {
    EXPECT_FALSE(ParseScenario(bad)) << bad;
  }
  EXPECT_FALSE(Preset("register-something"));
  // Walks the table itself, so a listed preset that cannot be built fails here by name.
  for (const auto& p : Presets()) EXPECT_TRUE(Preset(p.name)) << p.name;
}

}  // namespace
}  // namespace edgesim
