// The numbering of the configuration tables, operations, scopes and the
// configuration manager's messages, with their name tables.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cfgtables/cfgdata.h"

namespace cfgtables {
namespace {

// The 30 table types as the stored tables name them.
const std::vector<std::pair<int, std::string>> kTypeNames = {
    {0, "talc_global"},
    {1, "amf_global"},
    {2, "amf_plmn"},
    {3, "amf_plmn_slice"},
    {4, "amf_aninfo"},
    {5, "pcf_global"},
    {6, "smf_global"},
    {7, "smf_ip_dnn"},
    {8, "smf_ip_range"},
    {9, "smf_upf_info"},
    {10, "smf_upf_selection"},
    {11, "ausf_global"},
    {12, "smf_dnn_ip_pool_map"},
    {13, "subs_mgmt"},
    {14, "tracing_config"},
    {15, "upf_fpm"},
    {16, "upf_sess"},
    {17, "upf_n4fe"},
    {18, "n3iwf_sess"},
    {19, "n3iwf_n2ctxt"},
    {20, "n3if_n2fe"},
    {21, "n3iwf_eap5g"},
    {22, "n3iwf_nwu"},
    {23, "udm_global"},
    {24, "amf_tnla"},
    {25, "tale_health"},
    {26, "tler"},
    {27, "talops_global"},
    {28, "talops_users"},
    {29, "talops_sessions"},
};

// Equal sizes together with a successful lookup of each listed pair mean that neither map holds an
// extra entry. A new table type therefore needs a row in kTypeNames as well as in both maps.
TEST(CfgNames, EveryTableTypeHasItsNameBothWays) {
  // Both maps hold these names and no others.
  ASSERT_EQ(CfgDataTypeToStr().size(), std::size(kTypeNames));
  ASSERT_EQ(cfgDataStrToType().size(), std::size(kTypeNames));
  for (const auto& [n, name] : kTypeNames) {
    // Adds the table's name to a failure of either expectation below, which would otherwise not
    // say which row of the loop it came from.
    SCOPED_TRACE(name);
    EXPECT_EQ(S(CfgDataType(n)), name);
    EXPECT_EQ(T(CfgDataStr{name}), CfgDataType(n));
  }
}

// Results are held as text so that lookups giving names and lookups giving numbers fit in one
// list; numbers go through std::to_string.
struct LookupCase {
  std::string what;
  std::string got;
  std::string want;
};

// An unknown name gives 0, which is also a real number: talc_global among the table types and
// CREATE among the operations. A caller cannot tell "PATCH" from "CREATE" by the number alone and
// has to test the name itself. Unknown numbers give an empty name, which no listed entry has.
TEST(CfgNames, NamesOutsideTheTablesGiveEmptyOrZero) {
  const std::vector<LookupCase> cases = {
      {"type 20 is named without the w", S(CfgDataTypeN3iwfN2fe), "n3if_n2fe"},
      {"the name with the w is no table", std::to_string(T(CfgDataStr{"n3iwf_n2fe"})), "0"},
      {"type 30", S(CfgDataType(30)), ""},
      {"type 255", S(CfgDataType(255)), ""},
      {"empty name", std::to_string(T(CfgDataStr{""})), "0"},
      {"name in another case", std::to_string(T(CfgDataStr{"AMF_PLMN"})), "0"},
      {"op 0", S(CfgDataOpTypeCreate), "CREATE"},
      {"op 1", S(CfgDataOpTypeRead), "READ"},
      {"op 2", S(CfgDataOpTypeUpdate), "UPDATE"},
      {"op 3", S(CfgDataOpTypeDelete), "DELETE"},
      {"op 4", S(CfgDataOpType(4)), ""},
      {"DELETE", std::to_string(T(CfgDataOpStr{"DELETE"})), "3"},
      {"READ", std::to_string(T(CfgDataOpStr{"READ"})), "1"},
      {"delete in lower case", std::to_string(T(CfgDataOpStr{"delete"})), "0"},
      {"unknown op name", std::to_string(T(CfgDataOpStr{"PATCH"})), "0"},
      {"read-all message", S(TalcCfgMgrMsgTypeReadAll), "CfgMgrMsgTypeReadAll"},
      {"message 1", S(TalcCfgMgrMsgType(1)), ""},
      {"REST create", S(TalcRestMsgTypeCreate), "RestMsgTypeCreate"},
      {"REST update", S(TalcRestMsgTypeUpdate), "RestMsgTypeUpdate"},
      {"REST delete", S(TalcRestMsgTypeDelete), "RestMsgTypeDelete"},
      {"REST 3", S(TalcRestMsgType(3)), ""},
      {"REST create op", GetCfgDataOpStr(TalcRestMsgTypeCreate), "CREATE"},
      {"REST 1 op", GetCfgDataOpStr(TalcRestMsgType(1)), "UPDATE"},
      {"REST delete op", GetCfgDataOpStr(TalcRestMsgTypeDelete), "DELETE"},
      {"REST 3 op", GetCfgDataOpStr(TalcRestMsgType(3)), ""},
  };
  // The lookups already ran while the list was built; this loop only compares, and goes on after a
  // mismatch so that each wrong case is reported.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// All four scopes have a name, but only "talcore" and "taledge" can be turned back into a scope.
// Code that reads a scope from text must expect "global" and "talops" to be missing.
TEST(CfgNames, ScopesReadBackOnlyForCoreAndEdge) {
  const auto& to = CfgDataPrefixToStr();
  ASSERT_EQ(to.size(), 4u);
  EXPECT_EQ(to.at(CfgDataPrefixGlobal), "global");
  EXPECT_EQ(to.at(CfgDataPrefixTalcore), "talcore");
  EXPECT_EQ(to.at(CfgDataPrefixTaledge), "taledge");
  EXPECT_EQ(to.at(CfgDataPrefixTalOps), "talops");

  const auto& from = CfgDataPrefixStrToType();
  EXPECT_EQ(from.size(), 2u);
  EXPECT_EQ(from.at("talcore"), CfgDataPrefixTalcore);
  EXPECT_EQ(from.at("taledge"), CfgDataPrefixTaledge);
  EXPECT_FALSE(from.contains("global"));
  EXPECT_FALSE(from.contains("talops"));
}

TEST(CfgNames, OperationTablesAreInverse) {
  ASSERT_EQ(cfgDataOpTypeToStr().size(), 4u);
  // Goes from number to name and back, for example 3 to "DELETE" to 3.
  for (const auto& [op, name] : cfgDataOpTypeToStr()) EXPECT_EQ(cfgDataOpStrToType().at(name), op) << name;
  // REST messages have no read, hence three against four operations. The numbers do not line up
  // either: 1 is an update as a REST message but READ as an operation, so the conversion goes
  // through the name and a cast between the two would be wrong.
  EXPECT_EQ(talcRestMsgTypeToStrings().size(), 3u);
  EXPECT_EQ(talcRestMsgTypeToCfgDataOp().size(), 3u);
  // Every REST message maps to an operation name the operation table holds.
  for (const auto& [t, op] : talcRestMsgTypeToCfgDataOp()) EXPECT_TRUE(cfgDataOpStrToType().contains(op)) << op;
}

// Checks what is registered, not that everything is: a table type without a registered table
// passes.
TEST(CfgNames, RegistryHoldsOnlyTableNames) {
  std::set<std::string> seen;
  for (const auto& [name, table] : CfgTables()) {
    EXPECT_TRUE(cfgDataStrToType().contains(name)) << name;
    EXPECT_NE(table, nullptr) << name;
    // The second member is false when the name was already in the set, so a name registered twice
    // fails here.
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
}

}  // namespace
}  // namespace cfgtables
