// The row rules over one record that carries every field kind: which inputs
// read and to what, which make the row unreadable, and the written form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/cfgtables/rowjson.h"
#include "common/cfgtables/testing/testrow.h"

namespace cfgtables {
namespace {

using testing::KindsRow;

// Uses EXPECT rather than ASSERT, because a function that returns a value cannot leave through
// ASSERT. Text that does not parse fails the test and gives the zero UUID, so the cases after it
// still run.
Uuid U(std::string_view text) {
  auto u = ParseRowUuid(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(Uuid{});
}

// The written form of a row with nothing set. The keys `note`, `flag`, `spare` and `extra` are
// missing because their fields are OmitEmpty; the zero UUIDs are written all the same, and the
// absent `tags` list appears as null.
const char* const kZeroRow =
    R"({"id":"00000000-0000-0000-0000-000000000000","name":"","enabled":false,"small":0,"medium":0,"wide":0,)"
    R"("count":0,"parent_id":"00000000-0000-0000-0000-000000000000","tags":null,"node_name":""})";

struct ReadCase {
  std::string name;
  std::string input;
  std::function<void(KindsRow&)> want;  // applied to a zero row; empty: unreadable
  std::string error = {};               // part of the reader's error, for unreadable rows
};

std::vector<ReadCase> ReadCases() {
  // The nullptr becomes an empty std::function, which the test loop takes as the mark of an
  // unreadable row. Without an `error` the case checks the failure alone, as the texts that are
  // not JSON do, since a search for an empty string succeeds in every message.
  auto unreadable = [](std::string name, std::string input, std::string error = {}) {
    return ReadCase{std::move(name), std::move(input), nullptr, std::move(error)};
  };
  // The upper limits of the unsigned fields are tested on both sides: 255 reads into `small` and
  // 256 does not, 65535 reads into `medium` and 65536 does not, 4294967295 reads into `wide` and
  // 4294967296 does not.
  return {
      {"empty object", "{}", [](KindsRow&) {}},
      {"every kind under its exact key",
       R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","name":"n","note":"x","enabled":true,"flag":true,)"
       R"("small":255,"medium":65535,"wide":4294967295,"count":-9223372036854775808,"spare":9223372036854775807,)"
       R"("parent_id":"00112233445566778899aabbccddeeff","tags":["a","b"],"extra":["c"],"node_name":"edge-1"})",
       [](KindsRow& r) {
         r.ID = U("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
         r.Name = "n";
         r.Note = "x";
         r.Enabled = r.Flag = true;
         r.Small = 255;
         r.Medium = 65535;
         r.Wide = 4294967295u;
         // `count` and `spare` hold the two ends of int64_t. A reader that went through a double
         // would fail here, as 9223372036854775807 has no exact double and rounds to 2^63.
         r.Count = INT64_MIN;
         r.Spare = INT64_MAX;
         r.ParentID = U("00112233-4455-6677-8899-aabbccddeeff");
         r.Tags = std::vector<std::string>{"a", "b"};
         r.Extra = std::vector<std::string>{"c"};
         r.NodeName = "edge-1";
       }},
      {"keys in another case",
       R"({"ID":"00112233445566778899aabbccddeeff","Name":"n","ENABLED":true,"Small":7,"Tags":[]})",
       [](KindsRow& r) {
         r.ID = U("00112233445566778899aabbccddeeff");
         r.Name = "n";
         r.Enabled = true;
         r.Small = 7;
         // An empty list, not an absent one: `[]` makes the optional hold a vector without
         // elements, which is written as [] where an absent list is written as null.
         r.Tags = std::vector<std::string>{};
       }},
      {"exact key wins over another case (other case first)", R"({"NAME":"x","name":"y"})",
       [](KindsRow& r) { r.Name = "y"; }},
      {"exact key wins over another case (exact first)", R"({"name":"y","NAME":"x"})",
       [](KindsRow& r) { r.Name = "y"; }},
      {"keys of no field are dropped", R"({"name":"n","colour":"red","nested":{"small":9},"id2":5})",
       [](KindsRow& r) { r.Name = "n"; }},
      {"null leaves a field as it is", R"({"name":null,"small":null,"enabled":null,"tags":null})", [](KindsRow&) {}},
      {"null in a list is the empty text", R"({"tags":["a",null]})",
       [](KindsRow& r) {
         // The null element keeps its place, so the list still has two entries. This differs from
         // a null for the whole field, which makes the list absent.
         r.Tags = std::vector<std::string>{"a", ""};
       }},
      {"empty list stays a list", R"({"tags":[],"extra":[]})",
       [](KindsRow& r) { r.Tags = r.Extra = std::vector<std::string>{}; }},
      {"zero and negative zero in an unsigned field", R"({"small":0,"wide":-0})", [](KindsRow&) {}},
      // UUID forms: quotes removed, at most 36 characters, 32 digits, "-" only between bytes.
      {"uuid in upper case", R"({"id":"ABCDEF01-2345-6789-ABCD-EF0123456789"})",
       [](KindsRow& r) { r.ID = U("abcdef01-2345-6789-abcd-ef0123456789"); }},
      {"uuid of 32 digits", R"({"id":"abcdef0123456789abcdef0123456789"})",
       [](KindsRow& r) { r.ID = U("abcdef01-2345-6789-abcd-ef0123456789"); }},
      {"uuid with dashes between other bytes", R"({"id":"ab-cd-ef-01-23456789abcdef0123456789"})",
       [](KindsRow& r) { r.ID = U("abcdef01-2345-6789-abcd-ef0123456789"); }},
      {"uuid with dashes at both ends, 36 characters", R"({"id":"--abcdef0123456789abcdef0123456789--"})",
       [](KindsRow& r) { r.ID = U("abcdef01-2345-6789-abcd-ef0123456789"); }},
      {"uuid with quote characters around it", R"({"id":"\"abcdef0123456789abcdef0123456789\""})",
       [](KindsRow& r) { r.ID = U("abcdef01-2345-6789-abcd-ef0123456789"); }},
      {"uuid key in another case", R"({"Parent_ID":"abcdef0123456789abcdef0123456789"})",
       [](KindsRow& r) { r.ParentID = U("abcdef01-2345-6789-abcd-ef0123456789"); }},

      unreadable("text in a bool", R"({"enabled":"true"})", "cannot unmarshal string into field enabled"),
      unreadable("number in a text", R"({"name":5})", "cannot unmarshal number into field name of type string"),
      unreadable("bool in a number", R"({"count":true})", "cannot unmarshal bool into field count"),
      unreadable("256 in an 8-bit field", R"({"small":256})", "number 256 into field small of type uint8"),
      unreadable("256 under the key in another case", R"({"SMALL":256})", "field small"),
      unreadable("65536 in a 16-bit field", R"({"medium":65536})", "of type uint16"),
      unreadable("2^32 in a 32-bit field", R"({"wide":4294967296})", "of type uint32"),
      unreadable("-1 in an unsigned field", R"({"small":-1})", "number -1 into field small"),
      unreadable("-1 in a 32-bit unsigned field", R"({"wide":-1})", "of type uint32"),
      unreadable("2^63 in a signed field", R"({"count":9223372036854775808})", "of type int64"),
      unreadable("fraction in an integer field", R"({"count":1.5})", "of type int64"),
      unreadable("1.0 in an integer field", R"({"medium":1.0})", "of type uint16"),
      unreadable("exponent in an integer field", R"({"medium":1e2})", "of type uint16"),
      unreadable("text for a list", R"({"tags":"a"})", "cannot unmarshal string into field tags"),
      unreadable("object for a list", R"({"tags":{}})", "cannot unmarshal object into field tags"),
      unreadable("number in a list", R"({"tags":["a",1]})", "cannot unmarshal number into field tags"),
      unreadable("list for a text", R"({"node_name":["a"]})", "cannot unmarshal array"),
      unreadable("uuid of the empty text", R"({"id":""})", "invalid UUID"),
      unreadable("uuid of 37 characters", R"({"id":"abcdef01-2345-6789-abcd-ef0123456789-"})", "invalid JSON UUID"),
      unreadable("uuid with a dash inside a byte", R"({"id":"a-bcdef0123456789abcdef0123456789"})", "invalid UUID"),
      unreadable("uuid with the first dash moved", R"({"id":"abcdef0-12345-6789-abcd-ef0123456789"})", "invalid UUID"),
      unreadable("uuid of 31 digits", R"({"id":"abcdef0123456789abcdef012345678"})", "invalid UUID"),
      unreadable("uuid of 33 digits", R"({"id":"abcdef0123456789abcdef01234567890"})", "invalid UUID"),
      unreadable("uuid with a letter that is no digit", R"({"id":"abcdef0123456789abcdef012345678g"})", "invalid UUID"),
      unreadable("uuid in braces", R"({"id":"{abcdef01-2345-6789-abcd-ef0123456789}"})", "invalid JSON UUID"),
      unreadable("uuid as null", R"({"id":null})", "invalid UUID"),
      unreadable("uuid as a number", R"({"id":12345678})", "invalid UUID"),
      unreadable("bad uuid in another field", R"({"parent_id":"x"})", "invalid UUID"),
      unreadable("a list, not an object", "[]", "cannot unmarshal array"),
      unreadable("a text, not an object", R"("x")", "cannot unmarshal string"),
      unreadable("null, not an object", "null", "cannot unmarshal null"),
      unreadable("no text at all", ""),
      unreadable("cut short", R"({"name":"a")"),
      unreadable("text after the object", R"({} x)"),
      unreadable("single quotes", R"({'name':'a'})"),
  };
}

TEST(RowRules, ReadsTheCasesTable) {
  for (const auto& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    KindsRow got;
    auto st = ReadRow(c.input, got);
    if (!c.want) {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    KindsRow want;
    c.want(want);
    // The texts cannot show every difference: an empty `extra` list and an absent one are both
    // left out of the written row. The rows themselves are therefore compared as well.
    EXPECT_EQ(WriteRow(got), WriteRow(want));
    EXPECT_TRUE(got == want);
    // What was read writes and reads back to the same record.
    KindsRow again;
    ASSERT_TRUE(ReadRow(WriteRow(got), again).has_value());
    // With `"extra":[]`, `got.Extra` is an empty list, but the written row has no `extra` key, so
    // `again.Extra` is absent. The two rows differ there, which is why both go through AsWritten
    // before they are compared.
    EXPECT_TRUE(testing::AsWritten(again) == testing::AsWritten(got));
  }
}

struct WriteCase {
  std::string name;
  std::function<void(KindsRow&)> set;
  std::string want;
};

TEST(RowRules, WritesFieldsInRecordOrderAndLeavesOutEmptyOmitFields) {
  const std::vector<WriteCase> cases = {
      {"zero row: omit fields left out, absent list null", [](KindsRow&) {}, kZeroRow},
      {"every field set",
       [](KindsRow& r) {
         r.ID = U("ABCDEF0123456789ABCDEF0123456789");
         r.Name = "n";
         r.Note = "x";
         r.Enabled = r.Flag = true;
         // Each numeric field gets a different number, so two fields swapped in the record's key
         // list would show in the text.
         r.Small = 1;
         r.Medium = 2;
         r.Wide = 3;
         r.Count = -4;
         r.Spare = 5;
         r.ParentID = U("00112233445566778899aabbccddeeff");
         r.Tags = std::vector<std::string>{"a"};
         r.Extra = std::vector<std::string>{"b", "c"};
         r.NodeName = "e";
       },
       R"({"id":"abcdef01-2345-6789-abcd-ef0123456789","name":"n","note":"x","enabled":true,"flag":true,"small":1,)"
       R"("medium":2,"wide":3,"count":-4,"spare":5,"parent_id":"00112233-4455-6677-8899-aabbccddeeff","tags":["a"],)"
       R"("extra":["b","c"],"node_name":"e"})"},
      {"empty list written as [], empty omit list left out",
       [](KindsRow& r) { r.Tags = r.Extra = std::vector<std::string>{}; },
       R"({"id":"00000000-0000-0000-0000-000000000000","name":"","enabled":false,"small":0,"medium":0,"wide":0,)"
       R"("count":0,"parent_id":"00000000-0000-0000-0000-000000000000","tags":[],"node_name":""})"},
      {"negative omit number is written", [](KindsRow& r) { r.Spare = -1; },
       R"({"id":"00000000-0000-0000-0000-000000000000","name":"","enabled":false,"small":0,"medium":0,"wide":0,)"
       R"("count":0,"spare":-1,"parent_id":"00000000-0000-0000-0000-000000000000","tags":null,"node_name":""})"},
      {"texts escaped as JSON", [](KindsRow& r) { r.NodeName = "a\"b\\c\n"; },
       R"({"id":"00000000-0000-0000-0000-000000000000","name":"","enabled":false,"small":0,"medium":0,"wide":0,)"
       R"("count":0,"parent_id":"00000000-0000-0000-0000-000000000000","tags":null,"node_name":"a\"b\\c\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KindsRow r;
    c.set(r);
    // The whole text is compared, so moving, renaming or adding a field in the test record means
    // changing these literals too. A new OmitEmpty field shows up only in the cases that set it.
    EXPECT_EQ(WriteRow(r), c.want);
  }
}

// "Before" means the order in the input, not in the record. The record has `name` before `small`
// and `node_name` last, and the input turns that round, so a reader that went by record order
// would keep `name` and lose `node_name`.
TEST(RowRules, UnreadableRowKeepsWhatWasReadBeforeTheBadValue) {
  KindsRow r;
  auto st = ReadRow(R"({"node_name":"edge-7","small":300,"name":"n","count":9})", r);
  ASSERT_FALSE(st.has_value());
  // Values before "small" in the input were read; those after it were not.
  EXPECT_EQ(r.NodeName, "edge-7");
  // 300 does not fit a uint8_t. The first pass finds it at position 1 and the second applies only
  // values at positions below 1, so the field keeps 0 and is not cut to 300 - 256 = 44.
  EXPECT_EQ(r.Small, 0);
  EXPECT_EQ(r.Name, "");
  EXPECT_EQ(r.Count, 0);
  EXPECT_NE(st.error().Text().find("field small"), std::string::npos) << st.error().Text();

  // Of two bad values, the first in the input is the one reported.
  KindsRow two;
  // The record has `small` before `count`, so the prober meets 300 at position 2 first and then
  // "x" at position 0, which replaces it as the smaller position.
  st = ReadRow(R"({"count":"x","name":"n","small":300})", two);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("field count"), std::string::npos) << st.error().Text();
  // `name` has a good value at position 1, but nothing stands before position 0, so no field is
  // applied.
  EXPECT_EQ(two.Name, "");

  KindsRow n;
  n.NodeName = "kept";
  // The text ends after the comma, so ParseJson fails and ReadRow returns before any field is
  // looked at, even though the `node_name` value is complete.
  ASSERT_FALSE(ReadRow(R"({"node_name":"edge-7",)", n).has_value());
  EXPECT_EQ(n.NodeName, "kept") << "text that is not JSON reads nothing";
}

TEST(RowUuid, WritesLowercaseGroups) {
  Uuid u;
  // Sixteen different bytes, F0 to FF, so a byte out of place shows in the text, and each has a
  // letter digit to show the case. The sum is an int of at most 255, hence the cast back.
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(u.String(), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  EXPECT_TRUE(Uuid{}.IsZero());
  EXPECT_FALSE(u.IsZero());
}

}  // namespace
}  // namespace cfgtables
