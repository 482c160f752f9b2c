// The access lists of the split tunnel: one process-wide record with the
// Allow list (destinations carried by the tunnel; empty = everything), the
// Deny list (destinations kept on the physical network), the trust paths,
// the client-rule flags, a connected flag, the errors collected by the last
// changes and the route handler that turns the lists into routes.
//
// The record makes no routes itself: `Do` runs the handler the tunnel
// registered. Every operation holds the record's re-entrant lock for its whole
// run, `Do` also while the handler runs; `WithDomains` lets go of it while the
// system resolver works.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"

namespace common {

// A parsed address or network (IPv4 kept as four bytes, IPv4-mapped IPv6
// folded to IPv4).
struct IPNet {
  int family = 0;  // 4 or 6; 0 = none
  uint8_t bytes[16] = {};
  int bits = 0;  // prefix length

  bool Contains(const IPNet& addr) const;
};
// Parses an address; none when the text is no address.
std::optional<IPNet> ParseIP(std::string_view text);
// Parses "address/prefix"; the error text is the parser's.
base::Result<IPNet> ParseCIDR(std::string_view text);
// Address text of `n`'s bytes; with `with_prefix` "/bits" is appended.
std::string IPNetString(const IPNet& n, bool with_prefix);

struct AccessAttributes {
  std::string Label;
  bool MarkDel = false;
  bool applied = false;                   // not written
  std::optional<base::Json> BackupRoute;  // kept as loaded; never set here
  // The key parsed as a network, when it is one (not written).
  std::optional<IPNet> net;
};

using AccessMap = std::map<std::string, AccessAttributes>;

struct AccessList {
  std::optional<AccessMap> IPList;
  std::optional<AccessMap> Domain;
  std::optional<AccessMap> AppId;

  bool Empty() const;
};

class AccessControl {
 public:
  using Handler = std::function<base::Status(bool add)>;

  AccessList Allow;
  AccessList Deny;
  AccessList TrustPaths;
  bool IsSia = false;
  bool IsXdr = false;
  bool IsSpa = false;

  AccessControl() = default;
  AccessControl(const AccessControl&) = delete;
  AccessControl& operator=(const AccessControl&) = delete;

  // Handler and flags.
  AccessControl& WithAclHandler(Handler h);
  AccessControl& WithoutAclHandler();
  AccessControl& WithSia(bool b);
  AccessControl& WithXdr(bool b);
  AccessControl& WithSpa(bool b);
  AccessControl& WithVpnConnected(bool b);
  bool IsSiaEnabled();
  bool IsXdrEnabled();
  bool IsSpaEnabled();
  bool IsVpnConnected();

  // Adding.
  AccessControl& WithIP(bool allow, const std::string& label, const std::vector<std::string>& ips);
  AccessControl& WithTrustPathsIP(const std::string& label, const std::vector<std::string>& ips);
  AccessControl& WithDomains(bool allow, const std::vector<std::string>& domains);

  // Removing.
  AccessControl& WithoutIP(bool allow, const std::vector<std::string>& ips);
  AccessControl& WithoutTrustPathsIPs(const std::vector<std::string>& ips);
  AccessControl& WithoutDomains(bool allow, const std::vector<std::string>& domains);
  void SoftDelIPs(bool allow, const std::vector<std::string>& ips);
  void SoftDelTrustPathsIPs(const std::vector<std::string>& ips);
  void HardDelIPs(bool allow, const std::vector<std::string>& ips);
  void HardDelTrustPathsIPs(const std::vector<std::string>& ips);

  // Marks (exact keys only).
  void MarkDel(bool allow, const std::vector<std::string>& ips);
  void UnmarkDel(bool allow, const std::vector<std::string>& ips);
  void MarkTrustPathsDel(const std::vector<std::string>& ips);
  void UnmarkTrustPathsDel(const std::vector<std::string>& ips);
  void MarkApplied(bool allow, const std::vector<std::string>& ips);
  void UnmarkApplied(bool allow, const std::vector<std::string>& ips);
  void MarkTrustPathsApplied(const std::vector<std::string>& ips);
  void UnmarkTrustPathsApplied(const std::vector<std::string>& ips);
  void UnmarkAllApplied();
  bool IsIPRuleApplied(bool allow, const std::string& ip);
  bool IsTrustPathsIPRuleApplied(const std::string& ip);

  // Queries.
  bool IsIPAllowed(const std::string& ip);
  bool IsIPDenied(const std::string& ip);
  bool IsIPTrustPaths(const std::string& ip);
  bool IsDomainAllowed(const std::string& name);
  bool IsDomainDenied(const std::string& name);
  bool IsAllowListEmpty();
  bool IsDenyListEmpty();
  bool IsTrustPathsListEmpty();
  std::vector<std::string> GetIPs(bool allow);
  std::vector<std::string> GetDomains(bool allow);
  std::vector<std::string> GetApps(bool allow);
  std::vector<std::string> GetTrustPathsIPs();
  AccessMap GetIPList(bool allow);
  AccessMap GetDomainList(bool allow);
  AccessMap GetAppIdList(bool allow);
  AccessMap GetTrustPathList();

  // Applying and reporting.
  base::Status Do(bool add);
  // Fails with the collected errors, one per line, as one error; succeeds
  // when none were collected. The collection is cleared.
  base::Status Error();
  base::Result<std::string> Marshal(bool pretty);
  std::string String();

  // The record's lock, for code that walks the lists directly.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mu_); }

  // The JSON form (keys of the saved record) and its reading.
  base::Json ToJson();
  static base::Result<std::unique_ptr<AccessControl>> FromJson(const base::Json& j);

 private:
  AccessList& list(bool allow) { return allow ? Allow : Deny; }
  bool contains(const AccessList& l, const std::string& ip) const;
  void addIPs(AccessList& l, int kind, std::string label, const std::vector<std::string>& ips);
  void collect(base::Error e);

  std::recursive_mutex mu_;
  bool vpnConnected_ = false;
  std::vector<base::Error> errors_;
  Handler aclHandler_;
};

// The one record, made empty on first use.
AccessControl* GetAccessControlInstance();
// Installs `record` as the one record unless one exists already; returns the
// record in force (`record` is dropped when it is not installed).
AccessControl* LoadAccessControlInstance(std::unique_ptr<AccessControl> record);

// Whether an address or network text is IPv6 (IPv4-mapped counts as IPv4).
// A text with "/" that is no network: the parse error; a text without "/"
// that is no address: true.
base::Result<bool> IsIPv6(std::string_view text);

// Prepares the private networks once, at service start.
void PreparePrivarteIpList();
// Loopback, link-local and the prepared private networks.
bool IsPrivateIP(std::string_view address);

}  // namespace common
