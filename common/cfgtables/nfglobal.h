// The global settings of the authentication server, unified data management
// and policy control functions: one row each, of scope talcore, without
// dependants. Without `nid` each returns the input itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cfgtables/rowjson.h"
#include "common/cfgtables/tablebase.h"

namespace cfgtables {

// A setting is spelled out in three places that must agree: the member, its line in Fields and its
// column in the Schema text of the table's constructor.
struct AusfGlobal {
  Uuid ID;
  std::string AusfName;
  std::string AusfNwUUID;
  bool AllowAnySrvNwName = false;
  // May be absent as well as empty, so it has to be tested before it is walked.
  TextList SuppSrvNwNames;
  uint8_t SubsKeyTTL = 0;
  // Must be at least 1 to pass validation, so the default of 0 is not an acceptable setting.
  int64_t ProcGuardTimer = 0;
  std::string CAFileName;
  std::string CertFileName;
  std::string KeyFileName;
  std::string MinTLSVersion;
  std::string MaxTLSVersion;
  uint16_t EapFragSize = 0;
  std::string LogLevel;

  // R is deduced, so the same list serves a constant row being written and a mutable row being
  // filled.
  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("ausf_name", r.AusfName);
    f("ausf_nw_uuid", r.AusfNwUUID);
    f("allow_any_srv_nw_name", r.AllowAnySrvNwName);
    f("supp_srv_nw_names", r.SuppSrvNwNames);
    f("subs_key_ttl", r.SubsKeyTTL);
    f("proc_guard_timer", r.ProcGuardTimer);
    f("ca_file_name", r.CAFileName);
    f("cert_file_name", r.CertFileName);
    f("key_file_name", r.KeyFileName);
    f("min_tls_version", r.MinTLSVersion);
    f("max_tls_version", r.MaxTLSVersion);
    f("eap_frag_size", r.EapFragSize);
    f("log_level", r.LogLevel);
  }
};

// Has the same shape as PcfGlobal but its own column names, udm_name and udm_nw_uuid, so the
// stored rows are not interchangeable.
struct UdmGlobal {
  Uuid ID;
  std::string UdmName;
  std::string UdmNwUUID;
  int64_t ProcGuardTimer = 0;
  std::string LogLevel;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("udm_name", r.UdmName);
    f("udm_nw_uuid", r.UdmNwUUID);
    f("proc_guard_timer", r.ProcGuardTimer);
    f("log_level", r.LogLevel);
  }
};

struct PcfGlobal {
  Uuid ID;
  std::string PcfName;
  // Kept as text, so a malformed value can be read and is then refused by validation with a
  // message naming the PCF.
  std::string PcfNwUUID;
  int64_t ProcGuardTimer = 0;
  std::string LogLevel;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("pcf_name", r.PcfName);
    f("pcf_nw_uuid", r.PcfNwUUID);
    f("proc_guard_timer", r.ProcGuardTimer);
    f("log_level", r.LogLevel);
  }
};

class AusfGlobalTable final : public RowTable<AusfGlobal> {
 public:
  AusfGlobalTable();
  // With `nid` the result is a rewritten row, so callers should store what is returned, not what
  // they passed in.
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

class UdmGlobalTable final : public RowTable<UdmGlobal> {
 public:
  UdmGlobalTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

class PcfGlobalTable final : public RowTable<PcfGlobal> {
 public:
  PcfGlobalTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

// These return shared constant objects, so the tables need no construction or clean-up by the
// caller.
const AusfGlobalTable& AusfGlobalTableInstance();
const UdmGlobalTable& UdmGlobalTableInstance();
const PcfGlobalTable& PcfGlobalTableInstance();

}  // namespace cfgtables
