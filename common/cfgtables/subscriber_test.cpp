// The authentication, data management and policy functions' global rows and
// the subscriber and tracing rows: every check with its text and error line,
// the subscriber row's rewrites and the user-id queries in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cfgtables/nfglobal.h"
#include "common/cfgtables/subscriber.h"
#include "common/cfgtables/tablecase_test.h"
#include "common/cfgtables/validators.h"

namespace cfgtables {
namespace {

using testing::kIdA;
using testing::kIdB;
using testing::kNid;
using testing::Q;
using testing::TableCase;

// A well-formed UUID, so that cases about other fields get past the UUID check.
const std::string kNw = "8f0e2c8e-1b4a-4c55-9a44-0d7e41f1a001";

// Puts names and timer into the text without quotes, so callers pass raw JSON such as "[]" or
// "-1"; the other values are quoted here. The row carries no id, which lets the case with a nid
// show where the id comes from.
std::string Ausf(std::string names, std::string min, std::string max, std::string timer, std::string nw = kNw) {
  return R"({"ausf_nw_uuid":")" + nw + R"(","supp_srv_nw_names":)" + names + R"(,"min_tls_version":")" + min +
         R"(","max_tls_version":")" + max + R"(","proc_guard_timer":)" + timer + "}";
}

// The extra text goes straight after the auth_type value, so it has to start with a comma. The id
// is the one kIdA stands for, and the queries of cases without a nid are expected under it.
std::string Subs(std::string user, std::string auth, std::string extra = "") {
  return R"({"id":"11111111-1111-1111-1111-111111111111","user_id":")" + user + R"(","auth_type":")" + auth + "\"" +
         extra + "}";
}

// Shares its user id with kSubsA under another id, so together they tell a row meeting itself from
// a row meeting a real duplicate.
const std::string kSubsB = R"({"id":"22222222-2222-2222-2222-222222222222","user_id":"001-01-0000000001"})";
// Serves as a stored row and, in the tracing case of a taken user id, as the input as well.
const std::string kSubsA = R"({"id":"11111111-1111-1111-1111-111111111111","user_id":"001-01-0000000001"})";

class SubscriberTables : public testing::TableTest {};

// None of these cases expects a query: the three global tables are checked on the row's own fields
// alone.
TEST_F(SubscriberTables, NetworkFunctionGlobalRows) {
  const auto* au = &AusfGlobalTableInstance();
  const auto* ud = &UdmGlobalTableInstance();
  const auto* pc = &PcfGlobalTableInstance();
  // Sits on the edges of what is accepted: the timer is 1, as 0 and -1 are refused, the TLS
  // versions are in mixed case, and min is above max, which is not compared.
  const std::string good = Ausf(R"(["5G:mnc001.mcc001.3gppnetwork.org"])", "TLS1_3", "tls1_2", "1");
  // The refused case lists a good name first and then one with the two-digit "mnc01", so it also
  // shows that the check does not stop at the first name.
  const std::string srvText = "Serving network should be of the form -> 5G:mnc<MNC>.mcc<MCC>.3gppnetwork.org";
  // The timer of 0 is deliberate: this table accepts it, while the AUSF table refuses the same
  // value.
  const std::string udm = R"({"udm_name":"u","udm_nw_uuid":")" + kNw + R"(","proc_guard_timer":0})";
  const std::string pcf = R"({"pcf_name":"p","pcf_nw_uuid":")" + kNw + R"(","log_level":"debug"})";
  // Without a nid an accepted row comes back as the very text sent. With a nid it is written anew,
  // so the id appears and absent fields get their defaults, as log_level does with "" in the UDM
  // case. A bad UUID leaves two error lines, first the parser's and then the table's; the length
  // in the first is that of the text sent, 4 for "nope" and 3 for "1-2".
  const std::vector<TableCase> cases = {
      {"ausf good is the input itself; min above max passes", au, good, {}, "", {}, {}, good},
      {"ausf empty name list passes", au, Ausf("[]", "tls1_2", "tls1_2", "7"), {}, "", {}, {}, {}},
      {"ausf with nid is normalised",
       au,
       good,
       kNid,
       "",
       {},
       {},
       {},
       {R"("id":")" + kNid.String() + "\"", R"("proc_guard_timer":1,)", R"("allow_any_srv_nw_name":false)"}},
      {"ausf bad uuid",
       au,
       Ausf("[]", "tls1_2", "tls1_2", "1", "nope"),
       {},
       "Ausf NW UUID is not Valid",
       {"IsValidUUID. uuid.Parser err:invalid UUID length: 4", "AusfGlobalTable:Ausf NW UUID is not Valid"},
       {}},
      {"ausf bad serving name",
       au,
       Ausf(R"(["5G:mnc001.mcc001.3gppnetwork.org","5G:mnc01.mcc001.3gppnetwork.org"])", "tls1_2", "tls1_2", "1"),
       {},
       srvText,
       {"AusfGlobalTable:" + srvText},
       {}},
      {"ausf bad min tls",
       au,
       Ausf("[]", "tls1_1", "tls1_2", "1"),
       {},
       "TLS Version is not Valid",
       {"AusfGlobalTable:TLS Version is not Valid"},
       {}},
      {"ausf bad max tls",
       au,
       Ausf("[]", "tls1_2", "", "1"),
       {},
       "TLS Version is not Valid",
       {"AusfGlobalTable:TLS Version is not Valid"},
       {}},
      {"ausf timer 0",
       au,
       Ausf("[]", "tls1_2", "tls1_3", "0"),
       {},
       "ProcGuardTimer value should be greater than 0",
       {"AusfGlobalTable:ProcGuardTimer value should be greater than 0"},
       {}},
      {"ausf timer -1",
       au,
       Ausf("[]", "tls1_2", "tls1_3", "-1"),
       {},
       "ProcGuardTimer value should be greater than 0",
       {"AusfGlobalTable:ProcGuardTimer value should be greater than 0"},
       {}},
      {"udm good is the input itself", ud, udm, {}, "", {}, {}, udm},
      {"udm with nid",
       ud,
       udm,
       kNid,
       "",
       {},
       {},
       R"({"id":")" + kNid.String() + R"(","udm_name":"u","udm_nw_uuid":")" + kNw +
           R"(","proc_guard_timer":0,"log_level":""})"},
      {"udm bad uuid",
       ud,
       R"({"udm_nw_uuid":""})",
       {},
       "UDM NW UUID is not Valid",
       {"IsValidUUID. uuid.Parser err:invalid UUID length: 0", "UdmGlobalTable:UDM NW UUID is not Valid"},
       {}},
      {"pcf good is the input itself", pc, pcf, {}, "", {}, {}, pcf},
      {"pcf bad uuid",
       pc,
       R"({"pcf_nw_uuid":"1-2"})",
       {},
       "PCF NW UUID is not Valid",
       {"IsValidUUID. uuid.Parser err:invalid UUID length: 3", "PcfGlobalTable:PCF NW UUID is not Valid"},
       {}},
      {"unreadable",
       pc,
       R"({"proc_guard_timer":"1"})",
       {},
       "Bad JSON Request",
       {"PcfGlobalTable:Unmarshal failed:json: cannot unmarshal string into field proc_guard_timer of type int64"},
       {}},
  };
  // In the last case the caller gets only "Bad JSON Request"; which field failed, and why, is told
  // in the error line alone.
  for (const auto& c : cases) Run(c);
}

TEST_F(SubscriberTables, SubscriberAndTracingRows) {
  const auto* sm = &SubsMgmtTableInstance();
  const auto* tr = &TracingConfigTableInstance();
  const std::string idA = kIdA.String();
  // Built from the validator's own pattern text, so a changed pattern does not break the message
  // here; what the pattern accepts is tested only through the user ids in the cases.
  const std::string regexErr = std::string("UserID should match the regular expression ") + kUserIDRegexText;
  // The first case follows every rewrite: 5QI 9 becomes 5, the sites "a", "", "b", "a" become "a",
  // "b", and the repeated firewall rule is kept once. Its uplink rate 18446744073709551615 is the
  // largest 64-bit value and must come back digit for digit; one more is refused as unreadable.
  // The expected queries also fix the order of the checks: a bad user id is refused with no query,
  // a bad auth type or firewall rule only after it.
  const std::vector<TableCase> cases = {
      {"subscriber rewritten",
       sm,
       Subs("001-01-0000000001", "eap_tls",
            R"(,"sess_5qi":9,"sess_mbr_ul":18446744073709551615,"blocked_sites":["a","","b","a"],)"
            R"("firewall_rules":["10.0.0.0/8/443/6","10.0.0.0/8/443/6","///17"])"),
       {},
       "",
       {},
       {Q("subs_mgmt", kIdA, "user_id", "001-01-0000000001")},
       R"({"id":")" + idA +
           R"(","user_id":"001-01-0000000001","auth_type":"eap_tls","sess_5qi":5,)"
           R"("sess_mbr_ul":18446744073709551615,"sess_mbr_dl":0,"traffic_allowed":false,)"
           R"("blocked_sites":["a","b"],"firewall_rules":["10.0.0.0/8/443/6","///17"]})"},
      {"subscriber lists absent are written as []",
       sm,
       Subs("a1@b.c", "5G_AKA"),
       kNid,
       "",
       {},
       {Q("subs_mgmt", kNid, "user_id", "a1@b.c")},
       {},
       {R"("id":")" + kNid.String() + "\"", R"("blocked_sites":[],"firewall_rules":[])"}},
      {"subscriber lists null are written as []",
       sm,
       Subs("a1@b.c", "5G_AKA", R"(,"blocked_sites":null,"firewall_rules":null)"),
       {},
       "",
       {},
       {Q("subs_mgmt", kIdA, "user_id", "a1@b.c")},
       {},
       {R"("blocked_sites":[],"firewall_rules":[])"}},
      {"subscriber bad user id",
       sm,
       Subs("x001-01-0000000001", "eap_tls"),
       {},
       regexErr,
       {"SubsMgmtTable:" + regexErr},
       {}},
      {"subscriber bad auth type after the query",
       sm,
       Subs("001-01-0000000001", "eap"),
       {},
       "AuthType should be either EAP_TLS or 5G_AKA",
       {"SubsMgmtTable:AuthType should be either EAP_TLS or 5G_AKA"},
       {Q("subs_mgmt", kIdA, "user_id", "001-01-0000000001")}},
      {"subscriber empty firewall rule",
       sm,
       Subs("001-01-0000000001", "eap_tls", R"(,"firewall_rules":[""])"),
       {},
       "Firewall rule  is not in format IP/PORT/PROTO",
       {"SubsMgmtTable:Firewall rule  is not in format IP/PORT/PROTO"},
       {Q("subs_mgmt", kIdA, "user_id", "001-01-0000000001")}},
      {"subscriber first bad firewall rule named",
       sm,
       Subs("001-01-0000000001", "eap_tls", R"(,"firewall_rules":["///17","10.0.0.0/33//6","x"])"),
       {},
       "Firewall rule 10.0.0.0/33//6 is not in format IP/PORT/PROTO",
       {"SubsMgmtTable:Firewall rule 10.0.0.0/33//6 is not in format IP/PORT/PROTO"},
       {Q("subs_mgmt", kIdA, "user_id", "001-01-0000000001")}},
      {"subscriber user id taken",
       sm,
       Subs("001-01-0000000001", "eap_tls"),
       {},
       "User Id already exists",
       {"SubsMgmtTable:User Id already exists"},
       {Q("subs_mgmt", kIdA, "user_id", "001-01-0000000001")},
       {},
       {},
       {{"subs_mgmt", kSubsB}}},
      {"subscriber update without its id is named by nid",
       sm,
       R"({"user_id":"001-01-0000000001","auth_type":"5g_aka"})",
       kIdA,
       "",
       {},
       {Q("subs_mgmt", kIdA, "user_id", "001-01-0000000001")},
       {},
       {R"("id":")" + idA + "\""},
       {{"subs_mgmt", kSubsA}}},
      {"subscriber update with nid still meets another row",
       sm,
       R"({"user_id":"001-01-0000000001","auth_type":"5g_aka"})",
       kIdA,
       "User Id already exists",
       {"SubsMgmtTable:User Id already exists"},
       {Q("subs_mgmt", kIdA, "user_id", "001-01-0000000001")},
       {},
       {},
       {{"subs_mgmt", kSubsA}, {"subs_mgmt", kSubsB}}},
      {"subscriber rate below zero is unreadable",
       sm,
       Subs("001-01-0000000001", "eap_tls", R"(,"sess_mbr_dl":-1)"),
       {},
       "Bad JSON Request",
       {"SubsMgmtTable:Unmarshal failed:json: cannot unmarshal number -1 into field sess_mbr_dl of type uint64"},
       {}},
      {"subscriber rate above 64 bits is unreadable",
       sm,
       Subs("001-01-0000000001", "eap_tls", R"(,"sess_mbr_ul":18446744073709551616)"),
       {},
       "Bad JSON Request",
       {"SubsMgmtTable:Unmarshal failed:json: cannot unmarshal number 1.8446744073709552e+19 into field sess_mbr_ul of "
        "type uint64"},
       {}},
      {"tracing good",
       tr,
       R"({"user_id":"001-01-0000000001","tracing_enabled":true})",
       kNid,
       "",
       {},
       {Q("tracing_config", kNid, "user_id", "001-01-0000000001")},
       R"({"id":")" + kNid.String() + R"(","user_id":"001-01-0000000001","tracing_enabled":true})"},
      {"tracing user id taken",
       tr,
       kSubsA,
       {},
       "User Id already exists",
       {"TracingConfigTable:User Id already exists"},
       {Q("tracing_config", kIdA, "user_id", "001-01-0000000001")},
       {},
       {},
       {{"tracing_config", kSubsB}}},
      {"tracing update without its id is named by nid",
       tr,
       R"({"user_id":"001-01-0000000001"})",
       kIdA,
       "",
       {},
       {Q("tracing_config", kIdA, "user_id", "001-01-0000000001")},
       {},
       {},
       {{"tracing_config", kSubsA}}},
      {"tracing update with nid still meets another row",
       tr,
       R"({"user_id":"001-01-0000000001"})",
       kIdA,
       "User Id already exists",
       {"TracingConfigTable:User Id already exists"},
       {Q("tracing_config", kIdA, "user_id", "001-01-0000000001")},
       {},
       {},
       {{"tracing_config", kSubsA}, {"tracing_config", kSubsB}}},
  };
  // The update cases send no id and pass kIdA as nid. With kSubsA alone stored, the query under
  // kIdA leaves that row out and the update passes; once kSubsB is stored too, the same user id is
  // found under another id and the update is refused.
  for (const auto& c : cases) Run(c);
}

TEST_F(SubscriberTables, NoDependants) {
  // Goes through the common base class, as the five tables have different row types.
  for (const CfgBaseTable* t : std::vector<const CfgBaseTable*>{&AusfGlobalTableInstance(), &UdmGlobalTableInstance(),
                                                                &PcfGlobalTableInstance(), &SubsMgmtTableInstance(),
                                                                &TracingConfigTableInstance()}) {
    // The text is not valid JSON, so the check can succeed only if it does not depend on reading
    // the row.
    DeleteCheck d = t->CheckDependecyForDelete("{");
    EXPECT_FALSE(d.err);
    // An empty name means that no node is reported as standing in the way of the delete.
    EXPECT_EQ(d.node_name, "");
  }
}

}  // namespace
}  // namespace cfgtables
