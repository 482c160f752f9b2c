// The user plane function's tables on each edge node, of scope taledge: its
// FPM component (packet inspection, NTA and the GTP-U DSCP value), its
// session handling and its N4 front end toward the SMF. Each returns the
// row's node name, and a delete is always allowed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cfgtables/edgetables.h"
#include "common/cfgtables/rowjson.h"

namespace cfgtables {

struct UpfFpm {
  Uuid ID;
  std::string LogLevel;
  std::string NodeName;
  std::string TalCoreName;
  bool UpfDpiEnabled = false;
  bool UpfNtaEnabled = false;
  std::string GtpuDscpValue;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("log_level", r.LogLevel);
    f("node_name", r.NodeName);
    f("talcore_name", r.TalCoreName, OmitEmpty);
    f("upf_dpi_enabled", r.UpfDpiEnabled, OmitEmpty);
    f("upf_nta_enabled", r.UpfNtaEnabled, OmitEmpty);
    f("upf_gtpu_dscp", r.GtpuDscpValue, OmitEmpty);
  }
};

struct UpfSess {
  Uuid ID;
  std::string NodeName;
  std::string LogLevel;
  std::string PfcpIPAddr;
  std::string TalCoreName;
  int64_t PctVal = 0;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("node_name", r.NodeName);
    f("log_level", r.LogLevel);
    f("upf_pfcp_ip_addr", r.PfcpIPAddr);
    f("talcore_name", r.TalCoreName);
    f("pct_val", r.PctVal);
  }
};

struct UpfN4Fe {
  Uuid ID;
  std::string NodeName;
  std::string LogLevel;
  std::string TalCoreName;
  std::string PfcpIPAddr;
  int64_t PfcpPort = 0;
  int64_t N1RetryCnt = 0;
  bool InitHBEnabled = false;
  int64_t HBTimerVal = 0;
  int64_t T1TimerVal = 0;
  bool WlEnabled = false;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("node_name", r.NodeName);
    f("log_level", r.LogLevel);
    f("talcore_name", r.TalCoreName);
    f("upf_pfcp_ip_addr", r.PfcpIPAddr);
    f("upf_pfcp_port", r.PfcpPort);
    f("upf_n1_retry_cnt", r.N1RetryCnt);
    f("upf_init_hb_enabled", r.InitHBEnabled);
    f("upf_hb_timer_val", r.HBTimerVal);
    f("upf_t1_timer_val", r.T1TimerVal);
    f("upf_wl_enabled", r.WlEnabled);
  }
};

// The FPM component: NTA needs packet inspection.
class UpfFpmTable final : public EdgeNodeTable<UpfFpm> {
 public:
  UpfFpmTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

// The session handling: an IPv4 PFCP address and a PCT value of 5000 or more.
class UpfSessTable final : public EdgeNodeTable<UpfSess> {
 public:
  UpfSessTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

// The N4 front end: an IPv4 PFCP address.
class UpfN4FeTable final : public EdgeNodeTable<UpfN4Fe> {
 public:
  UpfN4FeTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

const UpfFpmTable& UpfFpmTableInstance();
const UpfSessTable& UpfSessTableInstance();
const UpfN4FeTable& UpfN4FeTableInstance();

// The check of a PFCP address of the session and N4 tables: an address
// (else "<what> is not valid IP") that holds a "." (else "<what> is not
// valid IPV4 address"), so an IPv4-mapped IPv6 text passes. Writes the
// failed check's line for `cls`.
base::Status CheckPfcpIPv4(std::string_view cls, std::string_view what, const std::string& addr);

// The PCT value of the session tables of the UPF and the N3IWF: at least
// 5000, else "Minimum PCT VALUE allowed is 5000".
base::Status CheckMinPct(std::string_view cls, int64_t pct);

}  // namespace cfgtables
