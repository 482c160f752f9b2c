// The edge nodes' tables of the user plane function and the N3IWF: their
// checks with texts and error lines, the node name each returns, the
// one-row-per-node tables' query (under the id as read), the FPM table's
// entry and leaving lines, and the two kinds of delete.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cfgtables/n3iwfnodes.h"
#include "common/cfgtables/tablecase_test.h"
#include "common/cfgtables/upfnodes.h"

namespace cfgtables {
namespace {

using testing::kIdA;
using testing::kIdB;
using testing::kNid;
using testing::Q;
using testing::TableCase;

// Text forms of two row ids. The expected queries name kIdA where the row carries kA, so the two
// must stay the same id.
const std::string kA = "11111111-1111-1111-1111-111111111111";
const std::string kB = "22222222-2222-2222-2222-222222222222";

// Adds nothing to the shared fixture; it only gives these tests their own suite name.
class EdgeNodeTables : public testing::TableTest {};

// Drives the three user plane tables through one list of cases. The values stand by position: case
// name, table, row given, new id, error text, error lines and queries, then the resulting JSON,
// the stored rows and, last, the node name.
TEST_F(EdgeNodeTables, UpfValidateCases) {
  const auto* fpm = &UpfFpmTableInstance();
  const auto* sess = &UpfSessTableInstance();
  const auto* n4 = &UpfN4FeTableInstance();
  // The id expected in the output wherever a case passes kNid: it replaces the id in the row, as
  // in the case that sends kA and gets this one back, and fills it in where the row has none.
  const std::string nid = kNid.String();
  // Varies only the two fields the session table checks. The percentage goes in as a bare number,
  // since a quoted one would not fit the integer field.
  auto sessRow = [](std::string ip, int pct) {
    return R"({"node_name":"edge1","upf_pfcp_ip_addr":")" + ip + R"(","pct_val":)" + std::to_string(pct) + "}";
  };
  auto n4Row = [](std::string ip) { return R"({"node_name":"edge1","upf_pfcp_ip_addr":")" + ip + R"("})"; };
  const std::vector<TableCase> cases = {
      {"fpm nta without dpi",
       fpm,
       R"({"node_name":"edge1","upf_nta_enabled":true,"upf_dpi_enabled":false})",
       {},
       "DPI should be enabled for NTA",
       {"UpfFpmTable:DPI should be enabled for NTA"},
       {}},
      {"fpm both false leaves both keys out",
       fpm,
       R"({"id":")" + kA +
           R"(","node_name":"edge1","log_level":"info","talcore_name":"","upf_dpi_enabled":false,)"
           R"("upf_nta_enabled":false,"upf_gtpu_dscp":""})",
       {},
       "",
       {},
       {},
       R"({"id":")" + kA + R"(","log_level":"info","node_name":"edge1"})",
       {},
       {},
       "edge1"},
      {"fpm nta with dpi, nid",
       fpm,
       R"({"id":")" + kA +
           R"(","node_name":"edge2","talcore_name":"core","upf_dpi_enabled":true,"upf_nta_enabled":true,)"
           R"("upf_gtpu_dscp":"46"})",
       kNid,
       "",
       {},
       {},
       R"({"id":")" + nid +
           R"(","log_level":"","node_name":"edge2","talcore_name":"core","upf_dpi_enabled":true,)"
           R"("upf_nta_enabled":true,"upf_gtpu_dscp":"46"})",
       {},
       {},
       "edge2"},
      {"fpm dpi alone", fpm, R"({"node_name":"e","upf_dpi_enabled":true})", {}, "", {}, {}, {}, {}, {}, "e"},
      {"fpm unreadable",
       fpm,
       R"({"node_name":"e","upf_nta_enabled":"yes"})",
       {},
       "Bad JSON Request",
       {"UpfFpmTable:Unmarshal failed:json: cannot unmarshal string into field upf_nta_enabled of type bool"},
       {}},

      {"sess pct below the minimum",
       sess,
       sessRow("10.1.1.1", 4999),
       {},
       "Minimum PCT VALUE allowed is 5000",
       {"UpfSessTable:Minimum PCT VALUE allowed is 5000"},
       {}},
      {"sess pct at the minimum",
       sess,
       sessRow("10.1.1.1", 5000),
       kNid,
       "",
       {},
       {},
       R"({"id":")" + nid +
           R"(","node_name":"edge1","log_level":"","upf_pfcp_ip_addr":"10.1.1.1","talcore_name":"",)"
           R"("pct_val":5000})",
       {},
       {},
       "edge1"},
      {"sess ipv6 address",
       sess,
       sessRow("2001:db8::1", 5000),
       {},
       "Upf SESS PFCP IP is not valid IPV4 address",
       {"UpfSessTable:Upf SESS PFCP IP is not valid IPV4 address"},
       {}},
      {"sess ipv4-mapped address", sess, sessRow("::ffff:10.1.1.1", 5000), {}, "", {}, {}, {}, {}, {}, "edge1"},
      {"sess address before the pct",
       sess,
       sessRow("10.1.1", 1),
       {},
       "Upf SESS PFCP IP is not valid IP",
       {"IsValidIP. ParseIP failed", "UpfSessTable:Upf SESS PFCP IP is not valid IP"},
       {}},

      {"n4 ipv6 address",
       n4,
       n4Row("2001:db8::1"),
       {},
       "Upf N4fe PFCP IP is not valid IPV4 address",
       {"UpfN4FeTable:Upf N4fe PFCP IP is not valid IPV4 address"},
       {}},
      {"n4 empty address",
       n4,
       n4Row(""),
       {},
       "Upf N4fe PFCP IP is not valid IP",
       {"IsValidIP. ParseIP failed", "UpfN4FeTable:Upf N4fe PFCP IP is not valid IP"},
       {}},
      {"n4 ipv4-mapped address", n4, n4Row("::ffff:10.1.1.1"), {}, "", {}, {}, {}, {}, {}, "edge1"},
      {"n4 full row, no other field tested",
       n4,
       R"({"node_name":"edge1","log_level":"debug","talcore_name":"core","upf_pfcp_ip_addr":"10.0.0.2",)"
       R"("upf_pfcp_port":-1,"upf_n1_retry_cnt":3,"upf_init_hb_enabled":true,"upf_hb_timer_val":0,)"
       R"("upf_t1_timer_val":9,"upf_wl_enabled":true})",
       kNid,
       "",
       {},
       {},
       R"({"id":")" + nid +
           R"(","node_name":"edge1","log_level":"debug","talcore_name":"core","upf_pfcp_ip_addr":"10.0.0.2",)"
           R"("upf_pfcp_port":-1,"upf_n1_retry_cnt":3,"upf_init_hb_enabled":true,"upf_hb_timer_val":0,)"
           R"("upf_t1_timer_val":9,"upf_wl_enabled":true})",
       {},
       {},
       "edge1"},
  };
  for (const auto& c : cases) Run(c);
}

// Compares the complete log at trace level, so an added, missing or reordered line fails the test.
TEST_F(EdgeNodeTables, FpmEntryAndLeavingLines) {
  const auto& fpm = UpfFpmTableInstance();
  // Discards whatever was logged before. Each later call must see only the lines written since the
  // previous one.
  Lines();
  // Neither the row nor the caller gives an id, and the row is still accepted. An error converts
  // to true, so false here means success.
  ASSERT_FALSE(fpm.ValidateAndUpdateUUID(R"({"node_name":"e"})", std::nullopt).err);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"trace: Entering UpfFpmTable:ValidateAndUpdateUUI",
                                               "trace: Leaving UpfFpmTable:ValidateAndUpdateUUID"}));
  // The DPI flag is absent and so counts as false, which breaks the NTA rule. The leaving line is
  // still expected, because a failed check comes after a successful read.
  ASSERT_TRUE(fpm.ValidateAndUpdateUUID(R"({"upf_nta_enabled":true})", std::nullopt).err);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"trace: Entering UpfFpmTable:ValidateAndUpdateUUI",
                                               "error: UpfFpmTable:DPI should be enabled for NTA",
                                               "trace: Leaving UpfFpmTable:ValidateAndUpdateUUID"}));
  // A row that cannot be read was never read: no leaving line.
  ASSERT_TRUE(fpm.ValidateAndUpdateUUID("{", std::nullopt).err);
  auto lines = Lines();
  // An assertion rather than an expectation, since the next lines index both elements.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "trace: Entering UpfFpmTable:ValidateAndUpdateUUI");
  // Only the start is compared; the rest is the JSON reader's own wording for the cut-off text.
  EXPECT_TRUE(lines[1].starts_with("error: UpfFpmTable:Unmarshal failed:")) << lines[1];
}

// Covers three tables with written-out cases, then generates one set of cases for the two tables
// that allow a single row per node, so both are held to the same behaviour.
TEST_F(EdgeNodeTables, N3iwfValidateCases) {
  const auto* sess = &N3iwfSessTableInstance();
  const auto* ctxt = &N3iwfN2CtxtTableInstance();
  const auto* fe = &N3iwfN2FeTableInstance();
  const auto* eap = &N3iwfEap5gTableInstance();
  const auto* nwu = &N3iwfNwuTableInstance();
  const std::string nid = kNid.String();
  // All four keys stand in the record's order, so the same text can serve as the input and as the
  // expected output.
  const std::string edge1A = R"({"id":")" + kA + R"(","node_name":"edge1","talcore_name":"core","log_level":"info"})";
  // The rival row: same node name as edge1A under another id, which is what makes the name taken.
  const std::string edge1B = R"({"id":")" + kB + R"(","node_name":"edge1"})";
  // Stored as the rival with an empty name, while emptyA is the row being validated.
  const std::string emptyB = R"({"id":")" + kB + R"(","node_name":""})";
  const std::string emptyA = R"({"id":")" + kA + R"(","node_name":""})";
  // The session case gives its keys in another order than it expects back, so the output must come
  // from the record. The context and front end cases show that values such as "not an address", -7
  // or an empty node name pass, and that absent text fields are written as "".
  std::vector<TableCase> cases = {
      {"sess pct below the minimum",
       sess,
       R"({"node_name":"edge1","pct_val":4999})",
       {},
       "Minimum PCT VALUE allowed is 5000",
       {"N3iwfSessTable:Minimum PCT VALUE allowed is 5000"},
       {}},
      {"sess pct at the minimum, record order",
       sess,
       R"({"node_name":"edge1","pct_val":5000,"talcore_name":"core","log_level":"info"})",
       kNid,
       "",
       {},
       {},
       R"({"id":")" + nid + R"(","log_level":"info","pct_val":5000,"talcore_name":"core","node_name":"edge1"})",
       {},
       {},
       "edge1"},
      {"n2 context, no field tested",
       ctxt,
       R"({"node_name":"edge1","amf_ip_port":"not an address","sec_amf_ip_port":"","n3iwf_id":-7})",
       kNid,
       "",
       {},
       {},
       R"({"id":")" + nid +
           R"(","log_level":"","talcore_name":"","node_name":"edge1","amf_ip_port":"not an address",)"
           R"("sec_amf_ip_port":"","n3iwf_id":-7})",
       {},
       {},
       "edge1"},
      {"n2 front end, no field tested",
       fe,
       R"({"id":")" + kA + R"(","node_name":"","n3iwf_sctp_port":38412})",
       {},
       "",
       {},
       {},
       R"({"id":")" + kA + R"(","log_level":"","talcore_name":"","node_name":"","n3iwf_sctp_port":38412})"},
      {"n2 front end unreadable",
       fe,
       R"({"n3iwf_sctp_port":"x"})",
       {},
       "Bad JSON Request",
       {"N3iwfN2FeTable:Unmarshal failed:json: cannot unmarshal string into field n3iwf_sctp_port of type int64"},
       {}},
  };
  // `type` is the table's name in queries and stored rows; `cls` is the class name that starts its
  // error lines.
  struct Unique {
    const CfgBaseTable* table;
    std::string type, cls;
  };
  for (const auto& u :
       std::vector<Unique>{{eap, "n3iwf_eap5g", "N3iwfEap5gTable"}, {nwu, "n3iwf_nwu", "N3iwfNwuTable"}}) {
    // Together these fix the order of work: read, query, empty-name check, new id. An empty name
    // that another row holds reports "already exists", and only without such a row does the
    // empty-name error appear, so the query comes first. The query carries the row's own id even
    // when kNid is passed, so a stored copy of the same row is no conflict: edge1A against edge1A
    // passes, edge1A against edge1B fails. An unreadable row never reaches the query.
    const std::vector<TableCase> more = {
        {u.cls + " node taken",
         u.table,
         edge1A,
         kNid,
         "NodeName[edge1] already exists",
         {"Validation Failed: NodeName[edge1] already exists"},
         {Q(u.type, kIdA, "node_name", "edge1")},  // the id as read, not nid
         {},
         {},
         {{u.type, edge1B}}},
        {u.cls + " own row again",
         u.table,
         edge1A,
         {},
         "",
         {},
         {Q(u.type, kIdA, "node_name", "edge1")},
         edge1A,
         {},
         {{u.type, edge1A}},
         "edge1"},
        {u.cls + " nid applied after the query",
         u.table,
         edge1A,
         kNid,
         "",
         {},
         {Q(u.type, kIdA, "node_name", "edge1")},
         R"({"id":")" + nid + R"(","node_name":"edge1","talcore_name":"core","log_level":"info"})",
         {},
         {{u.type, R"({"id":")" + kB + R"(","node_name":"edge2"})"}},
         "edge1"},
        {u.cls + " empty name taken by another",
         u.table,
         emptyA,
         {},
         "NodeName[] already exists",
         {"Validation Failed: NodeName[] already exists"},
         {Q(u.type, kIdA, "node_name", "")},
         {},
         {},
         {{u.type, emptyB}}},
        {u.cls + " empty name",
         u.table,
         emptyA,
         {},
         "TalEdgeName should not be empty",
         {u.cls + ":TalEdgeName should not be empty"},
         {Q(u.type, kIdA, "node_name", "")},
         {},
         {},
         {{u.type, edge1B}}},
        {u.cls + " unreadable, no query",
         u.table,
         R"({"node_name":5})",
         {},
         "Bad JSON Request",
         {u.cls + ":Unmarshal failed:json: cannot unmarshal number into field node_name of type string"},
         {}},
    };
    // The class name in each case name tells which of the two tables failed.
    cases.insert(cases.end(), more.begin(), more.end());
  }
  for (const auto& c : cases) Run(c);
}

// Uses a table that has to query, with a row that is otherwise acceptable, so the missing server
// is the only reason for the error.
TEST_F(EdgeNodeTables, NoServerIsAnErrorNotACrash) {
  // A precondition: a server left set by an earlier test in the same process would stop the test
  // here instead of giving a misleading result.
  ASSERT_EQ(CfgServer, nullptr);
  auto v = N3iwfNwuTableInstance().ValidateAndUpdateUUID(R"({"node_name":"edge1"})", std::nullopt);
  ASSERT_TRUE(v.err);
  EXPECT_EQ(v.err.Text(), "Configuration server is not set");
  // The row was readable and names edge1, yet a failure must hand back no node name.
  EXPECT_EQ(v.node_name, "");
}

// Six tables ignore a read error and return whatever node name was read; the two one-row-per-node
// tables return the reader's error and no name. Each table gets the same three rows, which makes
// 24 cases.
TEST_F(EdgeNodeTables, Deletes) {
  struct Case {
    const CfgBaseTable* table;
    std::string cls;
    std::string row;
    std::string want_node;
    bool reader_error;  // the reader's error, not "Bad JSON Request"
  };
  const std::string bad = R"({"node_name":"edge1","log_level":3})";  // read up to the bad value
  std::vector<Case> cases;
  for (const auto& [t, cls] :
       std::vector<std::pair<const CfgBaseTable*, std::string>>{{&UpfFpmTableInstance(), "UpfFpmTable"},
                                                                {&UpfSessTableInstance(), "UpfSessTable"},
                                                                {&UpfN4FeTableInstance(), "UpfN4FeTable"},
                                                                {&N3iwfSessTableInstance(), "N3iwfSessTable"},
                                                                {&N3iwfN2CtxtTableInstance(), "N3iwfN2CtxtTable"},
                                                                {&N3iwfN2FeTableInstance(), "N3iwfN2FeTable"}}) {
    // A full row, one that ends before any field, and one that fails after the node name: the name
    // expected is "edge1", "" and "edge1".
    cases.push_back({t, cls, R"({"node_name":"edge1"})", "edge1", false});
    cases.push_back({t, cls, "{", "", false});
    cases.push_back({t, cls, bad, "edge1", false});
  }
  for (const auto& [t, cls] : std::vector<std::pair<const CfgBaseTable*, std::string>>{
           {&N3iwfEap5gTableInstance(), "N3iwfEap5gTable"}, {&N3iwfNwuTableInstance(), "N3iwfNwuTable"}}) {
    // The same rows, but here a failed read discards the name already read, so the last case
    // expects "" where the tables above give "edge1".
    cases.push_back({t, cls, R"({"node_name":"edge1"})", "edge1", false});
    cases.push_back({t, cls, "{", "", true});
    cases.push_back({t, cls, bad, "", true});
  }
  // Installed only to record queries: a delete check that asked the server would show up in the
  // final expectation.
  MemCfgServer server;
  // Declared after the server and therefore destroyed before it.
  ScopedCfgServer scoped(&server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls + " " + c.row);
    // Drops the previous case's lines so that the indexes below count from this call.
    Lines();
    DeleteCheck d = c.table->CheckDependecyForDelete(c.row);
    EXPECT_EQ(d.node_name, c.want_node);
    auto lines = Lines();
    // A lower bound, because a failed read may log further lines after the two fixed ones.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "trace: Entering " + c.cls + ":CheckDependecyForDelete");
    // Logged at error level even when the delete is allowed, so this line alone does not mean
    // failure.
    EXPECT_EQ(lines[1], "error: This is not parent table. Nothing to check");
    if (!c.reader_error) {
      EXPECT_FALSE(d.err) << d.err.Text();
      // The remaining checks apply only to tables that pass the reader's error on.
      continue;
    }
    ASSERT_TRUE(d.err);
    // Reading the same row directly yields the expected error text without spelling out the
    // reader's wording. One record type serves both tables, because the rows fail on the syntax or
    // on log_level.
    N3iwfNwu probe;
    auto st = ReadRow(c.row, probe);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(d.err.Text(), st.error().Text());
    // Tells this path from validation, where an unreadable row is reported with the generic text.
    EXPECT_NE(d.err.Text(), "Bad JSON Request");
  }
  EXPECT_TRUE(server.Queries().empty());
}

}  // namespace
}  // namespace cfgtables
