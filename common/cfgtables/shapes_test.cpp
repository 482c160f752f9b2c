// The shapes every table shares, run through a table of the test record in
// both scopes: ValidateAndUpdateUUID's frame, EncodeAsArray and
// CheckDependecyForDelete without dependants, with their log lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/cfgtables/shapes.h"
#include "common/cfgtables/testing/test_util.h"
#include "common/cfgtables/testing/testrow.h"
#include "common/utils/logger/log.h"

namespace cfgtables {
namespace {

using testing::KindsRow;

// A table over the test record, as a table class uses the shapes.
class KindsTable final : public CfgBaseTable {
 public:
  // The steps are copied into the table, but what their lambdas capture by reference still lives
  // in the test, so those locals have to outlive the use of the table.
  explicit KindsTable(CfgDataPrefix scope, ValidateSteps<KindsRow> steps = {})
      : scope_(scope), steps_(std::move(steps)) {}
  DeleteCheck CheckDependecyForDelete(std::string_view data) const override {
    return NoDependants<KindsRow>("KindsTable", scope_, data);
  }
  std::string EncodeAsArray(const std::vector<std::string>& jsonstrs) const override {
    return EncodeRows<KindsRow>("KindsTable", jsonstrs);
  }
  CfgTableData GetCfgTableData() const override { return {.Schema = "(id uuid PRIMARY KEY)", .CfgPrefix = scope_}; }
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override {
    return ValidateFrame<KindsRow>("KindsTable", scope_, data, nid, steps_);
  }

 private:
  CfgDataPrefix scope_;
  ValidateSteps<KindsRow> steps_;
};

// The tests call Lines() and drop the result before the step they check, so that the next call
// gives that step's log lines alone.
class Shapes : public testing::LogTest {};

// Text that does not parse gives the zero UUID with no failure of its own, so a mistyped literal
// shows only in the checks that use it.
Uuid U(std::string_view text) { return ParseRowUuid(text).value_or(Uuid{}); }

// `x` belongs to no field, so it is missing from kNormA.
const std::string kRowA = R"({"id":"11111111-1111-1111-1111-111111111111","name":"a","node_name":"edge-a","x":1})";
// The keys are in another case and there is no id, so kNormB has the zero UUID, and a `tags` list
// that is empty rather than null.
const std::string kRowB = R"({"NAME":"b","Small":2,"tags":[]})";
const std::string kBad = R"({"small":256})";
const std::string kNormA =
    R"({"id":"11111111-1111-1111-1111-111111111111","name":"a","enabled":false,"small":0,"medium":0,"wide":0,)"
    R"("count":0,"parent_id":"00000000-0000-0000-0000-000000000000","tags":null,"node_name":"edge-a"})";
const std::string kNormB =
    R"({"id":"00000000-0000-0000-0000-000000000000","name":"b","enabled":false,"small":2,"medium":0,"wide":0,)"
    R"("count":0,"parent_id":"00000000-0000-0000-0000-000000000000","tags":[],"node_name":""})";

TEST_F(Shapes, ValidateReadsCompletesAndWritesTheRow) {
  KindsTable core(CfgDataPrefixTalcore), edge(CfgDataPrefixTaledge);
  Lines();
  auto v = core.ValidateAndUpdateUUID(kRowA, std::nullopt);
  EXPECT_FALSE(v.err);
  EXPECT_EQ(v.data, kNormA);
  EXPECT_EQ(v.node_name, "") << "only the edge scope returns a node name";
  EXPECT_EQ(Lines(), std::vector<std::string>{"trace: Entering KindsTable:ValidateAndUpdateUUID"});

  v = edge.ValidateAndUpdateUUID(kRowA, std::nullopt);
  EXPECT_FALSE(v.err);
  EXPECT_EQ(v.node_name, "edge-a");
}

TEST_F(Shapes, NidReplacesWhateverIdTheRowHeld) {
  KindsTable t(CfgDataPrefixTalcore);
  const Uuid nid = U("abcdefab-cdef-abcd-efab-cdefabcdefab");
  // The three inputs hold a different id, no id, and `nid` itself in upper case. The key is
  // overwritten in each, and the written text has it in lower case.
  for (const std::string& input : {kRowA, kRowB, std::string(R"({"id":"ABCDEFAB-CDEF-ABCD-EFAB-CDEFABCDEFAB"})")}) {
    SCOPED_TRACE(input);
    auto v = t.ValidateAndUpdateUUID(input, nid);
    ASSERT_FALSE(v.err);
    KindsRow got;
    ASSERT_TRUE(ReadRow(v.data, got).has_value());
    EXPECT_EQ(got.ID, nid);
    EXPECT_NE(v.data.find(R"("id":"abcdefab-cdef-abcd-efab-cdefabcdefab")"), std::string::npos) << v.data;
  }
}

struct BadRowCase {
  std::string name;
  std::string input;
};

TEST_F(Shapes, UnreadableRowIsBadJsonRequestWithNothingElse) {
  const std::vector<BadRowCase> cases = {
      {"not JSON", "{"},
      {"empty id", R"({"id":""})"},
      {"id that is no UUID", R"({"id":"not-a-uuid"})"},
      {"id of 37 characters", R"({"id":"11111111-1111-1111-1111-1111111111111"})"},
      {"wrong kind", R"({"enabled":1})"},
      {"256 in an 8-bit field", kBad},
      {"-1 in an unsigned field", R"({"wide":-1})"},
      {"a list", "[]"},
  };
  KindsTable t(CfgDataPrefixTaledge);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines();
    // The `nid` is valid, yet it does not rescue a row with a bad id: the row is read first, and a
    // failed read returns before `nid` is applied.
    auto v = t.ValidateAndUpdateUUID(c.input + "", U("11111111-1111-1111-1111-111111111111"));
    EXPECT_TRUE(v.err == ErrBadJSONRequest());
    EXPECT_EQ(v.err.Text(), "Bad JSON Request");
    EXPECT_TRUE(v.data.empty());
    EXPECT_TRUE(v.node_name.empty());
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "trace: Entering KindsTable:ValidateAndUpdateUUID");
    // Only the prefix is fixed; the rest is the reader's error, which depends on the input.
    EXPECT_TRUE(lines[1].starts_with("error: KindsTable:Unmarshal failed:")) << lines[1];
  }
}

TEST_F(Shapes, StepsRunAroundNidAndTheirErrorEndsTheOperation) {
  const Uuid nid = U("22222222-2222-2222-2222-222222222222");
  std::vector<std::string> seen;
  ValidateSteps<KindsRow> steps{
      .before_nid =
          [&](KindsRow& r) {
            seen.push_back("before:" + r.ID.String());
            r.Count = 42;  // a derived field
            return base::Ok();
          },
      .after_nid =
          [&](KindsRow& r) {
            seen.push_back("after:" + r.ID.String());
            return base::Ok();
          },
  };
  KindsTable t(CfgDataPrefixTalcore, steps);
  auto v = t.ValidateAndUpdateUUID(kRowA, nid);
  ASSERT_FALSE(v.err);
  EXPECT_EQ(seen, (std::vector<std::string>{"before:11111111-1111-1111-1111-111111111111",
                                            "after:22222222-2222-2222-2222-222222222222"}));
  // kRowA has no `count`, so 42 can only come from the step, which changes the row by reference
  // before it is written.
  EXPECT_NE(v.data.find(R"("count":42)"), std::string::npos);

  const base::Error taken = base::Error::New("name taken");
  ValidateSteps<KindsRow> failing{.after_nid = [&](KindsRow&) -> base::Status { return base::Fail(taken); }};
  // The scope is edge and the row names `edge-a`, so the empty node name below shows that a
  // failing step returns none even where the row has one. `before_nid` is unset here and is
  // skipped.
  auto f = KindsTable(CfgDataPrefixTaledge, failing).ValidateAndUpdateUUID(kRowA, nid);
  EXPECT_TRUE(f.err == taken);
  EXPECT_TRUE(f.data.empty());
  EXPECT_TRUE(f.node_name.empty());

  ValidateSteps<KindsRow> echo{.return_input = true};
  // The returned text still has the row's own id and the key `x`: `nid` goes into the parsed row,
  // which is not written when `return_input` is set. The row is still read and the steps still
  // run, so an unreadable input fails here too.
  auto e = KindsTable(CfgDataPrefixTalcore, echo).ValidateAndUpdateUUID(kRowA, nid);
  EXPECT_EQ(e.data, kRowA) << "a table that returns its input returns it unchanged";
}

TEST_F(Shapes, EncodeAsArrayNormalisesRowsOrGivesNoBytes) {
  KindsTable t(CfgDataPrefixTalcore);
  Lines();
  // No rows give "[]", while an unreadable row gives no bytes, so a caller can tell the two apart.
  EXPECT_EQ(t.EncodeAsArray({}), "[]");
  EXPECT_EQ(Lines(), std::vector<std::string>{"trace: Entering KindsTable:EncodeAsArray"});
  EXPECT_EQ(t.EncodeAsArray({kRowA}), "[" + kNormA + "]");
  EXPECT_EQ(t.EncodeAsArray({kRowA, kRowB}), "[" + kNormA + "," + kNormB + "]");
  EXPECT_TRUE(base::ParseJson(t.EncodeAsArray({kRowB, kRowA, kRowB})).has_value());

  // The unreadable row takes each place in turn. At place 2 both good rows are already encoded,
  // and they are discarded as well.
  for (size_t at = 0; at < 3; ++at) {
    SCOPED_TRACE(at);
    for (const std::string& bad : {kBad, std::string("{"), std::string(R"({"id":""})")}) {
      std::vector<std::string> rows = {kRowA, kRowB};
      rows.insert(rows.begin() + static_cast<long>(at), bad);
      Lines();
      EXPECT_EQ(t.EncodeAsArray(rows), "");
      auto lines = Lines();
      // The entry line and one error line: encoding stops at the first row that cannot be read.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_TRUE(lines[1].starts_with("error: KindsTable:Unmarshal failed:")) << lines[1];
    }
  }
}

TEST_F(Shapes, DeleteWithoutDependantsIsAllowed) {
  KindsTable core(CfgDataPrefixTalcore), edge(CfgDataPrefixTaledge);
  Lines();
  auto d = core.CheckDependecyForDelete("not even JSON");
  EXPECT_FALSE(d.err) << "a core table does not read the row";
  EXPECT_EQ(d.node_name, "");
  EXPECT_EQ(Lines(), (std::vector<std::string>{"trace: Entering KindsTable:CheckDependecyForDelete",
                                               "error: This is not parent table. Nothing to check"}));

  d = edge.CheckDependecyForDelete(kRowA);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.node_name, "edge-a");

  // As far as it was read: the node name comes before the bad value here.
  d = edge.CheckDependecyForDelete(R"({"node_name":"edge-b","tags":[1]})");
  // The number in `tags` is at position 1, so `node_name` at position 0 was applied before
  // NodeNameOf looked at the row.
  EXPECT_TRUE(d.err == ErrBadJSONRequest());
  EXPECT_EQ(d.node_name, "edge-b");
  d = edge.CheckDependecyForDelete("{");
  EXPECT_TRUE(d.err == ErrBadJSONRequest());
  // This text does not parse, so no field was read and the row has no node name to give.
  EXPECT_EQ(d.node_name, "");
}

}  // namespace
}  // namespace cfgtables
