// The access and mobility function's configuration tables: its global
// settings, the PLMNs it serves, the slices of each PLMN, the access-network
// nodes that reach it and its transport network layer associations. All of
// scope talcore; none returns a node name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cfgtables/rowjson.h"
#include "common/cfgtables/tablebase.h"

namespace cfgtables {

struct AmfGlobal {
  Uuid ID;
  std::string AmfName;
  uint8_t AmfRegID = 0;
  uint16_t AmfSetID = 0;
  std::string AmfIpPort;
  std::string AmfNwUUID;
  TextList EncAlgos;
  TextList IntAlgos;
  uint8_t RetransCount = 0;
  uint32_t RetransTimer = 0;
  std::string LogLevel;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("amf_name", r.AmfName);
    f("amf_reg_id", r.AmfRegID);
    f("amf_set_id", r.AmfSetID);
    f("amf_ip_port", r.AmfIpPort);
    f("amf_nw_uuid", r.AmfNwUUID);
    f("enc_algos", r.EncAlgos);
    f("int_algos", r.IntAlgos);
    f("retrns_count", r.RetransCount);
    f("retrns_timer", r.RetransTimer);
    f("log_level", r.LogLevel);
  }
};

struct AmfPlmn {
  Uuid ID;
  std::string Mcc;
  std::string Mnc;
  std::string PlmnID;  // filled by the table
  TextList Tac;
  std::string ServingNwName;  // filled by the table
  std::string EndpointFqdn;
  bool ForeignPlmn = false;
  std::string EndpointFqdnF;
  bool IsProducer = false;
  bool IsDefaultPlmn = false;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("mcc", r.Mcc);
    f("mnc", r.Mnc);
    f("plmn_id", r.PlmnID);
    f("tac", r.Tac);
    f("ser_nw_name", r.ServingNwName);
    f("endpoint_fqdn", r.EndpointFqdn);
    f("foreign_plmn", r.ForeignPlmn);
    f("endpoint_fqdn_f", r.EndpointFqdnF);
    f("is_producer", r.IsProducer);
    f("default_plmn", r.IsDefaultPlmn);
  }
};

struct AmfPlmnSlice {
  Uuid ID;
  std::string PlmnID;
  uint8_t SST = 0;
  bool SdPres = false;
  uint32_t SD = 0;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("plmn_id", r.PlmnID);
    f("sst", r.SST);
    f("sd_pres", r.SdPres);
    f("sd", r.SD);
  }
};

struct AmfAnInfo {
  Uuid ID;
  std::string IPPort;
  std::string Type;
  std::string PlmnID;
  uint32_t AnID = 0;
  std::string TaledgeName;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("an_ip_port", r.IPPort);
    f("an_type", r.Type);
    f("an_plmn_id", r.PlmnID);
    f("an_id", r.AnID);
    f("taledge_name", r.TaledgeName);
  }
};

struct AmfTnlaInfo {
  Uuid ID;
  std::string TNLAAddr;
  int64_t TNLAUsage = 0;
  int64_t WeightFactor = 0;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("tnla_addr", r.TNLAAddr);
    f("tnla_usage", r.TNLAUsage);
    f("weight_factor", r.WeightFactor);
  }
};

// The global row: without `nid` the input itself is returned.
class AmfGlobalTable final : public RowTable<AmfGlobal> {
 public:
  AmfGlobalTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

// The PLMN rows: `plmn_id` and `ser_nw_name` are always computed; a PLMN
// cannot be deleted while it is the only one or a slice or an access-network
// row refers to it.
class AmfPlmnTable final : public RowTable<AmfPlmn> {
 public:
  AmfPlmnTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
  DeleteCheck CheckDependecyForDelete(std::string_view data) const override;
};

// The slices of a PLMN: the last slice of a PLMN cannot be deleted.
class AmfPlmnSliceTable final : public RowTable<AmfPlmnSlice> {
 public:
  AmfPlmnSliceTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
  DeleteCheck CheckDependecyForDelete(std::string_view data) const override;
};

// The access-network nodes, unique by address.
class AmfAnInfoTable final : public RowTable<AmfAnInfo> {
 public:
  AmfAnInfoTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

// The transport network layer associations, unique by address.
class AmfTnlaTable final : public RowTable<AmfTnlaInfo> {
 public:
  AmfTnlaTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

const AmfGlobalTable& AmfGlobalTableInstance();
const AmfPlmnTable& AmfPlmnTableInstance();
const AmfPlmnSliceTable& AmfPlmnSliceTableInstance();
const AmfAnInfoTable& AmfAnInfoTableInstance();
const AmfTnlaTable& AmfTnlaTableInstance();

// The serving network name of a PLMN row: "5G:mnc%03s.mcc%03s.3gppnetwork.org"
// (zero-padded to three) for the default PLMN, else
// "5g.mcc<mcc>.mnc<mnc>.3gppnetwork.org" as given.
std::string AmfServingNwName(std::string_view mcc, std::string_view mnc, bool default_plmn);

}  // namespace cfgtables
