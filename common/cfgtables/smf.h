// Five of the session management function's tables, of scope talcore: its
// global settings, its data network names (DNN), the mapping of a DNN to an
// IP pool, the user plane functions (UPF) it controls and the rules that
// select a UPF for an access network. The IP pools are in smfpool.h. None
// returns a node name.
//
// The tables refer to a UPF by its address and port: the `upf_id` of the
// selection and IP pool rows holds the `upf_ip_port` of a UPF row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cfgtables/rowjson.h"
#include "common/cfgtables/tablebase.h"

namespace cfgtables {

struct SmfGlobal {
  Uuid ID;
  std::string SmfName;
  std::string SmfNwUUID;
  uint8_t PfcpRetransCount = 0;
  uint32_t PfcpRetransTimer = 0;
  uint32_t PfcpAssocRetryTimer = 0;
  uint32_t PfcpHbIntervalTimer = 0;
  std::string PfcpSmfNodeIP;
  int64_t ProcGuardTimer = 0;
  std::string LogLevel;
  int64_t LgwResIPCount = 0;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("smf_name", r.SmfName);
    f("smf_nw_uuid", r.SmfNwUUID);
    f("pfcp_retrns_count", r.PfcpRetransCount);
    f("pfcp_retrns_timer", r.PfcpRetransTimer);
    f("pfcp_assoc_retry", r.PfcpAssocRetryTimer);
    f("pfcp_hb_interval", r.PfcpHbIntervalTimer);
    f("pfcp_smf_node_ip", r.PfcpSmfNodeIP);
    f("proc_guard_timer", r.ProcGuardTimer);
    f("log_level", r.LogLevel);
    f("lgw_res_ip", r.LgwResIPCount);
  }
};

struct SmfDnn {
  Uuid ID;
  std::string Dnn;
  bool PcfEnabled = false;
  std::string DNSV4;
  std::string DNSV6;
  bool LadnEnabled = false;
  std::string PlmnID;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("dnn", r.Dnn);
    f("pcf_enabled", r.PcfEnabled);
    f("dns_v4", r.DNSV4);
    f("dns_v6", r.DNSV6);
    f("ladn_enabled", r.LadnEnabled);
    f("plmn_id", r.PlmnID);
  }
};

struct SmfDnnIPPoolMap {
  Uuid ID;
  std::string Dnn;
  std::string IPPool;
  std::string DnnIPPool;  // filled by the table: Dnn "-" IPPool

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("dnn_name", r.Dnn);
    f("ip_pool", r.IPPool);
    f("dnn_ip_pool", r.DnnIPPool);
  }
};

struct SmfUpfInfo {
  Uuid ID;
  std::string IPPort;
  std::string Fqdn;
  std::string UpfName;
  TextList DNSV4;  // at most two
  TextList DNSV6;  // at most two

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("upf_ip_port", r.IPPort);
    f("upf_fqdn", r.Fqdn);
    f("upf_name", r.UpfName);
    f("dns_v4", r.DNSV4);
    f("dns_v6", r.DNSV6);
  }
};

struct SmfUpfSelectionInfo {
  Uuid ID;
  std::string AnType;
  std::string AnID;  // completed by the table
  std::string UpfID;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("an_type", r.AnType);
    f("an_id", r.AnID);
    f("upf_id", r.UpfID);
  }
};

// The global row: without `nid` the input itself is returned.
class SmfGlobalTable final : public RowTable<SmfGlobal> {
 public:
  SmfGlobalTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

// The DNNs, unique by name; a DNN an IP pool uses cannot be deleted.
class SmfDnnTable final : public RowTable<SmfDnn> {
 public:
  SmfDnnTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
  DeleteCheck CheckDependecyForDelete(std::string_view data) const override;
};

// DNN to IP pool: `dnn_ip_pool` is computed and unique; a delete is always
// allowed.
class SmfDnnIPPoolMapTable final : public RowTable<SmfDnnIPPoolMap> {
 public:
  SmfDnnIPPoolMapTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
  DeleteCheck CheckDependecyForDelete(std::string_view data) const override;
};

// The UPFs, unique by address and by FQDN; a UPF that a selection rule or an
// IP pool names cannot be deleted.
class SmfUpfInfoTable final : public RowTable<SmfUpfInfo> {
 public:
  SmfUpfInfoTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
  DeleteCheck CheckDependecyForDelete(std::string_view data) const override;
};

// The UPF selection rules: a new rule's `an_id` becomes "<an_type>-<an_id>"
// ("<an_type>-0" for the type "default"); a stored rule's stays as sent.
class SmfUpfSelectionInfoTable final : public RowTable<SmfUpfSelectionInfo> {
 public:
  SmfUpfSelectionInfoTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

const SmfGlobalTable& SmfGlobalTableInstance();
const SmfDnnTable& SmfDnnTableInstance();
const SmfDnnIPPoolMapTable& SmfDnnIPPoolMapTableInstance();
const SmfUpfInfoTable& SmfUpfInfoTableInstance();
const SmfUpfSelectionInfoTable& SmfUpfSelectionInfoTableInstance();

}  // namespace cfgtables
