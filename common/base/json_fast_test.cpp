#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/base/json.h"
#include "common/base/testing/json_same.h"

namespace {

using base::Json;
using base::ParseJson;
using base::ParseJsonFast;
using base::testing::JsonDifference;

// Every text gives what ParseJson gives: the same document down to each
// value's kind, or the same error.
void ExpectSameAsParseJson(std::string_view text) {
  SCOPED_TRACE(::testing::Message() << "text: " << ::testing::PrintToString(std::string(text)));
  auto full = ParseJson(text);
  auto fast = ParseJsonFast(text);
  ASSERT_EQ(full.has_value(), fast.has_value()) << (full ? fast.error().Text() : full.error().Text());
  if (full)
    EXPECT_EQ(JsonDifference(*full, *fast), "");
  else
    EXPECT_EQ(full.error().Text(), fast.error().Text());
}

TEST(JsonFast, ReadsWhatTheFullParserReads) {
  const std::string_view texts[] = {
      // the command channel's own shapes
      R"({"action":"GetVersion","token":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})",
      R"({"action":"Config","token":"t","data":{"workspace":"acme","servers":["a","b"],"port":443,"ipv6":false}})",
      R"({"action":"LogMsg","msg":null,"level":-1})",
      // every kind, nested, and white space around everything
      " \t\r\n{ \"a\" : [ 1 , -2 , true , false , null , \"s\" , { } , [ ] ] } \n",
      R"([[[[[[[[[[[[[[[[{"deep":[[[]]]}]]]]]]]]]]]]])",
      "\"just a string\"", "17", "-17", "true", "null", "[]", "{}",
      // integers at the edges of their kinds
      "0", "-0", "4294967295", "4294967296", "-2147483648", "-2147483649", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "18446744073709551615",
      // too large for 64 bits, decimals and exponents (the full parser's conversion)
      "18446744073709551616", "-9223372036854775809", "1.5", "-0.0", "1e2", "1E-2", "2.2250738585072014e-308",
      "1e-400", "1e400", "-1e400", "0.1e1", R"({"n":[1,2.5,3]})",
      // repeated keys: the first place, the last value
      R"({"a":1,"b":2,"a":3})", R"({"a":{"x":1},"a":[2]})",
      // escapes, NULs written as escapes, pairs and lone halves of surrogates
      R"("\" \\ \/ \b \f \n \r \t")", R"("a\u0000b")", R"({"k\u0000":"v"})", R"("\u00e9\u4e2d")",
      R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"({"\udc00":1})",
      R"(["ok","\udfff"])",
      // UTF-8 as it came: right, cut short, overlong, a surrogate's own bytes, beyond U+10FFFF
      "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"", "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xff\"", "{\"\xe4\xb8\xad\":1}",
      // a byte order mark, NUL bytes, and what must be refused
      "\xef\xbb\xbf{\"a\":1}", std::string_view("{}\0x", 4), std::string_view("{\"a\":\"\0\"}", 9),
      std::string_view("\0", 1), "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "01", "1.", ".5",
      "-", "+1", "1e", "tru", "nul", "[1 2]", "{} {}", "{}x", "\"\x01\"", "\"\\x\"", "\"\\u12\"", "'a'",
      "// c\n{}", "NaN", "Infinity", "[\"a\"", "{\"a\":[}",
  };
  for (auto t : texts) ExpectSameAsParseJson(t);
  // nesting deeper than the lean reader goes, and a long text
  for (int depth : {63, 64, 65, 300})
    ExpectSameAsParseJson(std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']'));
  ExpectSameAsParseJson(std::string(300, '[') + std::string(299, ']'));
  std::string big = "[";
  for (int i = 0; i < 20000; ++i) big += "\"item\\u00e9\",-" + std::to_string(i) + ",";
  ExpectSameAsParseJson(big + "{}]");
}

TEST(JsonFast, KeepsTheOrderOfKeysAndTheKindsOfNumbers) {
  auto j = ParseJsonFast(R"({"z":1,"a":-1,"m":{"y":2,"b":3}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"z":1,"a":-1,"m":{"y":2,"b":3}})");
  EXPECT_TRUE((*j)["z"].is_number_unsigned());
  EXPECT_TRUE((*j)["a"].is_number_integer() && !(*j)["a"].is_number_unsigned());
}

}  // namespace
