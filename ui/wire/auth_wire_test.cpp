// The readers of the subscriber API's answers.
#include <gtest/gtest.h>

#include "ui/wire/auth_wire.h"

namespace {

using base::Json;

TEST(AuthWire, StatusAndVerifyTimeout) {
  struct Row {
    const char* answer;
    std::optional<int64_t> status;  // none: fails
    std::optional<std::optional<int64_t>> timeout;  // outer none: fails
  };
  const Row rows[] = {
      {R"({"status":2})", 2, std::optional<int64_t>()},
      {R"({"status":3,"verifytimeout":25})", 3, 25},
      {R"({"status":2,"verifytimeout":0})", 2, 600},
      {R"({"status":2,"verifytimeout":-5})", 2, 600},
      {R"({"status":2,"verifytimeout":1})", 2, 1},
      {R"({"status":"2","verifytimeout":"25"})", std::nullopt, std::nullopt},
      {R"({"status":2.5,"verifytimeout":2.5})", std::nullopt, std::nullopt},
      {R"({"status":18446744073709551615})", std::nullopt, std::optional<int64_t>()},
      {R"({})", std::nullopt, std::optional<int64_t>()},
  };
  for (const Row& r : rows) {
    Json j = Json::parse(r.answer);
    auto s = uiwire::ReadAuthStatus(j);
    EXPECT_EQ(s.has_value(), r.status.has_value()) << r.answer;
    if (s && r.status) {
      EXPECT_EQ(*s, *r.status) << r.answer;
    }
    auto t = uiwire::ReadVerifyTimeout(j);
    EXPECT_EQ(t.has_value(), r.timeout.has_value()) << r.answer;
    if (t && r.timeout) {
      EXPECT_EQ(*t, *r.timeout) << r.answer;
    }
  }
}

TEST(AuthWire, PollLimitRoundsHalvesAwayFromZero) {
  const std::pair<int64_t, int64_t> rows[] = {{600, 60}, {25, 3}, {24, 2}, {15, 2}, {14, 1}, {4, 0}, {5, 1}, {0, 0}};
  for (auto [d, limit] : rows) EXPECT_EQ(uiwire::PollLimit(d), limit) << d;
}

TEST(AuthWire, ShortenSupi) {
  EXPECT_EQ(*uiwire::ShortenSupi("alice!x@ws"), "alice@ws");
  EXPECT_EQ(*uiwire::ShortenSupi("alice!x!y@ws@z"), "alice@ws@z");
  EXPECT_EQ(*uiwire::ShortenSupi("alice@ws"), "alice@ws");
  EXPECT_EQ(*uiwire::ShortenSupi(""), "");
  EXPECT_FALSE(uiwire::ShortenSupi("alice!x").has_value());
  // The "@" must come after the "!".
  EXPECT_FALSE(uiwire::ShortenSupi("a@b!x").has_value());
}

TEST(AuthWire, ErrorTableAndRefusal) {
  auto table = uiwire::ReadAuthErrorTable(Json::parse(R"({"auth_error_codes":{
      "12":{"error_msg":"otp mismatch","gui_msg":{"en":"Wrong code.","fr":"Faux.","n":5},"cli_msg":"c"},
      "-3":{"error_msg":"neg","gui_msg":{"en":"Negative."}},
      "14":{"error_msg":"no en","gui_msg":{"de":"x"}},
      "15":{"error_msg":"no gui"}}})"));
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  EXPECT_EQ(table->at("12").guiMsg.size(), 2u);
  const std::string generic = uiwire::kGenericRefusal;
  struct Row {
    const char* body;
    std::string text;
    std::optional<std::string> logged;
  };
  const Row rows[] = {
      {R"({"errcode":12})", "Wrong code.", "otp mismatch"},
      {R"({"errcode":-3})", "Negative.", "neg"},
      {R"({"errcode":99})", generic, std::nullopt},
      {R"({"errcode":14})", generic, std::nullopt},
      {R"({"errcode":15})", generic, std::nullopt},
      {R"({"errcode":"12"})", generic, std::nullopt},
      {R"({"errcode":12.0})", generic, std::nullopt},
      {R"([12])", generic, std::nullopt},
      {"not json", generic, std::nullopt},
      {"", generic, std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = uiwire::ReadRefusal(r.body, &*table);
    EXPECT_EQ(got.userText, r.text) << r.body;
    EXPECT_EQ(got.errorMsg, r.logged) << r.body;
  }
  EXPECT_EQ(uiwire::ReadRefusal(R"({"errcode":12})", nullptr).userText, generic);

  for (const char* bad : {R"({})", R"({"auth_error_codes":null})", R"({"auth_error_codes":[]})",
                          R"({"auth_error_codes":{"1":[]}})", R"({"auth_error_codes":{"1":{"error_msg":null}}})",
                          R"([])"})
    EXPECT_FALSE(uiwire::ReadAuthErrorTable(Json::parse(bad)).has_value()) << bad;
  auto empty = uiwire::ReadAuthErrorTable(Json::parse(R"({"auth_error_codes":{}})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(AuthWire, PathSegment) {
  const std::pair<const char*, const char*> rows[] = {
      {"acme", "acme"},
      {"sales.acme", "sales.acme"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"a?b#c", "a%3Fb%23c"},
      {"a b", "a%20b"},
      {"ab+/=", "ab%2B%2F%3D"},
      {"\xc3\xa9", "%C3%A9"},
      {"Zo\xc3\xab", "Zo%C3%AB"},
      {"%2F", "%252F"},
      {"-_~", "-_~"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (auto [in, out] : rows) EXPECT_EQ(uiwire::PathSegment(in), out) << in;
}

TEST(AuthWire, AnswerAndText) {
  EXPECT_TRUE(uiwire::ReadAuthAnswer(R"({"a":1})").has_value());
  EXPECT_FALSE(uiwire::ReadAuthAnswer("[1]").has_value());
  EXPECT_FALSE(uiwire::ReadAuthAnswer("").has_value());
  Json j = Json::parse(R"({"t":"x","n":1})");
  EXPECT_EQ(uiwire::TextOf(j, "t"), std::optional<std::string>("x"));
  EXPECT_EQ(uiwire::TextOf(j, "n"), std::nullopt);
  EXPECT_EQ(uiwire::TextOf(j, "none"), std::nullopt);
}

}  // namespace
