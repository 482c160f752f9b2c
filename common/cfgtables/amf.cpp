/*
 * Checks and completes the rows of five configuration tables before they are stored, and decides
 * whether a PLMN or slice row may be deleted. Frame drives validation: it parses the JSON, runs
 * before_nid, sets the row's ID from nid when one is given, then runs after_nid. Checks that need
 * only the input sit in the first step, and queries sit in the second because they leave out the
 * row's final ID. The delete checks parse the row themselves and stop at the first query that
 * forbids the deletion. Tables keep no row between calls, so one const instance of each serves all
 * callers.
 */
#include "common/cfgtables/amf.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/cfgtables/validators.h"
#include "common/utils/logger/log.h"

namespace cfgtables {
namespace {

// The error texts in ValidateAndUpdateUUID spell these names out again, so a change here or in
// kIntAlgos has to be made there too.
constexpr std::array<std::string_view, 4> kEncAlgos{"NEA0", "NEA1", "NEA2", "NEA3"};
constexpr std::array<std::string_view, 4> kIntAlgos{"NIA0", "NIA1", "NIA2", "NIA3"};

// Compares whole strings with case, so "NEA1" is found and "nea1" is not.
bool OneOf(std::string_view v, const std::array<std::string_view, 4>& set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string PadLeft3(std::string_view s) {
  // The size test comes first because 3 - s.size() is unsigned and would wrap to a huge count for
  // longer input. "01" gets one zero and becomes "001"; "410" gets none.
  std::string out(s.size() < 3 ? 3 - s.size() : 0, '0');
  out += s;
  return out;
}

}  // namespace

std::string AmfServingNwName(std::string_view mcc, std::string_view mnc, bool default_plmn) {
  // The default form puts the MNC before the MCC, the reverse of the other form, so the arguments
  // are swapped here: "001" and "01" give "5G:mnc001.mcc001.3gppnetwork.org".
  if (default_plmn) return fmt::format("5G:mnc{}.mcc{}.3gppnetwork.org", PadLeft3(mnc), PadLeft3(mcc));
  return fmt::format("5g.mcc{}.mnc{}.3gppnetwork.org", mcc, mnc);
}

// The column names repeat those in AmfGlobal::Fields, so a renamed column must change in both
// places.
AmfGlobalTable::AmfGlobalTable()
    : RowTable("AmfGlobalTable",
               {.Schema = "(id uuid PRIMARY KEY, amf_name text, amf_reg_id tinyint, amf_set_id smallint, "
                          "amf_ip_port text, amf_nw_uuid text, enc_algos list<text>, int_algos list<text>, "
                          "retrns_count tinyint, retrns_timer int, log_level text)",
                .CfgPrefix = CfgDataPrefixTalcore,
                .SecIndexes = {},
                .RestPath = "/amf/global",
                .IsSingle = true}) {}

// The checks run with or without nid; only the form of the result depends on it.
Validated AmfGlobalTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<AmfGlobal> steps;
  steps.before_nid = [this](AmfGlobal& r) -> base::Status {
    if (!IsValidUUID(r.AmfNwUUID)) return Fail("Amf NW UUID is not Valid");
    // The unset test must come before empty(), since a JSON null leaves the list without a value
    // to look into.
    if (!r.EncAlgos || r.EncAlgos->empty()) return Fail("EncAlgos is mandatory");
    // Stops at the first unknown name, so ["NEA4","NEA5"] reports NEA4 alone.
    for (const auto& a : *r.EncAlgos)
      if (!OneOf(a, kEncAlgos))
        return Fail(fmt::format("EncAlgos ({}) is not valid. Valid values NEA0, NEA1, NEA2, NEA3", a));
    if (!r.IntAlgos || r.IntAlgos->empty()) return Fail("IntAlgos is mandatory");
    for (const auto& a : *r.IntAlgos)
      if (!OneOf(a, kIntAlgos))
        return Fail(fmt::format("IntAlgos ({}) is not valid. Valid values NIA0, NIA1, NIA2, NIA3", a));
    return base::Ok();
  };
  // Without nid the caller gets its own text back, spacing included, instead of a row written out
  // again from the struct.
  steps.return_input = !nid.has_value();
  return Frame(data, nid, steps);
}

// plmn_id is indexed because the uniqueness query in ValidateAndUpdateUUID searches by it.
AmfPlmnTable::AmfPlmnTable()
    : RowTable("AmfPlmnTable",
               {.Schema = "(id uuid PRIMARY KEY, mcc text, mnc text, plmn_id text, tac list<text>, ser_nw_name text, "
                          "endpoint_fqdn text, foreign_plmn boolean, endpoint_fqdn_f text, is_producer boolean, "
                          "default_plmn boolean)",
                .CfgPrefix = CfgDataPrefixTalcore,
                .SecIndexes = {"plmn_id"},
                .RestPath = "/amf/plmn",
                .IsParent = true}) {}

Validated AmfPlmnTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<AmfPlmn> steps;
  steps.before_nid = [this](AmfPlmn& r) -> base::Status {
    if (!IsValidMcc(r.Mcc)) return Fail("Mcc is not Valid");
    if (!IsValidMnc(r.Mnc)) return Fail("Mnc is not Valid");
    if (!r.Tac || r.Tac->empty()) return Fail("Tac is mandatory");
    // Each code is tested as integer text, so "+2" passes and "x1" is refused and named in the
    // error.
    for (const auto& t : *r.Tac)
      if (!IsValidInt(t)) return Fail(fmt::format("Tac {} is not valid", t));
    // Overwrites whatever plmn_id the input carried: "001" and "01" give "00101". It must be set
    // before after_nid, which searches by it.
    r.PlmnID = r.Mcc + r.Mnc;
    return base::Ok();
  };
  steps.after_nid = [this](AmfPlmn& r) -> base::Status {
    // Passing r.ID leaves the row itself out of the search, so saving an existing PLMN again is no
    // repeat.
    auto dup = Exists("amf_plmn", r.ID, "plmn_id", r.PlmnID);
    // A failed query is passed on with its own text, so it can't be mistaken for "no duplicate".
    if (!dup) return base::Fail(dup.error());
    if (*dup) return Fail("PlmnID already exists");
    r.ServingNwName = AmfServingNwName(r.Mcc, r.Mnc, r.IsDefaultPlmn);
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

// Both id and plmn_id are read from data and not from the stored row, so the caller must pass a
// row that holds them.
DeleteCheck AmfPlmnTable::CheckDependecyForDelete(std::string_view data) const {
  logger::Tracef("Entering {}:CheckDependecyForDelete", cls_);
  AmfPlmn row{};
  if (auto st = ReadRow(data, row); !st) {
    logger::Errorf("{}:Unmarshal failed:{}", cls_, st.error());
    return {{}, ErrBadJSONRequest()};
  }
  // With an empty column name the search takes in every PLMN row other than this one. False means
  // no other is left, and the deletion is refused.
  auto others = Exists("amf_plmn", row.ID, "", "");
  if (!others) return {{}, others.error()};
  if (!*others) return {{}, Fail("Minimum one PLMN should be there").error()};
  // No ID is left out here, because the search is in another table and any slice with this plmn_id
  // blocks the deletion.
  auto slice = Exists("amf_plmn_slice", std::nullopt, "plmn_id", row.PlmnID);
  if (!slice) return {{}, slice.error()};
  if (*slice) return {{}, Fail("PlmnID used in Plmn Slice. Cannot be deleted").error()};
  auto an = Exists("amf_aninfo", std::nullopt, "an_plmn_id", row.PlmnID);
  if (!an) return {{}, an.error()};
  if (*an) return {{}, Fail("PlmnID used in AN Info. Cannot be deleted").error()};
  return {};
}

AmfPlmnSliceTable::AmfPlmnSliceTable()
    : RowTable("AmfPlmnSliceTable",
               {.Schema = "(id uuid PRIMARY KEY, plmn_id text, sst tinyint, sd_pres boolean, sd int)",
                .CfgPrefix = CfgDataPrefixTalcore,
                .SecIndexes = {"plmn_id"},
                .RestPath = "/amf/plmn-slice"}) {}

// Passes no steps, so the row is only parsed, given its ID and written out again, with no query.
Validated AmfPlmnSliceTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  return Frame(data, nid, {});
}

DeleteCheck AmfPlmnSliceTable::CheckDependecyForDelete(std::string_view data) const {
  logger::Tracef("Entering {}:CheckDependecyForDelete", cls_);
  AmfPlmnSlice row{};
  if (auto st = ReadRow(data, row); !st) {
    logger::Errorf("{}:Unmarshal failed:{}", cls_, st.error());
    return {{}, ErrBadJSONRequest()};
  }
  // Looks for another slice with the same plmn_id; slices of other PLMNs don't count towards the
  // minimum of one.
  auto sibling = Exists("amf_plmn_slice", row.ID, "plmn_id", row.PlmnID);
  if (!sibling) return {{}, sibling.error()};
  if (!*sibling) return {{}, Fail("Minimum one PLMN Slice should be there").error()};
  return {};
}

// an_ip_port serves the uniqueness query below, an_plmn_id the delete check of AmfPlmnTable.
AmfAnInfoTable::AmfAnInfoTable()
    : RowTable("AmfAnInfoTable",
               {.Schema = "(id uuid PRIMARY KEY, an_ip_port text, an_type text, an_plmn_id text, an_id int, "
                          "taledge_name text)",
                .CfgPrefix = CfgDataPrefixTalcore,
                .SecIndexes = {"an_ip_port", "an_plmn_id"},
                .RestPath = "/amf/an"}) {}

Validated AmfAnInfoTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<AmfAnInfo> steps;
  steps.before_nid = [this](AmfAnInfo& r) -> base::Status {
    if (!IsIpv4Port(r.IPPort)) return Fail("IPPort is not Valid");
    return base::Ok();
  };
  steps.after_nid = [this](AmfAnInfo& r) -> base::Status {
    auto dup = Exists("amf_aninfo", r.ID, "an_ip_port", r.IPPort);
    if (!dup) return base::Fail(dup.error());
    if (*dup) return Fail("IPPort already exists");
    // Tested after the query, so a row with both a taken address and a bad PlmnID reports the
    // address.
    if (!IsValidPlmnID(r.PlmnID)) return Fail("PlmnID is not Valid");
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

AmfTnlaTable::AmfTnlaTable()
    : RowTable("AmfTnlaTable", {.Schema = "(id uuid PRIMARY KEY, tnla_addr text, tnla_usage int, weight_factor int)",
                                .CfgPrefix = CfgDataPrefixTalcore,
                                .SecIndexes = {"tnla_addr"},
                                .RestPath = "/amf/tnla"}) {}

Validated AmfTnlaTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<AmfTnlaInfo> steps;
  // The address is checked for uniqueness only, not for its format.
  steps.after_nid = [this](AmfTnlaInfo& r) -> base::Status {
    auto dup = Exists("amf_tnla", r.ID, "tnla_addr", r.TNLAAddr);
    if (!dup) return base::Fail(dup.error());
    if (*dup) return Fail("TNLAAddr already exists");
    return base::Ok();
  };
  return Frame(data, nid, steps);
}

const AmfGlobalTable& AmfGlobalTableInstance() {
  // Built on the first call and kept until the program ends; C++ makes this initialisation happen
  // once even when threads race for it.
  static const AmfGlobalTable t;
  return t;
}
const AmfPlmnTable& AmfPlmnTableInstance() {
  static const AmfPlmnTable t;
  return t;
}
const AmfPlmnSliceTable& AmfPlmnSliceTableInstance() {
  static const AmfPlmnSliceTable t;
  return t;
}
const AmfAnInfoTable& AmfAnInfoTableInstance() {
  static const AmfAnInfoTable t;
  return t;
}
const AmfTnlaTable& AmfTnlaTableInstance() {
  static const AmfTnlaTable t;
  return t;
}

}  // namespace cfgtables
