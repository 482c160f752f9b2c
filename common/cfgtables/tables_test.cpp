// The description every table class gives of itself, against a list kept
// here: type and name, REST path, scope, single and parent flags, secondary
// indexes and the Schema columns (name and type, in order; white space
// between columns carries no meaning).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/cfgtables/cfgdata.h"

namespace cfgtables {
namespace {

// One expected description. The list below fills it by position, so the two neighbouring flags
// must stay in the order single, parent: swapping them still compiles and shows up only as a
// failed comparison.
struct Want {
  CfgDataType type;
  // The text S() has to give for type, and also the key looked up in CfgTables(). It does not
  // always follow the enumerator, as smf_ip_dnn for CfgDataTypeSmfDnn shows, so it is written out
  // for each entry.
  std::string name;
  std::string path;
  CfgDataPrefix scope;
  bool single;
  bool parent;
  // Compared in order. In the list below the single-row tables have no index, and each other table
  // has at least one, which is also a column of the same entry; no test here checks that last
  // relation.
  std::vector<std::string> indexes;
  // The key column is called id except in talops_sessions, where it is sessionid, so the name is
  // part of the comparison too.
  std::vector<std::pair<std::string, std::string>> columns;  // the key column first
};

// "(a uuid PRIMARY KEY, b text, ...)" as (name, type) pairs.
std::vector<std::pair<std::string, std::string>> Columns(const std::string& schema) {
  // The text is cut at commas and each piece into words at white space; the first word becomes the
  // name, the others the type. A comma inside a type is not recognised: map<text, int> would come
  // out as two columns, so this parser only suits types without one, such as list<text>.
  std::vector<std::pair<std::string, std::string>> out;
  // EXPECT_TRUE reports a missing bracket together with the schema text but does not leave the
  // function, so the caller's comparison of the columns still runs.
  EXPECT_TRUE(schema.starts_with("(") && schema.ends_with(")")) << schema;
  // The second argument is a length, not an end position: "(a b)" has five characters, and the
  // three after position 0 are "a b".
  std::string body = schema.substr(1, schema.size() - 2);
  size_t start = 0;
  // The loop is left through the break on the last piece. The bound includes body.size() so that a
  // trailing comma yields one more, empty piece: "a text," puts start at 7, the size of the body,
  // and adds a pair of empty strings that makes the comparison fail instead of hiding the stray
  // comma.
  while (start <= body.size()) {
    size_t comma = body.find(',', start);
    // The last piece has no comma after it, so it takes the rest of the body; the others stop just
    // before their comma.
    std::string col = body.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::vector<std::string> words;
    std::string w;
    // The added blank ends the last word of the piece. Without it "b text" would give only the
    // word b, as text would still be waiting in w when the loop ends.
    for (char c : col + " ") {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        // A run of white space meets an empty w after its first character and adds nothing, so
        // indentation and double blanks leave no empty words. The exchange hands the word over and
        // resets w for the next one.
        if (!w.empty()) words.push_back(std::exchange(w, {}));
      } else {
        w += c;
      }
    }
    std::string type;
    // Joining with a single blank makes the type independent of the spacing in the schema: uuid,
    // PRIMARY and KEY become "uuid PRIMARY KEY". The blank is put in front from the third word on,
    // so the type does not begin with one.
    for (size_t i = 1; i < words.size(); ++i) type += (i > 1 ? " " : "") + words[i];
    // An empty piece has no words[0], hence the test; it is kept as a pair of empty strings so
    // that the number of columns still differs from the expected one. A column with a name alone
    // gets an empty type.
    out.emplace_back(words.empty() ? "" : words[0], type);
    // Must come after the piece is stored, or the last column would be lost.
    if (comma == std::string::npos) break;
    // In "a x,b y" the comma is at 3, so the next piece starts at 4.
    start = comma + 1;
  }
  return out;
}

// The tests look entries up by name or walk all of them, so the order of the entries is free;
// inside an entry the order of indexes and columns counts.
const std::vector<Want>& Wants() {
  // Built on the first call and shared by the tests, which only read it through the const
  // reference.
  static const std::vector<Want> w = {
      {CfgDataTypeAmfGlobal,
       "amf_global",
       "/amf/global",
       CfgDataPrefixTalcore,
       true,
       false,
       {},
       {{"id", "uuid PRIMARY KEY"},
        {"amf_name", "text"},
        {"amf_reg_id", "tinyint"},
        {"amf_set_id", "smallint"},
        {"amf_ip_port", "text"},
        {"amf_nw_uuid", "text"},
        {"enc_algos", "list<text>"},
        {"int_algos", "list<text>"},
        {"retrns_count", "tinyint"},
        {"retrns_timer", "int"},
        {"log_level", "text"}}},
      {CfgDataTypeAmfPlmn,
       "amf_plmn",
       "/amf/plmn",
       CfgDataPrefixTalcore,
       false,
       true,
       {"plmn_id"},
       {{"id", "uuid PRIMARY KEY"},
        {"mcc", "text"},
        {"mnc", "text"},
        {"plmn_id", "text"},
        {"tac", "list<text>"},
        {"ser_nw_name", "text"},
        {"endpoint_fqdn", "text"},
        {"foreign_plmn", "boolean"},
        {"endpoint_fqdn_f", "text"},
        {"is_producer", "boolean"},
        {"default_plmn", "boolean"}}},
      {CfgDataTypeAmfPlmnSlice,
       "amf_plmn_slice",
       "/amf/plmn-slice",
       CfgDataPrefixTalcore,
       false,
       false,
       {"plmn_id"},
       {{"id", "uuid PRIMARY KEY"}, {"plmn_id", "text"}, {"sst", "tinyint"}, {"sd_pres", "boolean"}, {"sd", "int"}}},
      {CfgDataTypeAmfANInfo,
       "amf_aninfo",
       "/amf/an",
       CfgDataPrefixTalcore,
       false,
       false,
       {"an_ip_port", "an_plmn_id"},
       {{"id", "uuid PRIMARY KEY"},
        {"an_ip_port", "text"},
        {"an_type", "text"},
        {"an_plmn_id", "text"},
        {"an_id", "int"},
        {"taledge_name", "text"}}},
      {CfgDataTypeAmfTnla,
       "amf_tnla",
       "/amf/tnla",
       CfgDataPrefixTalcore,
       false,
       false,
       {"tnla_addr"},
       {{"id", "uuid PRIMARY KEY"}, {"tnla_addr", "text"}, {"tnla_usage", "int"}, {"weight_factor", "int"}}},
      {CfgDataTypeAusfGlobal,
       "ausf_global",
       "/ausf/global",
       CfgDataPrefixTalcore,
       true,
       false,
       {},
       {{"id", "uuid PRIMARY KEY"},
        {"ausf_name", "text"},
        {"ausf_nw_uuid", "text"},
        {"allow_any_srv_nw_name", "boolean"},
        {"supp_srv_nw_names", "list<text>"},
        {"subs_key_ttl", "tinyint"},
        {"proc_guard_timer", "int"},
        {"ca_file_name", "text"},
        {"cert_file_name", "text"},
        {"key_file_name", "text"},
        {"min_tls_version", "text"},
        {"max_tls_version", "text"},
        {"eap_frag_size", "smallint"},
        {"log_level", "text"}}},
      {CfgDataTypeUdmGlobal,
       "udm_global",
       "/udm/global",
       CfgDataPrefixTalcore,
       true,
       false,
       {},
       {{"id", "uuid PRIMARY KEY"},
        {"udm_name", "text"},
        {"udm_nw_uuid", "text"},
        {"proc_guard_timer", "int"},
        {"log_level", "text"}}},
      {CfgDataTypePcfGlobal,
       "pcf_global",
       "/pcf/global",
       CfgDataPrefixTalcore,
       true,
       false,
       {},
       {{"id", "uuid PRIMARY KEY"},
        {"pcf_name", "text"},
        {"pcf_nw_uuid", "text"},
        {"proc_guard_timer", "int"},
        {"log_level", "text"}}},
      {CfgDataTypeSubsMgmt,
       "subs_mgmt",
       "/subscriber/mgmt",
       CfgDataPrefixTalcore,
       false,
       false,
       {"user_id"},
       {{"id", "uuid PRIMARY KEY"},
        {"user_id", "text"},
        {"auth_type", "text"},
        {"sess_5qi", "smallint"},
        {"sess_mbr_ul", "int"},
        {"sess_mbr_dl", "int"},
        {"traffic_allowed", "boolean"},
        {"blocked_sites", "list<text>"},
        {"firewall_rules", "list<text>"}}},
      {CfgDataTypeTracingConfig,
       "tracing_config",
       "/tracing/config",
       CfgDataPrefixTalcore,
       false,
       false,
       {"user_id"},
       {{"id", "uuid PRIMARY KEY"}, {"user_id", "text"}, {"tracing_enabled", "boolean"}}},
      {CfgDataTypeTalcGlobal,
       "talc_global",
       "/talc/global",
       CfgDataPrefixTalcore,
       true,
       false,
       {},
       {{"id", "uuid PRIMARY KEY"},
        {"redis_master", "text"},
        {"redis_slave", "text"},
        {"jeager_server", "text"},
        {"log_level", "text"},
        {"tracer_enabled", "boolean"},
        {"metrics_enabled", "boolean"},
        {"metrics_suffix", "text"},
        {"metrics_port", "text"},
        {"nats_enabled", "boolean"},
        {"config_enabled", "boolean"},
        {"fluent_server", "text"},
        {"nats_server", "text"}}},
      {CfgDataTypeTalopsGlobal,
       "talops_global",
       "/talops/global",
       CfgDataPrefixTalOps,
       true,
       false,
       {},
       {{"id", "uuid PRIMARY KEY"}, {"log_level", "text"}}},
      {CfgDataTypeTalOpsUsers,
       "talops_users",
       "/talops/users",
       CfgDataPrefixTalOps,
       false,
       false,
       {"username"},
       {{"id", "uuid PRIMARY KEY"},
        {"username", "text"},
        {"password", "text"},
        {"accesstype", "list<text>"},
        {"createdat", "text"}}},
      {CfgDataTypeTalOpsSessions,
       "talops_sessions",
       "/talops/sessions",
       CfgDataPrefixTalOps,
       false,
       false,
       {"username"},
       {{"sessionid", "uuid PRIMARY KEY"}, {"userid", "uuid"}, {"username", "text"}}},
      {CfgDataTypeSmfGlobal,
       "smf_global",
       "/smf/global",
       CfgDataPrefixTalcore,
       true,
       false,
       {},
       {{"id", "uuid PRIMARY KEY"},
        {"smf_name", "text"},
        {"smf_nw_uuid", "text"},
        {"pfcp_retrns_count", "tinyint"},
        {"pfcp_retrns_timer", "int"},
        {"pfcp_assoc_retry", "int"},
        {"pfcp_hb_interval", "int"},
        {"pfcp_smf_node_ip", "text"},
        {"proc_guard_timer", "int"},
        {"log_level", "text"},
        {"lgw_res_ip", "int"}}},
      {CfgDataTypeSmfDnn,
       "smf_ip_dnn",
       "/smf/dnn",
       CfgDataPrefixTalcore,
       false,
       true,
       {"dnn"},
       {{"id", "uuid PRIMARY KEY"},
        {"dnn", "text"},
        {"pcf_enabled", "boolean"},
        {"dns_v4", "text"},
        {"dns_v6", "text"},
        {"ladn_enabled", "boolean"},
        {"plmn_id", "text"}}},
      {CfgDataTypeSmfDnnIPPoolMap,
       "smf_dnn_ip_pool_map",
       "/smf/dnn-ippool-map",
       CfgDataPrefixTalcore,
       false,
       true,
       {"dnn_ip_pool"},
       {{"id", "uuid PRIMARY KEY"}, {"dnn_name", "text"}, {"ip_pool", "text"}, {"dnn_ip_pool", "text"}}},
      {CfgDataTypeSmfUpfInfo,
       "smf_upf_info",
       "/smf/upf",
       CfgDataPrefixTalcore,
       false,
       true,
       {"upf_ip_port", "upf_fqdn"},
       {{"id", "uuid PRIMARY KEY"},
        {"upf_ip_port", "text"},
        {"upf_fqdn", "text"},
        {"upf_name", "text"},
        {"dns_v4", "list<text>"},
        {"dns_v6", "list<text>"}}},
      {CfgDataTypeSmfUpfSelection,
       "smf_upf_selection",
       "/smf/upf-selection",
       CfgDataPrefixTalcore,
       false,
       false,
       {"an_type", "an_id", "upf_id"},
       {{"id", "uuid PRIMARY KEY"}, {"an_type", "text"}, {"an_id", "text"}, {"upf_id", "text"}}},
      {CfgDataTypeSmfIPRange,
       "smf_ip_range",
       "/smf/ip/iprange",
       CfgDataPrefixTalcore,
       false,
       false,
       {"name"},
       {{"id", "uuid PRIMARY KEY"},
        {"name", "text"},
        {"pool_type", "text"},
        {"start_ip", "text"},
        {"prefix", "int"},
        {"end_ip", "text"},
        {"upf_id", "text"},
        {"upf_name", "text"}}},
      {CfgDataTypeUpfFpm,
       "upf_fpm",
       "/upf/fpm",
       CfgDataPrefixTaledge,
       false,
       false,
       {"node_name"},
       {{"id", "uuid PRIMARY KEY"},
        {"node_name", "text"},
        {"log_level", "text"},
        {"talcore_name", "text"},
        {"upf_dpi_enabled", "boolean"},
        {"upf_nta_enabled", "boolean"},
        {"upf_gtpu_dscp", "text"}}},
      {CfgDataTypeUpfSess,
       "upf_sess",
       "/upf/sess",
       CfgDataPrefixTaledge,
       false,
       false,
       {"node_name"},
       {{"id", "uuid PRIMARY KEY"},
        {"node_name", "text"},
        {"log_level", "text"},
        {"upf_pfcp_ip_addr", "text"},
        {"talcore_name", "text"},
        {"pct_val", "int"}}},
      {CfgDataTypeUpfN4fe,
       "upf_n4fe",
       "/upf/n4fe",
       CfgDataPrefixTaledge,
       false,
       false,
       {"node_name"},
       {{"id", "uuid PRIMARY KEY"},
        {"node_name", "text"},
        {"log_level", "text"},
        {"talcore_name", "text"},
        {"upf_pfcp_ip_addr", "text"},
        {"upf_pfcp_port", "int"},
        {"upf_n1_retry_cnt", "int"},
        {"upf_init_hb_enabled", "boolean"},
        {"upf_hb_timer_val", "int"},
        {"upf_t1_timer_val", "int"},
        {"upf_wl_enabled", "boolean"}}},
      {CfgDataTypeN3iwfSess,
       "n3iwf_sess",
       "/n3iwf/sess",
       CfgDataPrefixTaledge,
       false,
       false,
       {"node_name"},
       {{"id", "uuid PRIMARY KEY"},
        {"node_name", "text"},
        {"log_level", "text"},
        {"pct_val", "int"},
        {"talcore_name", "text"}}},
      {CfgDataTypeN3iwfN2Ctxt,
       "n3iwf_n2ctxt",
       "/n3iwf/n2ctxt",
       CfgDataPrefixTaledge,
       false,
       false,
       {"node_name"},
       {{"id", "uuid PRIMARY KEY"},
        {"node_name", "text"},
        {"log_level", "text"},
        {"talcore_name", "text"},
        {"amf_ip_port", "text"},
        {"sec_amf_ip_port", "text"},
        {"n3iwf_id", "int"}}},
      {CfgDataTypeN3iwfN2fe,
       "n3if_n2fe",
       "/n3iwf/n2fe",
       CfgDataPrefixTaledge,
       false,
       false,
       {"node_name"},
       {{"id", "uuid PRIMARY KEY"},
        {"node_name", "text"},
        {"log_level", "text"},
        {"talcore_name", "text"},
        {"n3iwf_sctp_port", "int"}}},
      {CfgDataTypeN3iwfEap5g,
       "n3iwf_eap5g",
       "/n3iwf/eap5g",
       CfgDataPrefixTaledge,
       false,
       false,
       {"node_name"},
       {{"id", "uuid PRIMARY KEY"}, {"node_name", "text"}, {"talcore_name", "text"}, {"log_level", "text"}}},
      {CfgDataTypeN3iwfNwu,
       "n3iwf_nwu",
       "/n3iwf/nwu",
       CfgDataPrefixTaledge,
       false,
       false,
       {"node_name"},
       {{"id", "uuid PRIMARY KEY"}, {"node_name", "text"}, {"talcore_name", "text"}, {"log_level", "text"}}},
      {CfgDataTypeTaleHealth,
       "tale_health",
       "/talehealth",
       CfgDataPrefixTaledge,
       false,
       false,
       {"node_name"},
       {{"id", "uuid PRIMARY KEY"},
        {"talops_http_url", "text"},
        {"talops_taledge_status_interval", "int"},
        {"node_name", "text"},
        {"log_level", "text"},
        {"talcore_name", "text"}}},
      {CfgDataTypeTler,
       "tler",
       "/tler",
       CfgDataPrefixTaledge,
       false,
       false,
       {"node_name"},
       {{"id", "uuid PRIMARY KEY"}, {"node_name", "text"}, {"log_level", "text"}}},
  };
  return w;
}

// Goes from the list to the registered tables: each entry is looked up by name and the table's own
// answer is compared field by field. A table that is registered but not listed goes unnoticed
// here; the next test looks from the other side.
TEST(CfgTableDescriptions, EachTableDescribesItselfAsListed) {
  for (const auto& w : Wants()) {
    // Adds the table's name to each failure below, since the loop runs the same lines for every
    // entry.
    SCOPED_TRACE(w.name);
    EXPECT_EQ(S(w.type), w.name);
    auto it = CfgTables().find(w.name);
    // Has to be fatal because the iterator is dereferenced next. It ends the whole test, so the
    // entries after the first absent table are not compared in that run.
    ASSERT_NE(it, CfgTables().end());
    CfgTableData d = it->second->GetCfgTableData();
    // From here on the checks are not fatal, so one run shows every field in which a table
    // differs.
    EXPECT_EQ(d.RestPath, w.path);
    EXPECT_EQ(d.CfgPrefix, w.scope);
    EXPECT_EQ(d.IsSingle, w.single);
    EXPECT_EQ(d.IsParent, w.parent);
    // The same value is expected of every table, so Want has no field for it. A table that sets
    // this flag needs such a field here first.
    EXPECT_FALSE(d.IsNodeCommon);
    EXPECT_EQ(d.SecIndexes, w.indexes);
    // The parsed pairs are compared, not the text, so a schema may be wrapped differently, but a
    // column that is moved, renamed or given another type fails. The raw schema is printed to help
    // find the spot.
    EXPECT_EQ(Columns(d.Schema), w.columns) << d.Schema;
  }
}

// Without this direction a newly registered table could go without an expected description and the
// first test would still pass.
TEST(CfgTableDescriptions, EveryRegisteredTableIsListed) {
  for (const auto& [name, table] : CfgTables()) {
    bool listed = false;
    // A plain scan is enough, as the list is a short vector not sorted by name.
    for (const auto& w : Wants()) listed = listed || w.name == name;
    EXPECT_TRUE(listed) << name;
  }
}

// Ties three things together for each type: its name text, the table registered under that text
// and the entry in the list. A new type needs all three before this test passes.
TEST(CfgTableDescriptions, EveryNameTextHasItsTable) {
  // Checked before the loop because the loop only sees types that have a name text; a type left
  // out of the map would otherwise be skipped silently.
  ASSERT_EQ(CfgDataTypeToStr().size(), static_cast<size_t>(kCfgDataTypeCount));
  for (const auto& [type, name] : CfgDataTypeToStr()) {
    SCOPED_TRACE(name);
    auto it = CfgTables().find(name);
    ASSERT_NE(it, CfgTables().end());
    // Finding the key does not show that a table stands behind it, so the pointer is checked
    // separately.
    EXPECT_NE(it->second, nullptr);
    bool listed = false;
    // Name and type must match in the same entry; two entries with their types exchanged would
    // pass a check on names alone.
    for (const auto& w : Wants()) listed = listed || (w.name == name && w.type == type);
    EXPECT_TRUE(listed);
  }
  // The loop has found a table for each name text, so with distinct names an equal count leaves no
  // room for a table whose name belongs to no type.
  EXPECT_EQ(CfgTables().size(), static_cast<size_t>(kCfgDataTypeCount));
}

// Checks the parser itself, since the comparison of schemas above is only as good as its result.
TEST(CfgTableDescriptions, ColumnsIgnoresWhiteSpace) {
  // Covers a line break with a tab, a double blank, a blank before a comma and none after it. The
  // second piece, for example, is a line break, a tab, "a  text " and still gives the words a and
  // text.
  EXPECT_EQ(Columns("(id uuid PRIMARY KEY,\n\ta  text ,b list<text>)"),
            (std::vector<std::pair<std::string, std::string>>{
                {"id", "uuid PRIMARY KEY"}, {"a", "text"}, {"b", "list<text>"}}));
}

}  // namespace
}  // namespace cfgtables
