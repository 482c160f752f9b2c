// Test helper of the table classes: one case of ValidateAndUpdateUUID (or of
// CheckDependecyForDelete) run against a fresh in-memory configuration server,
// checking the answer, the error-level lines and the queries the table made,
// in order.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cfgtables/cfgdata.h"
#include "common/cfgtables/memserver.h"
#include "common/cfgtables/testing/test_util.h"

namespace cfgtables::testing {

inline Uuid U(std::string_view text) { return ParseRowUuid(text).value_or(Uuid{}); }

inline const Uuid kNid = U("abcdefab-cdef-abcd-efab-cdefabcdefab");
inline const Uuid kIdA = U("11111111-1111-1111-1111-111111111111");
inline const Uuid kIdB = U("22222222-2222-2222-2222-222222222222");

struct StoredRow {
  std::string table;
  std::string json;
};

struct TableCase {
  std::string name;
  const CfgBaseTable* table;
  std::string input;
  std::optional<Uuid> nid;
  std::string want_err;                  // "" for success
  std::vector<std::string> want_errors;  // the error-level lines, in order
  std::vector<MemCfgServer::Query> want_queries;
  std::optional<std::string> want_data;      // the exact answer
  std::vector<std::string> want_contains{};  // texts the answer holds
  std::vector<StoredRow> stored{};
  std::string want_node{};
};

class TableTest : public LogTest {
 protected:
  void Run(const TableCase& c) {
    SCOPED_TRACE(c.name);
    MemCfgServer server;
    for (const auto& r : c.stored) ASSERT_TRUE(server.Put(r.table, r.json).has_value()) << r.json;
    ScopedCfgServer scoped(&server);
    Lines();
    Validated v = c.table->ValidateAndUpdateUUID(c.input, c.nid);
    if (c.want_err.empty()) {
      EXPECT_FALSE(v.err) << v.err.Text();
      if (c.want_data) {
        EXPECT_EQ(v.data, *c.want_data);
      }
      for (const auto& s : c.want_contains) EXPECT_NE(v.data.find(s), std::string::npos) << s << " in " << v.data;
      EXPECT_EQ(v.node_name, c.want_node);
    } else {
      ASSERT_TRUE(v.err);
      EXPECT_EQ(v.err.Text(), c.want_err);
      EXPECT_EQ(v.data, "");
      EXPECT_EQ(v.node_name, "");
    }
    EXPECT_EQ(Messages("error"), c.want_errors);
    EXPECT_EQ(server.Queries(), c.want_queries);
  }
};

// One case of CheckDependecyForDelete against a fresh in-memory server.
struct DeleteCase {
  std::string name;
  const CfgBaseTable* table;
  std::string row;
  std::vector<StoredRow> stored;
  std::string want_err;  // "" when the delete is allowed
  std::vector<MemCfgServer::Query> want_queries;
  std::string want_node{};
};

inline void RunDelete(const DeleteCase& c) {
  SCOPED_TRACE(c.name);
  MemCfgServer server;
  for (const auto& r : c.stored) ASSERT_TRUE(server.Put(r.table, r.json).has_value()) << r.json;
  ScopedCfgServer scoped(&server);
  DeleteCheck d = c.table->CheckDependecyForDelete(c.row);
  EXPECT_EQ(d.node_name, c.want_node);
  if (c.want_err.empty()) {
    EXPECT_FALSE(d.err) << d.err.Text();
  } else {
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err.Text(), c.want_err);
  }
  EXPECT_EQ(server.Queries(), c.want_queries);
}

inline MemCfgServer::Query Q(std::string table, std::optional<Uuid> id, std::string column, std::string value) {
  return {"RowExists", std::move(table), id, std::move(column), std::move(value)};
}

}  // namespace cfgtables::testing
