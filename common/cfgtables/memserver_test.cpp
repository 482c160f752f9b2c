// The in-memory configuration server: the three meanings of RowExists, the
// rows it keeps and the queries it records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cfgtables/memserver.h"

namespace cfgtables {
namespace {

// A text that ParseRowUuid refuses becomes a default Uuid instead of an error.
Uuid U(std::string_view text) { return ParseRowUuid(text).value_or(Uuid{}); }

const Uuid kA = U("aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa");
const Uuid kB = U("bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb");
const Uuid kC = U("cccccccc-cccc-cccc-cccc-cccccccccccc");

// GoogleTest builds a new fixture for each test, so rows and recorded queries do not carry over.
class MemServer : public ::testing::Test {
 protected:
  // Rows A and B differ on purpose: "slices" and "n" are only in A, "on" only in B. C is no key of
  // amf_plmn, yet keys one row in each of the two other tables, which shows that a UUID is looked
  // up per table.
  void SetUp() override {
    ASSERT_TRUE(s_.Put("amf_plmn", R"({"id":")" + kA.String() + R"(","plmn_id":"00101","slices":["s1","s2"],"n":3})"));
    ASSERT_TRUE(s_.Put("amf_plmn", R"({"id":")" + kB.String() + R"(","plmn_id":"00102","on":true})"));
    ASSERT_TRUE(s_.Put("talops_sessions", R"({"sessionid":")" + kC.String() + R"(","user":"u"})"));
    ASSERT_TRUE(s_.Put("amf_global", R"({"id":")" + kC.String() + R"("})"));
  }
  MemCfgServer s_;
};

struct ExistsCase {
  std::string name;
  std::optional<Uuid> id;
  std::string column, value;
  bool want;
};

// In the first case B is skipped and A holds 00101, so the answer is true; in the second A is
// skipped and B holds 00102, so it is false.
TEST_F(MemServer, RowExistsHasItsThreeMeanings) {
  const std::vector<ExistsCase> cases = {
      {"uniqueness: another row has the value", kB, "plmn_id", "00101", true},
      {"uniqueness: only the row itself has it", kA, "plmn_id", "00101", false},
      {"uniqueness: nobody has it", kA, "plmn_id", "00109", false},
      {"dependency: some row refers to it", std::nullopt, "plmn_id", "00102", true},
      {"dependency: in a list column", std::nullopt, "slices", "s2", true},
      {"dependency: nobody refers to it", std::nullopt, "slices", "s3", false},
      {"dependency: a number column", std::nullopt, "n", "3", true},
      {"dependency: a flag column", std::nullopt, "on", "true", true},
      {"dependency: a column no row has", std::nullopt, "other", "x", false},
      {"another row exists", kA, "", "", true},
      {"a row other than an unknown id exists", kC, "", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(s_.RowExists("amf_plmn", c.id, c.column, c.value), c.want) << c.name;
  EXPECT_FALSE(s_.RowExists("amf_global", kC, "", "")) << "the only row is the given one";
  // Leaving out A, which is not in amf_global, still leaves the row of C to be found.
  EXPECT_TRUE(s_.RowExists("amf_global", kA, "", ""));
  EXPECT_FALSE(s_.RowExists("smf_global", std::nullopt, "", "")) << "a table without rows";
}

TEST_F(MemServer, KeepsRowsAndRecordsEveryQueryInOrder) {
  EXPECT_EQ(s_.GetAllRows("amf_plmn").size(), 2u);
  EXPECT_EQ(s_.GetRowByID("talops_sessions", kC), R"({"sessionid":")" + kC.String() + R"(","user":"u"})");
  // C is stored under talops_sessions and amf_global but not here, and a miss gives an empty
  // string.
  EXPECT_EQ(s_.GetRowByID("amf_plmn", kC), "");
  ASSERT_TRUE(s_.Put("amf_plmn", R"({"id":")" + kA.String() + R"(","plmn_id":"00103"})"));
  // Index 0 shows that the replaced row keeps its place ahead of B instead of moving to the end.
  EXPECT_EQ(s_.GetAllRows("amf_plmn")[0], R"({"id":")" + kA.String() + R"(","plmn_id":"00103"})")
      << "a row put again replaces the stored one in its place";
  s_.Remove("amf_plmn", kA);
  EXPECT_EQ(s_.GetAllRows("amf_plmn").size(), 1u);
  EXPECT_FALSE(s_.Put("amf_plmn", R"({"id":""})"));
  // An array is valid JSON, so this gets past the parser and is refused for not being an object.
  EXPECT_FALSE(s_.Put("amf_plmn", "[]"));

  // Drops the queries made above, so the comparison below sees just the next four.
  s_.ClearQueries();
  s_.RowExists("amf_plmn", kA, "plmn_id", "00101");
  s_.GetRowByID("amf_plmn", kB);
  // No row was ever put in this table, but the query must be recorded all the same.
  s_.RowExists("amf_plmn_slice", std::nullopt, "plmn_id", "00101");
  s_.GetAllRows("amf_plmn");
  using Q = MemCfgServer::Query;
  EXPECT_EQ(s_.Queries(), (std::vector<Q>{
                              {"RowExists", "amf_plmn", kA, "plmn_id", "00101"},
                              {"GetRowByID", "amf_plmn", kB, "", ""},
                              {"RowExists", "amf_plmn_slice", std::nullopt, "plmn_id", "00101"},
                              {"GetAllRows", "amf_plmn", std::nullopt, "", ""},
                          }));
}

TEST_F(MemServer, ScopedServerIsSetAndEmptiedAgain) {
  ASSERT_EQ(CfgServer, nullptr);
  {
    // The inner block ends the object's life, so its destructor has run before the last check.
    ScopedCfgServer scoped(&s_);
    EXPECT_EQ(CfgServer, &s_);
    EXPECT_EQ(CfgServer->GetAllRows("amf_global").size(), 1u);
  }
  EXPECT_EQ(CfgServer, nullptr);
}

}  // namespace
}  // namespace cfgtables
