/*
 * Runs the wire readers and writers on literal inputs and compares the results with written-out
 * expectations. Most tests walk a table whose rows pair an input with its outcome, and stream the
 * input into the failure message so that the failing row can be told. Rejected inputs stand beside
 * accepted ones, which fixes the limits as well as the normal path. The tests share no fixture or
 * state, so they can run alone or in any order.
 */
#include <gtest/gtest.h>

#include "ui/wire/peer_wire.h"
#include "ui/wire/service_wire.h"

namespace uiwire {
namespace {

// The good rows cover sequences of one to four bytes, and each bad row breaks a different rule. In
// "Zo\xeb" the last byte reads as the lead of a three-byte sequence, so it fails for length: 2 + 3
// > 3.
TEST(Utf8, TellsWellFormedFromBroken) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"Zo\xc3\xab", true},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"Zo\xeb", false},              // Latin-1 byte
      {"\xc0\xaf", false},            // overlong "/"
      {"\xed\xa0\x80", false},        // surrogate
      {"\xe2\x82", false},            // cut short
      {"\xf4\x90\x80\x80", false},    // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(IsUtf8(c.bytes), c.ok) << c.bytes;
}

TEST(Datagram, ReadsEveryForm) {
  using K = Datagram::Kind;
  // `ok` says whether a datagram comes back at all, so kIncomplete rows are still true. Where it
  // is false, `kind` is only filler and is not compared.
  struct Case {
    const char* text;
    bool ok;
    K kind;
  } cases[] = {
      {R"({"method":"event","args":{"event":{"EventID":"SessionConnected","UserMsg":"u","DevMsg":"d","Code":200,"Data":{"SMFUEIPAddr":"10.45.3.77"}}}})",
       true, K::kEvent},
      // the service's busy event carries both forms at once
      {R"({"method":"event","args":{"event":{"EventID":"Busy","UserMsg":"System is busy processing previous request.","DevMsg":"","Code":400,"Data":{},"id":"Busy","msg":"System is busy processing previous request."}}})",
       true, K::kBusy},
      {R"({"method":"event","args":{"event":{"id":"Busy","msg":"System is busy processing previous request."}}})", true,
       K::kBusy},
      {R"({"method":"event","args":{"event":{"EventID":"X","UserMsg":"","DevMsg":"","Data":{}}}})", true, K::kIncomplete},
      {R"({"method":"event","args":{"event":{"EventID":"X","UserMsg":"","DevMsg":"","Code":"200","Data":{}}}})", true,
       K::kIncomplete},
      {R"({"method":"event","args":{"event":{"EventID":"X","UserMsg":"","DevMsg":"","Code":200.5,"Data":{}}}})", true,
       K::kIncomplete},
      {R"({"method":"event","args":{"event":{"EventID":"X","UserMsg":"","DevMsg":"","Code":200,"Data":[]}}})", true,
       K::kIncomplete},
      {R"({"method":"speedtest","args":{"progress":0.5}})", true, K::kSpeedtest},
      {R"({"method":"other"})", true, K::kOther},
      {R"({"method":"event"})", false, K::kOther},
      {R"({"method":"event","args":[]})", false, K::kOther},
      {R"({"method":"event","args":{}})", false, K::kOther},
      {R"({"method":"event","args":{"event":"x"}})", false, K::kOther},
      {R"({"method":7})", false, K::kOther},
      {R"([1,2])", false, K::kOther},
      {R"(not json)", false, K::kOther},
  };
  for (const auto& c : cases) {
    auto d = ReadDatagram(c.text);
    // Stops the test on a mismatch, so the next check cannot dereference a failed result.
    ASSERT_EQ(d.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d->kind, c.kind) << c.text;
    }
  }
  // The table compares only the kind, so the first row is read again for its fields. It has to
  // stay the first row, or these values no longer match.
  auto d = ReadDatagram(cases[0].text);
  EXPECT_EQ(d->event.eventID, "SessionConnected");
  EXPECT_EQ(d->event.code, 200);
  EXPECT_EQ(d->event.userMsg, "u");
  EXPECT_EQ(d->event.devMsg, "d");
  EXPECT_EQ(d->event.data["SMFUEIPAddr"], "10.45.3.77");
}

// A sample of the table, with at least one row for each kind of answer. "sessionconnected" shows
// that case matters, and the empty id that no match gives kNone.
TEST(Dispatch, RowsByEventId) {
  using K = Dispatch::Kind;
  struct Case {
    const char* id;
    K kind;
    const char* action;
  } cases[] = {
      {"UeInitSuccess", K::kAnswerSuccess, "Init"},       {"UeInitFailed", K::kAnswerFailed, "Init"},
      {"ConfigUpdated", K::kAnswerSuccess, "Config"},     {"SessionConnectFailed", K::kAnswerFailed, "Connect"},
      {"SessionDisconnected", K::kAnswerSuccess, "Disconnect"},
      {"SplitTunnelDeleteFailed", K::kAnswerFailed, "SplitTunnel"},
      {"TPMMemoryFull", K::kAnswerFailed, "EnableTpm"},   {"Success", K::kAnswerSuccess, "EnableTpm"},
      {"GetStatusSuccess", K::kStatus, ""},              {"Busy", K::kBusy, ""},
      {"DataSessionReleased", K::kDataSessionReleased, ""},
      {"UeappUninitialised", K::kUeappUninitialised, ""}, {"sessionconnected", K::kNone, ""},
      {"", K::kNone, ""},
  };
  for (const auto& c : cases) {
    Dispatch d = ChooseDispatch(c.id);
    EXPECT_EQ(d.kind, c.kind) << c.id;
    // `action` is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(d.action, c.action) << c.id;
  }
}

TEST(Answer, DecodesTheBase64Message) {
  // The 16 Base64 characters decode to the 12 letters of "Unauthorized".
  auto a = ReadAnswer(R"({"status":"FAIL","message":"VW5hdXRob3JpemVk"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, "FAIL");
  EXPECT_EQ(a->message, "Unauthorized");
  // A null message is accepted and reads as empty text.
  a = ReadAnswer(R"({"status":"OK","message":null})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->message, "");
  // A space is not in the Base64 alphabet, so the answer fails in spite of its good status.
  EXPECT_FALSE(ReadAnswer(R"({"status":"OK","message":"a b"})").has_value());
  // "status" is required even when the message is well-formed.
  EXPECT_FALSE(ReadAnswer(R"({"message":""})").has_value());
  // "YQ==" would decode to "a"; with one padding character short, it must be refused and not
  // repaired.
  EXPECT_FALSE(ReadAnswer(R"({"status":"FAIL","message":"YQ="})").has_value());
}

// Only one line end may go: t + "\n\n" still has 65 characters after stripping, and t.substr(1) +
// "\n" has 63. The row of capital A has the right length and valid hex digits, but the wrong case.
TEST(Token, StripsOneLineEndAndWantsLowercaseHex) {
  const std::string t(64, 'a');
  struct Case {
    std::string contents;
    bool ok;
  } cases[] = {
      {t + "\n", true},         {t + "\r\n", true},     {t, true},
      {t + "\n\n", false},      {t.substr(1) + "\n", false},
      {std::string(64, 'A'), false},
      {t + " ", false},         {"", false},
  };
  for (const auto& c : cases) {
    auto r = ReadToken(c.contents);
    EXPECT_EQ(r.has_value(), c.ok) << c.contents;
    if (r) {
      // An accepted token comes back without its line end, the same for all three accepted forms.
      EXPECT_EQ(*r, t);
    }
  }
}

TEST(Request, TokenLastAndRedactedForLogs) {
  base::Json req = base::Json::object();
  req["action"] = "Config";
  // Holds a quote, a backslash and a two-byte character: the first two must be escaped in the
  // output, the last must stay as raw UTF-8.
  req["username"] = "a\"b\\c Zo\xc3\xab";
  std::string text = RequestText(req, std::string(64, 'f'));
  // "username" comes before "token" although it sorts after it, so this also relies on base::Json
  // keeping insertion order. The literal is split around \xc3\xab because a raw string does not
  // process escapes.
  EXPECT_EQ(text, R"({"action":"Config","username":"a\"b\\c Zo)" "\xc3\xab" R"(","token":")" + std::string(64, 'f') +
                      R"("})");
  // Parsing the text again also shows that what is sent is valid JSON.
  auto parsed = base::ParseJson(text).value();
  EXPECT_EQ(RedactedText(parsed), R"({"action":"Config","username":"a\"b\\c Zo)" "\xc3\xab" R"(","token":"***"})");
  // The keys sit inside an object and inside an array within it, so the redaction has to descend
  // through both. The numbers 4711 and 5 are replaced by text.
  auto ev = base::ParseJson(R"({"Data":{"unInstallCode":4711,"x":[{"UnInstallCode":5}]}})").value();
  EXPECT_EQ(RedactedText(ev), R"({"Data":{"unInstallCode":"***","x":[{"UnInstallCode":"***"}]}})");
}

TEST(Status, ReadsEachKeyOnItsOwn) {
  // Holds all nine keys with the right kinds, plus "extra", which the reader does not look up and
  // must not trip over.
  auto s = ReadStatusData(base::ParseJson(R"({"State":"SessionConnected","Duration":3900,"Server":"203.0.113.5",
      "SmfIp":"10.45.0.1","always_connected":true,"AutoUploadLogStatus":false,"UnInstallCode":0,
      "IkeService":true,"servicesIsReady":false,"extra":[1]})").value());
  EXPECT_EQ(s.state.value, "SessionConnected");
  EXPECT_EQ(s.duration.value, 3900);
  EXPECT_EQ(s.server.value, "203.0.113.5");
  EXPECT_EQ(s.smfIp.value, "10.45.0.1");
  EXPECT_EQ(s.alwaysConnected.value, true);
  EXPECT_EQ(s.autoUploadLogStatus.value, false);
  // An empty optional does not equal 0, so this proves that a zero was read and not just left out.
  // The checks against false work the same way.
  EXPECT_EQ(s.unInstallCode.value, 0);
  EXPECT_EQ(s.ikeService.value, true);
  EXPECT_EQ(s.servicesIsReady.value, false);
  for (bool wrong : {s.state.wrongKind(), s.duration.wrongKind(), s.unInstallCode.wrongKind(), s.ikeService.wrongKind()})
    EXPECT_FALSE(wrong);

  // Missing keys, and data that is no object at all, read as missing.
  for (const char* text : {"{}", "[]", "null", "\"State\""}) {
    // The last text is a JSON string that happens to spell a key name; it is still no object, so
    // nothing is present.
    s = ReadStatusData(base::ParseJson(text).value());
    EXPECT_FALSE(s.state.present || s.duration.present || s.unInstallCode.present || s.alwaysConnected.present) << text;
  }
}

// A value of another kind is kept as present, without a value, and names the kind found.
TEST(Status, NamesTheKindOfAWrongValue) {
  struct Row {
    const char* json;  // the value of "Duration"
    const char* found;
  };
  // "5.0" is a double although its value is whole, because the way the number is written decides
  // its kind. Each `json` is raw JSON text, so the first row keeps its own quotes.
  const Row rows[] = {
      {R"("5")", "String"},
      {"5.5", "double"},
      {"5.0", "double"},
      {"18446744073709551615", "double"},  // beyond 64 bits signed
      {"true", "bool"},
      {"null", "Null"},
      {"[5]", "List<dynamic>"},
      {R"({"v":5})", "Map<String, dynamic>"},
  };
  for (const Row& r : rows) {
    // Splices the row into an object, giving for example {"Duration":5.5}.
    auto s = ReadStatusData(base::ParseJson(std::string(R"({"Duration":)") + r.json + "}").value());
    EXPECT_TRUE(s.duration.present) << r.json;
    EXPECT_FALSE(s.duration.value.has_value()) << r.json;
    EXPECT_TRUE(s.duration.wrongKind()) << r.json;
    EXPECT_EQ(s.duration.found, r.found) << r.json;
  }
  // Mixes wrong kinds with a good one: Duration is still read as -7 beside four values of the
  // wrong kind.
  auto s = ReadStatusData(base::ParseJson(R"({"State":3,"UnInstallCode":"12","IkeService":1,"Duration":-7,
      "SmfIp":null})").value());
  EXPECT_EQ(s.state.failure("State", "String"), "type 'int' is not a subtype of type 'String' (State)");
  // Digits inside text are not converted, so "12" stays a String and fails.
  EXPECT_EQ(s.unInstallCode.failure("UnInstallCode", "int"),
            "type 'String' is not a subtype of type 'int' (UnInstallCode)");
  EXPECT_TRUE(s.ikeService.wrongKind());
  EXPECT_EQ(s.duration.value, -7);
  // A null counts as present with the wrong kind, unlike a key that is missing.
  EXPECT_EQ(s.smfIp.found, "Null");
  // The largest signed whole number is still a whole number.
  s = ReadStatusData(base::ParseJson(R"({"UnInstallCode":9223372036854775807})").value());
  // The parser holds this number as unsigned, and it equals the limit in KindName, which turns
  // away only larger ones.
  EXPECT_EQ(s.unInstallCode.value, INT64_MAX);
}

// Covers the two readers from peer_wire.h. Both must refuse JSON that is not an object, and the
// tray reader is also given text that does not parse.
TEST(PeerAnswers, TrayAndController) {
  auto t = ReadTrayAnswer(R"({"operation":"queryResponse","status":"Stopped"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->operation, "queryResponse");
  EXPECT_EQ(t->status, "Stopped");
  t = ReadTrayAnswer(R"({"operation":"checkForWazuhResponse","exception":{"e":1},"status":"x"})");
  // The exception was sent as an object and is expected back as its compact JSON text.
  EXPECT_EQ(t->exception, R"({"e":1})");
  EXPECT_FALSE(ReadTrayAnswer("[]").has_value());
  EXPECT_FALSE(ReadTrayAnswer("{").has_value());

  auto c = ReadControllerAnswer(R"({"type":"response","rid":"r1","status":"progress","data":{"percent":40}})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->rid, "r1");
  EXPECT_EQ(c->status, "progress");
  // `percent` is nested under "data" in the input and sent as the whole number 40, yet must come
  // out as 40.0.
  EXPECT_EQ(c->percent, 40.0);
  // A "rid" alone does not make an answer; the reader has to fail here, not return empty fields.
  EXPECT_FALSE(ReadControllerAnswer(R"({"rid":"r1"})").has_value());
  EXPECT_FALSE(ReadControllerAnswer("1").has_value());
}

}  // namespace
}  // namespace uiwire
