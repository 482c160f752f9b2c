// The session management function's settings, DNN, DNN-to-pool, UPF and UPF
// selection tables: every check with its text and error line, the computed
// fields, the queries each table makes in their order, and the delete checks
// against the in-memory configuration server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cfgtables/smf.h"
#include "common/cfgtables/tablecase_test.h"

namespace cfgtables {
namespace {

using testing::DeleteCase;
using testing::kIdA;
using testing::kIdB;
using testing::kNid;
using testing::Q;
using testing::StoredRow;
using testing::TableCase;

// The text forms of kIdA and kIdB: rows are written with these, while the expected queries carry
// the Uuid values.
const std::string kA = "11111111-1111-1111-1111-111111111111";
const std::string kB = "22222222-2222-2222-2222-222222222222";
const std::string kNwUUID = "8f0e2c8e-1b4a-4c55-9a44-0d7e41f1a001";

// The expected record of a lookup by id; column and value stay empty because such a lookup has
// neither.
MemCfgServer::Query ByID(std::string table, Uuid id) { return {"GetRowByID", std::move(table), id, {}, {}}; }

class SmfTables : public testing::TableTest {};

// A case lists its name, table, input, nid, expected error text, expected error log lines,
// expected queries in order, exact output, fragments the output must contain, and the rows stored
// beforehand. An empty error text means the row must be accepted. Trailing members a case does not
// need are left off.
TEST_F(SmfTables, GlobalAndDnnCases) {
  const auto* g = &SmfGlobalTableInstance();
  const auto* d = &SmfDnnTableInstance();
  const std::string nid = kNid.String();
  // The timer 4000000000 is above the signed 32-bit limit of 2147483647, so it survives only in an
  // unsigned field. The unknown key "x" tells the two paths apart: it stays when the input is
  // returned and is gone when the row is written anew.
  const std::string global = R"({"smf_name":"smf1","smf_nw_uuid":")" + kNwUUID +
                             R"(","pfcp_retrns_count":3,"pfcp_retrns_timer":4000000000,"log_level":"info", "x":1})";
  auto dnn = [](std::string v4, std::string v6, std::string id = "11111111-1111-1111-1111-111111111111") {
    return R"({"id":")" + id + R"(","dnn":"internet","dns_v4":")" + v4 + R"(","dns_v6":")" + v6 + R"("})";
  };
  // The same name under another id, so a lookup that leaves out kIdA still finds it.
  const StoredRow otherInternet{"smf_ip_dnn", R"({"id":")" + kB + R"(","dnn":"internet"})"};
  const std::vector<TableCase> cases = {
      {"global without nid is the input itself", g, global, {}, "", {}, {}, global},
      {"global with nid is normalised",
       g,
       global,
       kNid,
       "",
       {},
       {},
       R"({"id":")" + nid + R"(","smf_name":"smf1","smf_nw_uuid":")" + kNwUUID +
           R"(","pfcp_retrns_count":3,"pfcp_retrns_timer":4000000000,"pfcp_assoc_retry":0,"pfcp_hb_interval":0,)"
           R"("pfcp_smf_node_ip":"","proc_guard_timer":0,"log_level":"info","lgw_res_ip":0})"},
      {"global bad nw uuid",
       g,
       R"({"smf_nw_uuid":"x"})",
       {},
       "SMF NW UUID is not Valid",
       {"IsValidUUID. uuid.Parser err:invalid UUID length: 1", "SmfGlobalTable:SMF NW UUID is not Valid"},
       {}},
      {"global count is 8 bits",
       g,
       R"({"smf_nw_uuid":")" + kNwUUID + R"(","pfcp_retrns_count":256})",
       {},
       "Bad JSON Request",
       {"SmfGlobalTable:Unmarshal failed:json: cannot unmarshal number 256 into field pfcp_retrns_count of type "
        "uint8"},
       {}},

      {"dnn without DNS",
       d,
       dnn("", ""),
       {},
       "",
       {},
       {Q("smf_ip_dnn", kIdA, "dnn", "internet")},
       R"({"id":")" + kA +
           R"(","dnn":"internet","pcf_enabled":false,"dns_v4":"","dns_v6":"","ladn_enabled":false,"plmn_id":""})"},
      {"dnn bad v4",
       d,
       dnn("300.1.1.1", ""),
       {},
       "Invalid DNS v4 Ip",
       {"IsValidIP. ParseIP failed", "SmfDnnTable:Invalid DNS v4 Ip"},
       {Q("smf_ip_dnn", kIdA, "dnn", "internet")}},
      {"dnn v4 field takes an IPv6 address",
       d,
       dnn("2001:db8::53", "8.8.8.8"),
       {},
       "",
       {},
       {Q("smf_ip_dnn", kIdA, "dnn", "internet")},
       {},
       {R"("dns_v4":"2001:db8::53")", R"("dns_v6":"8.8.8.8")"}},
      {"dnn bad v6",
       d,
       dnn("8.8.8.8", "2001:db8::g"),
       {},
       "Invalid DNS v6 Ip",
       {"IsValidIP. ParseIP failed", "SmfDnnTable:Invalid DNS v6 Ip"},
       {Q("smf_ip_dnn", kIdA, "dnn", "internet")}},
      {"dnn taken, before the DNS fields",
       d,
       dnn("300.1.1.1", ""),
       {},
       "Dnn 'internet' already exists",
       {"SmfDnnTable:Dnn 'internet' already exists"},
       {Q("smf_ip_dnn", kIdA, "dnn", "internet")},
       {},
       {},
       {otherInternet}},
      {"dnn nid applied before the query",
       d,
       dnn("", ""),
       kNid,
       "",
       {},
       {Q("smf_ip_dnn", kNid, "dnn", "internet")},
       {},
       {R"("id":")" + nid + R"(")"},
       {{"smf_ip_dnn", R"({"id":")" + nid + R"(","dnn":"internet"})"}}},
  };
  for (const auto& c : cases) Run(c);
}

// The pool map cases cover the computed key, and the UPF cases cover the order of format checks
// before queries.
TEST_F(SmfTables, PoolMapAndUpfCases) {
  const auto* m = &SmfDnnIPPoolMapTableInstance();
  const auto* u = &SmfUpfInfoTableInstance();
  const std::string nid = kNid.String();
  // The "sent" value must not survive: both cases using this input expect "internet-pool1" in the
  // query and in the output.
  const std::string map = R"({"id":")" + kA + R"(","dnn_name":"internet","ip_pool":"pool1","dnn_ip_pool":"sent"})";
  auto upf = [](std::string port, std::string v4, std::string v6 = "[]") {
    return R"({"id":"11111111-1111-1111-1111-111111111111","upf_ip_port":")" + port +
           R"(","upf_fqdn":"upf1.example","dns_v4":)" + v4 + R"(,"dns_v6":)" + v6 + "}";
  };
  // The address lookup comes first. The "address taken" case expects just element 0, because the
  // FQDN is not asked for after a hit.
  const std::vector<MemCfgServer::Query> upfQueries = {Q("smf_upf_info", kIdA, "upf_ip_port", "10.0.0.1:8805"),
                                                       Q("smf_upf_info", kIdA, "upf_fqdn", "upf1.example")};
  // The pool map pair shows both sides of the id rule: a stored "internet-pool1" under kA blocks
  // kNid but not kA itself. For the UPFs, ["x","y","z"] holds no valid address, so getting the
  // count message proves that the size is tested before the entries. The same list next to an
  // address without a port gives the port message instead. ["","8.8.8"] shows that an empty entry
  // is passed over and the one after it is still checked. Absent lists come back as null, while
  // sent empty ones stay [].
  const std::vector<TableCase> cases = {
      {"pool map joins dnn and pool",
       m,
       map,
       {},
       "",
       {},
       {Q("smf_dnn_ip_pool_map", kIdA, "dnn_ip_pool", "internet-pool1")},
       R"({"id":")" + kA + R"(","dnn_name":"internet","ip_pool":"pool1","dnn_ip_pool":"internet-pool1"})"},
      {"pool map taken by another id",
       m,
       R"({"dnn_name":"internet","ip_pool":"pool1"})",
       kNid,
       "Entry 'internet-pool1' already exists",
       {"SmfDnnIPPoolMapTable:Entry 'internet-pool1' already exists"},
       {Q("smf_dnn_ip_pool_map", kNid, "dnn_ip_pool", "internet-pool1")},
       {},
       {},
       {{"smf_dnn_ip_pool_map", R"({"id":")" + kA + R"(","dnn_ip_pool":"internet-pool1"})"}}},
      {"pool map own row again",
       m,
       map,
       {},
       "",
       {},
       {Q("smf_dnn_ip_pool_map", kIdA, "dnn_ip_pool", "internet-pool1")},
       {},
       {R"("dnn_ip_pool":"internet-pool1")"},
       {{"smf_dnn_ip_pool_map", R"({"id":")" + kA + R"(","dnn_ip_pool":"internet-pool1"})"}}},

      {"upf three v4 entries, none parsed",
       u,
       upf("10.0.0.1:8805", R"(["x","y","z"])"),
       {},
       "Max 2 DNS v4 ips allowed",
       {"SmfUpfInfoTable:Max 2 DNS v4 ips allowed"},
       {}},
      {"upf two v4 entries, one empty",
       u,
       upf("10.0.0.1:8805", R"(["8.8.8.8",""])"),
       {},
       "",
       {},
       upfQueries,
       R"({"id":")" + kA +
           R"(","upf_ip_port":"10.0.0.1:8805","upf_fqdn":"upf1.example","upf_name":"","dns_v4":["8.8.8.8",""],)"
           R"("dns_v6":[]})"},
      {"upf lists absent",
       u,
       R"({"id":")" + kA + R"(","upf_ip_port":"10.0.0.1:8805","upf_fqdn":"upf1.example"})",
       {},
       "",
       {},
       upfQueries,
       {},
       {R"("dns_v4":null,"dns_v6":null)"}},
      {"upf no port, before the DNS lists",
       u,
       upf("10.0.0.1", R"(["x","y","z"])"),
       {},
       "IPPort is not Valid",
       {"IsIpv4Port. SplitHostPort err:address 10.0.0.1: missing port in address",
        "SmfUpfInfoTable:IPPort is not Valid"},
       {}},
      {"upf bad v4 entry",
       u,
       upf("10.0.0.1:8805", R"(["","8.8.8"])"),
       {},
       "DNSV4 IP validation failed",
       {"IsValidIP. ParseIP failed", "SmfUpfInfoTable:DNSV4 IP validation failed"},
       {}},
      {"upf three v6 entries",
       u,
       upf("10.0.0.1:8805", R"(["8.8.8.8"])", R"(["::1","::2","::3"])"),
       {},
       "Max 2 DNS v6 ips allowed",
       {"SmfUpfInfoTable:Max 2 DNS v6 ips allowed"},
       {}},
      {"upf bad v6 entry",
       u,
       upf("[2001:db8::1]:8805", "[]", R"(["2001:db8::53","x"])"),
       {},
       "DNSV6 IP validation failed",
       {"IsValidIP. ParseIP failed", "SmfUpfInfoTable:DNSV6 IP validation failed"},
       {}},
      {"upf address taken",
       u,
       upf("10.0.0.1:8805", "[]"),
       {},
       "IPPort already exists",
       {"SmfUpfInfoTable:IPPort already exists"},
       {upfQueries[0]},
       {},
       {},
       {{"smf_upf_info", R"({"id":")" + kB + R"(","upf_ip_port":"10.0.0.1:8805"})"}}},
      {"upf fqdn taken",
       u,
       upf("10.0.0.1:8805", "[]"),
       {},
       "FQDN already exists",
       {"SmfUpfInfoTable:FQDN already exists"},
       upfQueries,
       {},
       {},
       {{"smf_upf_info", R"({"id":")" + kB + R"(","upf_ip_port":"10.0.0.2:8805","upf_fqdn":"upf1.example"})"}}},
      {"upf nid applied before the queries",
       u,
       upf("10.0.0.1:8805", "[]"),
       kNid,
       "",
       {},
       {Q("smf_upf_info", kNid, "upf_ip_port", "10.0.0.1:8805"), Q("smf_upf_info", kNid, "upf_fqdn", "upf1.example")},
       {},
       {R"("id":")" + nid + R"(")"}},
  };
  for (const auto& c : cases) Run(c);
}

// Each case expects the lookup by id before the duplicate query, because the result of the first
// decides the an_id used in the second.
TEST_F(SmfTables, UpfSelectionCases) {
  const auto* s = &SmfUpfSelectionInfoTableInstance();
  const std::string nid = kNid.String();
  // Serves for inputs, stored rows and expected outputs alike. That works because its keys stand
  // in the order of SmfUpfSelectionInfo::Fields and none is missing, so the output text can match
  // exactly.
  auto sel = [](std::string type, std::string an, std::string id = "11111111-1111-1111-1111-111111111111") {
    return R"({"id":")" + id + R"(","an_type":")" + type + R"(","an_id":")" + an + R"(","upf_id":"10.0.0.1:8805"})";
  };
  // Held under kA in completed form, as the table would have left it.
  const StoredRow stored17{"smf_upf_selection", sel("5gaccess", "5gaccess-17")};
  // The new default rule sends 42 and must come out as "default-0". Sending a stored rule again
  // must leave its an_id alone, or "5gaccess-17" would gain a second prefix. In "rule taken", kB
  // is new, so its 17 becomes "5gaccess-17" and meets the row of kA. In the last case the input
  // matches the stored row, but the lookup goes by kNid, finds nothing, and the prefix is added
  // once more.
  const std::vector<TableCase> cases = {
      {"new default rule",
       s,
       sel("default", "42"),
       {},
       "",
       {},
       {ByID("smf_upf_selection", kIdA), Q("smf_upf_selection", kIdA, "an_id", "default-0")},
       sel("default", "default-0")},
      {"new rule",
       s,
       sel("5gaccess", "17"),
       {},
       "",
       {},
       {ByID("smf_upf_selection", kIdA), Q("smf_upf_selection", kIdA, "an_id", "5gaccess-17")},
       sel("5gaccess", "5gaccess-17")},
      {"stored rule sent again keeps its id",
       s,
       sel("5gaccess", "5gaccess-17"),
       {},
       "",
       {},
       {ByID("smf_upf_selection", kIdA), Q("smf_upf_selection", kIdA, "an_id", "5gaccess-17")},
       sel("5gaccess", "5gaccess-17"),
       {},
       {stored17}},
      {"stored default rule sent again keeps its id",
       s,
       sel("default", "default-0"),
       {},
       "",
       {},
       {ByID("smf_upf_selection", kIdA), Q("smf_upf_selection", kIdA, "an_id", "default-0")},
       sel("default", "default-0"),
       {},
       {{"smf_upf_selection", sel("default", "default-0")}}},
      {"rule taken",
       s,
       sel("5gaccess", "17", kB),
       {},
       "Entry already exists",
       {"SmfUpfSelectionInfoTable:Entry already exists"},
       {ByID("smf_upf_selection", kIdB), Q("smf_upf_selection", kIdB, "an_id", "5gaccess-17")},
       {},
       {},
       {stored17}},
      {"nid is the id looked up",
       s,
       sel("5gaccess", "5gaccess-17"),
       kNid,
       "",
       {},
       {ByID("smf_upf_selection", kNid), Q("smf_upf_selection", kNid, "an_id", "5gaccess-5gaccess-17")},
       sel("5gaccess", "5gaccess-5gaccess-17", nid),
       {},
       {stored17}},
  };
  for (const auto& c : cases) Run(c);
}

// Checks that the debug line shows the row found in the store, using one input with two different
// ids.
TEST_F(SmfTables, UpfSelectionDebugLine) {
  MemCfgServer server;
  // It has no upf_id, which a row written out anew would contain, so the expected line can match
  // only the stored text itself.
  const std::string stored = R"({"id":")" + kA + R"(","an_type":"x","an_id":"x-1"})";
  ASSERT_TRUE(server.Put("smf_upf_selection", stored).has_value());
  ScopedCfgServer scoped(&server);
  // Lines hands out what was logged since the last call; the result is dropped here so that the
  // setup does not count.
  Lines();
  ASSERT_FALSE(SmfUpfSelectionInfoTableInstance().ValidateAndUpdateUUID(stored, std::nullopt).err);
  EXPECT_EQ(Messages("debug"), std::vector<std::string>{"jsonStr : " + stored});
  // No row has the id kNid, so nothing follows the colon. The an_id becomes "x-x-1", which no
  // stored row holds, and the call succeeds.
  ASSERT_FALSE(SmfUpfSelectionInfoTableInstance().ValidateAndUpdateUUID(stored, kNid).err);
  EXPECT_EQ(Messages("debug"), std::vector<std::string>{"jsonStr : "});
}

// A case lists its name, table, row to delete, stored rows, expected error text and expected
// queries; an empty text means the delete is allowed.
TEST_F(SmfTables, DeleteChecks) {
  const auto* d = &SmfDnnTableInstance();
  const auto* u = &SmfUpfInfoTableInstance();
  const std::string upf = R"({"id":")" + kA + R"(","upf_ip_port":"10.0.0.1:8805"})";
  const std::string dnn = R"({"id":")" + kA + R"(","dnn":"internet"})";
  // The empty id means that no row is left out of the search, unlike in the validation queries.
  const auto selQ = Q("smf_upf_selection", {}, "upf_id", "10.0.0.1:8805");
  const auto poolQ = Q("smf_ip_range", {}, "upf_id", "10.0.0.1:8805");
  // Names the UPF but has no dnn column, so it serves both as a user of the UPF and as a pool that
  // does not hold the DNN.
  const std::string poolRow = R"({"id":")" + kB + R"(","name":"p","upf_id":"10.0.0.1:8805"})";
  const std::vector<DeleteCase> cases = {
      {"upf used by a selection rule",
       u,
       upf,
       {{"smf_upf_selection", R"({"id":")" + kB + R"(","upf_id":"10.0.0.1:8805"})"}, {"smf_ip_range", poolRow}},
       "mfUpfInfoTable:Upf already in use in Upf Selection",
       {selQ}},
      {"upf used only by a pool",
       u,
       upf,
       {{"smf_upf_selection", R"({"id":")" + kB + R"(","upf_id":"10.0.0.2:8805"})"}, {"smf_ip_range", poolRow}},
       "mfUpfInfoTable:Upf already in use in IP POOL",
       {selQ, poolQ}},
      {"upf free", u, upf, {}, "", {selQ, poolQ}},
      {"upf unreadable", u, R"({"upf_ip_port":1})", {}, "Bad JSON Request", {}},
      {"dnn used by a pool",
       d,
       dnn,
       {{"smf_ip_range", R"({"id":")" + kB + R"(","name":"p","dnn":"internet"})"}},
       "Dnn used in IP Range. Cannot be deleted",
       {Q("smf_ip_range", {}, "dnn", "internet")}},
      {"dnn free: the pools have no dnn column",
       d,
       dnn,
       {{"smf_ip_range", poolRow}},
       "",
       {Q("smf_ip_range", {}, "dnn", "internet")}},
      {"dnn unreadable", d, "[]", {}, "Bad JSON Request", {}},
      {"pool map: no read, no query", &SmfDnnIPPoolMapTableInstance(), "{", {}, "", {}},
      {"global: no dependants", &SmfGlobalTableInstance(), "{", {}, "", {}},
      {"selection: no dependants", &SmfUpfSelectionInfoTableInstance(), "{", {}, "", {}},
  };
  for (const auto& c : cases) testing::RunDelete(c);
}

// Each call to Lines returns only what came since the one before, so every check must directly
// follow the call it belongs to.
TEST_F(SmfTables, DeleteLines) {
  MemCfgServer server;
  ASSERT_TRUE(server.Put("smf_upf_selection", R"({"id":")" + kB + R"(","upf_id":"10.0.0.1:8805"})").has_value());
  ScopedCfgServer scoped(&server);
  Lines();
  (void)SmfUpfInfoTableInstance().CheckDependecyForDelete(R"({"upf_ip_port":"10.0.0.1:8805"})");
  // The refusal is logged with the table name in front, while the error text returned to the
  // caller has no such prefix.
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"trace: Entering SmfUpfInfoTable:CheckDependecyForDelete",
                                      "error: This is not parent table. Nothing to check",
                                      "error: SmfUpfInfoTable:mfUpfInfoTable:Upf already in use in Upf Selection"}));
  (void)SmfDnnIPPoolMapTableInstance().CheckDependecyForDelete("{");
  // The input is not valid JSON, yet no error line appears, because this table does not read it.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"trace: Entering SmfDnnIPPoolMapTable:CheckDependecyForDelete",
                                               "trace: Exiting SmfDnnIPPoolMapTable:CheckDependecyForDelete"}));
  (void)SmfDnnTableInstance().CheckDependecyForDelete(R"({"dnn":"internet"})");
  // The server holds no pool row, so the DNN is free and nothing follows the entry line.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"trace: Entering SmfDnnTable:CheckDependecyForDelete"}));
  (void)SmfGlobalTableInstance().CheckDependecyForDelete("{");
  // This table has no override, so these lines come from the base class.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"trace: Entering SmfGlobalTable:CheckDependecyForDelete",
                                               "error: This is not parent table. Nothing to check"}));
}

// Every table that queries the server must report its absence as an ordinary error.
TEST_F(SmfTables, NoServerIsAnErrorNotACrash) {
  // Guards the premise: a server left installed by another test would make the checks below
  // meaningless.
  ASSERT_EQ(CfgServer, nullptr);
  // One input serves all three tables, as each reads the keys it knows. The global table is left
  // out because it makes no query, and the UPF table because this input has no address and would
  // fail before its first one.
  for (const auto* t : std::vector<const CfgBaseTable*>{&SmfDnnTableInstance(), &SmfUpfSelectionInfoTableInstance(),
                                                        &SmfDnnIPPoolMapTableInstance()}) {
    auto v = t->ValidateAndUpdateUUID(R"({"an_type":"x","dnn":"d"})", std::nullopt);
    ASSERT_TRUE(v.err);
    // The selection table meets this error in its lookup by id, the other two in their duplicate
    // query; the text is the same.
    EXPECT_EQ(v.err.Text(), "Configuration server is not set");
  }
  // The row must be readable and the address present, so that the check gets as far as its first
  // query.
  auto d = SmfUpfInfoTableInstance().CheckDependecyForDelete(R"({"upf_ip_port":"1.2.3.4:5"})");
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.Text(), "Configuration server is not set");
}

}  // namespace
}  // namespace cfgtables
