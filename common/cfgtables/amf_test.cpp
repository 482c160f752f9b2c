// The access and mobility function's tables: every check with its text and
// error line, the computed PLMN fields, the queries each table makes in their
// order, and the delete checks against the in-memory configuration server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cfgtables/amf.h"
#include "common/cfgtables/tablecase_test.h"
#include "common/cfgtables/validators.h"

namespace cfgtables {
namespace {

using testing::DeleteCase;
using testing::kIdA;
using testing::kIdB;
using testing::kNid;
using testing::Q;
using testing::TableCase;

// The space before "amf_nw_uuid" matters: it shows whether the input came back untouched or was
// written out again. The row also lacks id and amf_ip_port, which the normalised output has to
// add.
const std::string kGlobal =
    R"({"amf_name":"amf1","amf_reg_id":2,"amf_set_id":3, "amf_nw_uuid":"8f0e2c8e-1b4a-4c55-9a44-0d7e41f1a001",)"
    R"("enc_algos":["NEA0","NEA2"],"int_algos":["NIA1"],"retrns_count":4,"retrns_timer":5,"log_level":"info"})";

// Both lists are pasted in as raw JSON, so a case can pass "[]" or "null" as well as names. The
// network UUID is put in quotes and defaults to a good one, because it is checked first and a bad
// one would hide the list errors.
std::string Global(std::string enc, std::string integ, std::string nw = "8f0e2c8e-1b4a-4c55-9a44-0d7e41f1a001") {
  return R"({"amf_nw_uuid":")" + nw + R"(","enc_algos":)" + enc + R"(,"int_algos":)" + integ + "}";
}

// tac is raw JSON, while mcc and mnc are quoted here. extra goes in just before the closing brace,
// so it must start with its own comma, as in ,"plmn_id":"99999". The fixed id is the one the cases
// expect as kIdA in the queries.
std::string Plmn(std::string mcc, std::string mnc, std::string tac, bool def = false, std::string extra = "") {
  return R"({"id":"11111111-1111-1111-1111-111111111111","mcc":")" + mcc + R"(","mnc":")" + mnc + R"(","tac":)" + tac +
         R"(,"default_plmn":)" + (def ? "true" : "false") + extra + "}";
}

// These two rows hold only id and plmn_id, the two fields the delete check reads. kPlmnA has the
// same id as the rows built by Plmn, so it can also stand for the stored copy of a row being saved
// again.
const std::string kPlmnA = R"({"id":"11111111-1111-1111-1111-111111111111","plmn_id":"00101"})";
const std::string kPlmnB = R"({"id":"22222222-2222-2222-2222-222222222222","plmn_id":"00102"})";

// Adds nothing to its base; it exists to group the tests below under one name.
class AmfTables : public testing::TableTest {};

// Each case gives a name, table, input and nid, then the expected error text, log lines and
// queries. After these come the whole expected output, fragments the output must contain, and the
// rows stored beforehand; trailing fields are left out when a case doesn't need them.
TEST_F(AmfTables, ValidateCases) {
  // The global cases follow the order of the checks: network UUID, EncAlgos, then IntAlgos. The
  // unreadable one sends 256 for amf_reg_id, one more than a uint8_t can hold, so parsing fails
  // before any check runs. None of them expects a query.
  const auto* g = &AmfGlobalTableInstance();
  // Two PLMN cases send "99999" and "sent" for the computed fields and expect both replaced. The
  // last two differ only in the id of the stored row with plmn_id "00101": under another id it is
  // a repeat, under the row's own id it is not. The nid case sends one id but expects the query to
  // leave out kNid, which proves the ID is replaced before the search.
  const auto* p = &AmfPlmnTableInstance();
  // A single case is enough for slices, as that table adds no checks of its own; it pins the
  // written row and the absence of queries.
  const auto* s = &AmfPlmnSliceTableInstance();
  // The PlmnID "0010" is one digit short in two cases. With a free address the query is made and
  // then the PlmnID is refused; with a taken address the address error wins. A malformed address
  // is refused earlier, so no query is expected there.
  const auto* a = &AmfAnInfoTableInstance();
  // The good row has a usage of -1, which shows that the signed field passes through unchanged.
  const auto* t = &AmfTnlaTableInstance();
  // The expected output is built from this text, so it follows kNid if that constant changes.
  const std::string nidText = kNid.String();
  // An empty error text means the row must be accepted. On refusals from the table's own checks
  // the log line carries the class name in front, while the returned text does not. Some
  // validators log a line of their own first, so those cases expect two lines: the MCC "01" has
  // the wrong length and gives two, but "0a1" gives one.
  const std::vector<TableCase> cases = {
      // Global row.
      {"global without nid is the input itself", g, kGlobal, {}, "", {}, {}, kGlobal},
      {"global with nid is normalised",
       g,
       kGlobal,
       kNid,
       "",
       {},
       {},
       R"({"id":")" + nidText +
           R"(","amf_name":"amf1","amf_reg_id":2,"amf_set_id":3,"amf_ip_port":"",)"
           R"("amf_nw_uuid":"8f0e2c8e-1b4a-4c55-9a44-0d7e41f1a001","enc_algos":["NEA0","NEA2"],)"
           R"("int_algos":["NIA1"],"retrns_count":4,"retrns_timer":5,"log_level":"info"})"},
      {"global bad nw uuid",
       g,
       Global(R"(["NEA0"])", R"(["NIA0"])", "x"),
       {},
       "Amf NW UUID is not Valid",
       {"IsValidUUID. uuid.Parser err:invalid UUID length: 1", "AmfGlobalTable:Amf NW UUID is not Valid"},
       {}},
      {"global EncAlgos empty",
       g,
       Global("[]", R"(["NIA0"])"),
       {},
       "EncAlgos is mandatory",
       {"AmfGlobalTable:EncAlgos is mandatory"},
       {}},
      {"global EncAlgos absent",
       g,
       Global("null", R"(["NIA0"])"),
       {},
       "EncAlgos is mandatory",
       {"AmfGlobalTable:EncAlgos is mandatory"},
       {}},
      {"global EncAlgos case counts",
       g,
       Global(R"(["NEA0","nea1"])", R"(["NIA0"])"),
       {},
       "EncAlgos (nea1) is not valid. Valid values NEA0, NEA1, NEA2, NEA3",
       {"AmfGlobalTable:EncAlgos (nea1) is not valid. Valid values NEA0, NEA1, NEA2, NEA3"},
       {}},
      {"global EncAlgos first bad named",
       g,
       Global(R"(["NEA4","NEA5"])", R"(["NIA0"])"),
       {},
       "EncAlgos (NEA4) is not valid. Valid values NEA0, NEA1, NEA2, NEA3",
       {"AmfGlobalTable:EncAlgos (NEA4) is not valid. Valid values NEA0, NEA1, NEA2, NEA3"},
       {}},
      {"global IntAlgos empty",
       g,
       Global(R"(["NEA0"])", "[]"),
       {},
       "IntAlgos is mandatory",
       {"AmfGlobalTable:IntAlgos is mandatory"},
       {}},
      {"global IntAlgos bad",
       g,
       Global(R"(["NEA3"])", R"(["NIA3","NEA0"])"),
       {},
       "IntAlgos (NEA0) is not valid. Valid values NIA0, NIA1, NIA2, NIA3",
       {"AmfGlobalTable:IntAlgos (NEA0) is not valid. Valid values NIA0, NIA1, NIA2, NIA3"},
       {}},
      {"global unreadable",
       g,
       R"({"amf_reg_id":256})",
       {},
       "Bad JSON Request",
       {"AmfGlobalTable:Unmarshal failed:json: cannot unmarshal number 256 into field amf_reg_id of type "
        "uint8"},
       {}},

      // PLMN row.
      {"plmn default pads",
       p,
       Plmn("001", "01", R"(["1"])", true, R"(,"plmn_id":"99999","ser_nw_name":"sent")"),
       {},
       "",
       {},
       {Q("amf_plmn", kIdA, "plmn_id", "00101")},
       {},
       {R"("plmn_id":"00101")", R"("ser_nw_name":"5G:mnc001.mcc001.3gppnetwork.org")"}},
      {"plmn not default is unpadded",
       p,
       Plmn("001", "01", R"(["1"])", false, R"(,"plmn_id":"99999","ser_nw_name":"sent")"),
       {},
       "",
       {},
       {Q("amf_plmn", kIdA, "plmn_id", "00101")},
       {},
       {R"("plmn_id":"00101")", R"("ser_nw_name":"5g.mcc001.mnc01.3gppnetwork.org")"}},
      {"plmn nid applied before the uniqueness query",
       p,
       Plmn("310", "410", R"(["1","+2"])"),
       kNid,
       "",
       {},
       {Q("amf_plmn", kNid, "plmn_id", "310410")},
       {},
       {R"("id":")" + nidText + R"(")", R"("ser_nw_name":"5g.mcc310.mnc410.3gppnetwork.org")"}},
      {"plmn bad mcc",
       p,
       Plmn("01", "01", R"(["1"])"),
       {},
       "Mcc is not Valid",
       {"IsValidMcc. mcc wrong length:01", "AmfPlmnTable:Mcc is not Valid"},
       {}},
      {"plmn mcc not digits",
       p,
       Plmn("0a1", "01", R"(["1"])"),
       {},
       "Mcc is not Valid",
       {"AmfPlmnTable:Mcc is not Valid"},
       {}},
      {"plmn bad mnc",
       p,
       Plmn("001", "1", R"(["1"])"),
       {},
       "Mnc is not Valid",
       {"IsValidMnc. mnc wrong length:1", "AmfPlmnTable:Mnc is not Valid"},
       {}},
      {"plmn empty tac", p, Plmn("001", "01", "[]"), {}, "Tac is mandatory", {"AmfPlmnTable:Tac is mandatory"}, {}},
      {"plmn bad tac",
       p,
       Plmn("001", "01", R"(["1","x1"])"),
       {},
       "Tac x1 is not valid",
       {R"(IsValidInt. strconv err:parsing "x1": invalid syntax)", "AmfPlmnTable:Tac x1 is not valid"},
       {}},
      {"plmn id taken",
       p,
       Plmn("001", "01", R"(["1"])"),
       {},
       "PlmnID already exists",
       {"AmfPlmnTable:PlmnID already exists"},
       {Q("amf_plmn", kIdA, "plmn_id", "00101")},
       {},
       {},
       {{"amf_plmn", R"({"id":"22222222-2222-2222-2222-222222222222","plmn_id":"00101"})"}}},
      {"plmn own row is not a repeat",
       p,
       Plmn("001", "01", R"(["1"])"),
       {},
       "",
       {},
       {Q("amf_plmn", kIdA, "plmn_id", "00101")},
       {},
       {},
       {{"amf_plmn", kPlmnA}}},

      // Slice row.
      {"slice",
       s,
       R"({"plmn_id":"00101","sst":1,"sd_pres":true,"sd":66051})",
       kNid,
       "",
       {},
       {},
       R"({"id":")" + nidText + R"(","plmn_id":"00101","sst":1,"sd_pres":true,"sd":66051})"},

      // Access-network row.
      {"an good",
       a,
       R"({"id":"11111111-1111-1111-1111-111111111111","an_ip_port":"10.0.0.1:38412","an_plmn_id":"00101"})",
       {},
       "",
       {},
       {Q("amf_aninfo", kIdA, "an_ip_port", "10.0.0.1:38412")},
       R"({"id":"11111111-1111-1111-1111-111111111111","an_ip_port":"10.0.0.1:38412","an_type":"",)"
       R"("an_plmn_id":"00101","an_id":0,"taledge_name":""})"},
      {"an bad address no query",
       a,
       R"({"an_ip_port":"10.0.0.1","an_plmn_id":"00101"})",
       {},
       "IPPort is not Valid",
       {"IsIpv4Port. SplitHostPort err:address 10.0.0.1: missing port in address",
        "AmfAnInfoTable:IPPort is not Valid"},
       {}},
      {"an uniqueness query before the plmn test",
       a,
       R"({"an_ip_port":"10.0.0.1:38412","an_plmn_id":"0010"})",
       kNid,
       "PlmnID is not Valid",
       {"IsValidPlmnID. plmnID wrong length:0010", "AmfAnInfoTable:PlmnID is not Valid"},
       {Q("amf_aninfo", kNid, "an_ip_port", "10.0.0.1:38412")}},
      {"an address taken",
       a,
       R"({"id":"11111111-1111-1111-1111-111111111111","an_ip_port":"10.0.0.1:38412","an_plmn_id":"0010"})",
       {},
       "IPPort already exists",
       {"AmfAnInfoTable:IPPort already exists"},
       {Q("amf_aninfo", kIdA, "an_ip_port", "10.0.0.1:38412")},
       {},
       {},
       {{"amf_aninfo", R"({"id":"22222222-2222-2222-2222-222222222222","an_ip_port":"10.0.0.1:38412"})"}}},

      // TNLA row.
      {"tnla good",
       t,
       R"({"tnla_addr":"10.0.0.9","tnla_usage":-1,"weight_factor":9})",
       kNid,
       "",
       {},
       {Q("amf_tnla", kNid, "tnla_addr", "10.0.0.9")},
       R"({"id":")" + nidText + R"(","tnla_addr":"10.0.0.9","tnla_usage":-1,"weight_factor":9})"},
      {"tnla taken",
       t,
       R"({"tnla_addr":"10.0.0.9"})",
       kNid,
       "TNLAAddr already exists",
       {"AmfTnlaTable:TNLAAddr already exists"},
       {Q("amf_tnla", kNid, "tnla_addr", "10.0.0.9")},
       {},
       {},
       {{"amf_tnla", R"({"id":"22222222-2222-2222-2222-222222222222","tnla_addr":"10.0.0.9"})"}}},
  };
  for (const auto& c : cases) Run(c);
}

// Calls the function directly, without a table or server, since it depends on its arguments alone.
TEST_F(AmfTables, ServingNetworkName) {
  EXPECT_EQ(AmfServingNwName("001", "01", true), "5G:mnc001.mcc001.3gppnetwork.org");
  // Different MCC and MNC values show which comes first; with 001 and 01 the padded parts look the
  // same and a swap would go unseen.
  EXPECT_EQ(AmfServingNwName("310", "410", true), "5G:mnc410.mcc310.3gppnetwork.org");
  // The MNC stays "01" here: only the default form is padded.
  EXPECT_EQ(AmfServingNwName("001", "01", false), "5g.mcc001.mnc01.3gppnetwork.org");
  // The computed default name is one the serving-network check accepts.
  EXPECT_TRUE(IsValidSrvNwName(AmfServingNwName("001", "01", true)));
}

// Each case gives the row to delete, the rows stored beforehand, the expected error text and the
// queries in order. The query list ends at the check that refuses, so a PLMN used by a slice never
// reaches the access-network query, while a free one makes all three.
TEST_F(AmfTables, DeleteChecks) {
  const auto* p = &AmfPlmnTableInstance();
  const auto* s = &AmfPlmnSliceTableInstance();
  // sliceA1 and sliceA2 share PLMN "00101" and sliceB belongs to "00102". sliceB is there to be
  // ignored: it must neither block the deletion of kPlmnA nor count as a sibling of sliceA1.
  const std::string sliceA1 = R"({"id":"33333333-3333-3333-3333-333333333333","plmn_id":"00101"})";
  const std::string sliceA2 = R"({"id":"44444444-4444-4444-4444-444444444444","plmn_id":"00101"})";
  const std::string sliceB = R"({"id":"55555555-5555-5555-5555-555555555555","plmn_id":"00102"})";
  // The id of sliceA1, which the sibling query has to leave out; otherwise the slice would find
  // itself and the last one could be deleted.
  const Uuid kS1 = testing::U("33333333-3333-3333-3333-333333333333");
  // The only-PLMN case is run with and without the row stored, and both are refused because the
  // check asks for other rows. The last three tables don't override the delete check, so even the
  // broken JSON "{" is accepted there, without being parsed and without a query.
  const std::vector<DeleteCase> cases = {
      {"only plmn",
       p,
       kPlmnA,
       {{"amf_plmn", kPlmnA}},
       "Minimum one PLMN should be there",
       {Q("amf_plmn", kIdA, "", "")}},
      {"only plmn, nothing stored", p, kPlmnA, {}, "Minimum one PLMN should be there", {Q("amf_plmn", kIdA, "", "")}},
      {"plmn used by a slice",
       p,
       kPlmnA,
       {{"amf_plmn", kPlmnA}, {"amf_plmn", kPlmnB}, {"amf_plmn_slice", sliceA1}},
       "PlmnID used in Plmn Slice. Cannot be deleted",
       {Q("amf_plmn", kIdA, "", ""), Q("amf_plmn_slice", {}, "plmn_id", "00101")}},
      {"plmn used by an AN row",
       p,
       kPlmnA,
       {{"amf_plmn", kPlmnA},
        {"amf_plmn", kPlmnB},
        {"amf_plmn_slice", sliceB},
        {"amf_aninfo", R"({"id":"66666666-6666-6666-6666-666666666666","an_plmn_id":"00101"})"}},
       "PlmnID used in AN Info. Cannot be deleted",
       {Q("amf_plmn", kIdA, "", ""), Q("amf_plmn_slice", {}, "plmn_id", "00101"),
        Q("amf_aninfo", {}, "an_plmn_id", "00101")}},
      {"plmn free",
       p,
       kPlmnA,
       {{"amf_plmn", kPlmnA}, {"amf_plmn", kPlmnB}, {"amf_plmn_slice", sliceB}},
       "",
       {Q("amf_plmn", kIdA, "", ""), Q("amf_plmn_slice", {}, "plmn_id", "00101"),
        Q("amf_aninfo", {}, "an_plmn_id", "00101")}},
      {"plmn unreadable", p, R"({"plmn_id":1})", {}, "Bad JSON Request", {}},
      {"last slice of its plmn",
       s,
       sliceA1,
       {{"amf_plmn_slice", sliceA1}, {"amf_plmn_slice", sliceB}},
       "Minimum one PLMN Slice should be there",
       {Q("amf_plmn_slice", kS1, "plmn_id", "00101")}},
      {"another slice of the plmn",
       s,
       sliceA1,
       {{"amf_plmn_slice", sliceA1}, {"amf_plmn_slice", sliceA2}},
       "",
       {Q("amf_plmn_slice", kS1, "plmn_id", "00101")}},
      {"slice unreadable", s, "{", {}, "Bad JSON Request", {}},
      {"an row has no dependants", &AmfAnInfoTableInstance(), "{", {}, "", {}},
      {"tnla row has no dependants", &AmfTnlaTableInstance(), "{", {}, "", {}},
      {"global row has no dependants", &AmfGlobalTableInstance(), "{", {}, "", {}},
  };
  for (const auto& c : cases) testing::RunDelete(c);
}

// Pins the log output of the delete checks, which the cases in DeleteChecks don't list.
TEST_F(AmfTables, DeleteLines) {
  MemCfgServer server;
  // Declared after server so that it is destroyed first, while the server it points to still
  // exists.
  ScopedCfgServer scoped(&server);
  // Reading the lines also clears them, so this call drops anything logged earlier and the next
  // one sees only the delete check.
  Lines();
  (void)AmfPlmnTableInstance().CheckDependecyForDelete(kPlmnA);
  // The server is empty, so no other PLMN is found: the entry trace is followed by the refusal.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"trace: Entering AmfPlmnTable:CheckDependecyForDelete",
                                               "error: AmfPlmnTable:Minimum one PLMN should be there"}));
  (void)AmfPlmnSliceTableInstance().CheckDependecyForDelete("{");
  auto lines = Lines();
  // An assertion that ends the test, because the indexing below would read past the end if a line
  // were absent.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "trace: Entering AmfPlmnSliceTable:CheckDependecyForDelete");
  // Only the start is compared; what follows is the parser's own message.
  EXPECT_TRUE(lines[1].starts_with("error: AmfPlmnSliceTable:Unmarshal failed:")) << lines[1];
}

// Covers one validation and one delete check, since each handles the result of Exists in its own
// code.
TEST_F(AmfTables, NoServerIsAnErrorNotACrash) {
  // The test means something only while no server is set, so it stops here if one is still
  // installed.
  ASSERT_EQ(CfgServer, nullptr);
  // The address "a" gets as far as the query because this table doesn't check the format; an
  // earlier refusal would never touch the absent server.
  auto v = AmfTnlaTableInstance().ValidateAndUpdateUUID(R"({"tnla_addr":"a"})", std::nullopt);
  ASSERT_TRUE(v.err);
  // The text of the failed query must arrive unchanged, not as "TNLAAddr already exists".
  EXPECT_EQ(v.err.Text(), "Configuration server is not set");
  // kPlmnA parses, so the search for other PLMNs is what fails. Its error must not be taken for
  // "no other PLMN", which would return the minimum-one text instead.
  auto d = AmfPlmnTableInstance().CheckDependecyForDelete(kPlmnA);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.Text(), "Configuration server is not set");
}

}  // namespace
}  // namespace cfgtables
