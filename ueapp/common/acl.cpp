/*
 * Parses addresses and networks, keeps them in allow, deny and trust-path maps, and calls a
 * registered handler when those maps change. A text being added goes through addIPs, which tests
 * it for conflicts, chooses its key and stores it; with the connected flag set, Do(true) follows.
 * Removal marks entries, runs Do(false) while they are still listed, then erases them. Refused
 * texts and handler failures during an add gather in errors_ until Error is called. Methods here
 * call one another with the lock held, so it has to be re-entrant. The record can be saved as JSON
 * and installed again as the process's single instance.
 */
#include "ueapp/common/acl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"
#include "ueapp/common/state.h"

namespace common {

// ---- addresses and networks ----

namespace {

// IPv4-mapped IPv6 (::ffff:a.b.c.d).
bool IsMapped(const uint8_t* b) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, prefix, 12) == 0;
}

}  // namespace

std::optional<IPNet> ParseIP(std::string_view text) {
  std::string s(text);
  IPNet n;
  if (::inet_pton(AF_INET, s.c_str(), n.bytes) == 1) {
    n.family = 4;
    n.bits = 32;
    return n;
  }
  uint8_t b6[16];
  if (s.find(':') != std::string::npos && ::inet_pton(AF_INET6, s.c_str(), b6) == 1) {
    if (IsMapped(b6)) {
      n.family = 4;
      std::memcpy(n.bytes, b6 + 12, 4);
      n.bits = 32;
    } else {
      n.family = 6;
      std::memcpy(n.bytes, b6, 16);
      n.bits = 128;
    }
    return n;
  }
  return std::nullopt;
}

base::Result<IPNet> ParseCIDR(std::string_view text) {
  auto bad = [&] { return base::Failf("invalid CIDR address: {}", text); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto addr = ParseIP(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // At most three digits are let through, so the sum below stays at 999 or less and cannot
  // overflow before the range check.
  if (!addr || len.empty() || len.size() > 3) return bad();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  // An IPv4-mapped address written in IPv6 form takes an IPv6 prefix length.
  bool v6text = text.substr(0, slash).find(':') != std::string_view::npos;
  // The limit follows the way the text is written, not the parsed family, because a mapped address
  // has already been folded to family 4 at this point.
  int max = v6text ? 128 : 32;
  if (bits > max) return bad();
  if (v6text && addr->family == 4) {
    if (bits < 96) return bad();
    bits -= 96;
  }
  IPNet n = *addr;
  n.bits = bits;
  int bytes = n.family == 4 ? 4 : 16;
  for (int i = 0; i < bytes; i++) {
    // keep is the number of leading bits that survive in this byte. For /12 it is 8, 4, 0, 0;
    // shifting 0xff00 right by these and cutting to eight bits gives the masks 0xff, 0xf0, 0x00,
    // 0x00.
    int keep = std::clamp(bits - 8 * i, 0, 8);
    n.bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return n;
}

// Compares just the leading bits of this network; the prefix length of addr plays no part. An
// unset network (family 0) contains nothing, and the two families never match each other.
bool IPNet::Contains(const IPNet& addr) const {
  if (family == 0 || addr.family != family) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(bytes, addr.bytes, full) != 0) return false;
  // This return is also needed for bounds: with a /128, full is 16 and bytes[16] would lie past
  // the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff00 >> rest);
  return (bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::string IPNetString(const IPNet& n, bool with_prefix) {
  // Zero-filled, so the result is an empty address text if the conversion fails.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(n.family == 4 ? AF_INET : AF_INET6, n.bytes, buf, sizeof buf);
  std::string s = buf;
  if (with_prefix) s += "/" + std::to_string(n.bits);
  return s;
}

// A map that was never made counts the same as an empty one. A domain whose lookup gave no
// addresses still makes the list non-empty, unlike the test in HardDelIPs, which looks at IPList
// alone.
bool AccessList::Empty() const {
  auto empty = [](const std::optional<AccessMap>& m) { return !m || m->empty(); };
  return empty(IPList) && empty(Domain) && empty(AppId);
}

// ---- the record ----

namespace {

// Tells addIPs which refusals and log texts apply. The list is passed separately, so a caller must
// keep the two in step.
enum Kind { kAllow = 0, kDeny = 1, kTrust = 2 };

std::vector<std::string> Keys(const std::optional<AccessMap>& m) {
  std::vector<std::string> out;
  if (m) {
    for (auto& [k, v] : *m) out.push_back(k);
  }
  return out;
}

// net is set just for keys with a prefix length. A plain address has no slash, so ParseCIDR fails,
// net stays empty and the entry is found by its exact text.
AccessAttributes Entry(const std::string& key, std::string label) {
  AccessAttributes a;
  a.Label = std::move(label);
  if (auto n = ParseCIDR(key)) a.net = *n;
  return a;
}

}  // namespace

AccessControl& AccessControl::WithAclHandler(Handler h) {
  std::lock_guard l(mu_);
  aclHandler_ = std::move(h);
  return *this;
}
// Without a handler Do succeeds at once, so the lists can still be changed but nothing is applied.
AccessControl& AccessControl::WithoutAclHandler() {
  std::lock_guard l(mu_);
  aclHandler_ = nullptr;
  return *this;
}
AccessControl& AccessControl::WithSia(bool b) {
  std::lock_guard l(mu_);
  IsSia = b;
  return *this;
}
AccessControl& AccessControl::WithXdr(bool b) {
  std::lock_guard l(mu_);
  IsXdr = b;
  return *this;
}
AccessControl& AccessControl::WithSpa(bool b) {
  std::lock_guard l(mu_);
  IsSpa = b;
  return *this;
}
// Sets the flag and nothing more. Entries added while it was false are not applied here; the
// handler next runs on a later add, a removal or a direct Do.
AccessControl& AccessControl::WithVpnConnected(bool b) {
  std::lock_guard l(mu_);
  vpnConnected_ = b;
  return *this;
}
bool AccessControl::IsSiaEnabled() {
  std::lock_guard l(mu_);
  return IsSia;
}
bool AccessControl::IsXdrEnabled() {
  std::lock_guard l(mu_);
  return IsXdr;
}
bool AccessControl::IsSpaEnabled() {
  std::lock_guard l(mu_);
  return IsSpa;
}
bool AccessControl::IsVpnConnected() {
  std::lock_guard l(mu_);
  return vpnConnected_;
}

// The caller holds the lock. An empty error is dropped, so the outcome of a call that succeeded
// can be passed in without a test.
void AccessControl::collect(base::Error e) {
  if (e) errors_.push_back(std::move(e));
}

// Looks for the exact key first, then for a stored network that covers the address. A text with a
// prefix length can match by the exact key alone, because ParseIP rejects it. The caller must hold
// the lock, and the scan is linear in the size of the list.
bool AccessControl::contains(const AccessList& l, const std::string& ip) const {
  if (!l.IPList) return false;
  if (l.IPList->contains(ip)) return true;
  auto addr = ParseIP(ip);
  if (!addr) return false;
  for (auto& [key, attr] : *l.IPList) {
    if (attr.net && attr.net->Contains(*addr)) return true;
  }
  return false;
}

// Shared by the three kinds of list; the caller holds the lock. A text that is refused or cannot
// be parsed is passed over and the rest go on, so one call may be partly successful. Refusals are
// collected for Error, while parse failures go to the log.
void AccessControl::addIPs(AccessList& l, int kind, std::string label, const std::vector<std::string>& ips) {
  if (!l.IPList) l.IPList.emplace();
  for (const auto& text : ips) {
    // Compares the spelling before any parsing. Forms such as 0/1, which ParseCIDR does not
    // accept, are therefore reported to the caller and not just logged further down.
    if (kind == kAllow && defaultIPList.contains(text)) {
      collect(base::Errorf("IP[{}] is not allowed. Rejecting it. ", text));
      continue;
    }
    // The conflict test: the text as given, and its canonical network, so a
    // network never stands in both lists under two spellings.
    auto canonical = ParseCIDR(text);
    std::string ckey = canonical ? IPNetString(*canonical, true) : text;
    auto conflicts = [&](const AccessList& other) {
      return contains(other, text) || (ckey != text && contains(other, ckey));
    };
    if (kind == kAllow && conflicts(Deny)) {
      collect(base::Errorf("IP[{}] is already in Denied List", text));
      continue;
    }
    if (kind == kDeny && conflicts(Allow)) {
      collect(base::Errorf("IP[{}] is already in Allowed List", text));
      continue;
    }
    if (kind == kTrust && contains(TrustPaths, text)) {
      collect(base::Errorf("IP[{}] is already in TrustPaths List", text));
      continue;
    }
    std::string key;
    if (ParseIP(text)) {
      // An address keeps the spelling it came in, so later marks and deletes have to use that same
      // text.
      key = text;
    } else if (!canonical) {
      if (kind == kAllow) {
        logger::Errorf("CIDR parsing failed..ERROR: {}", canonical.error());
      } else if (kind == kDeny) {
        logger::Errorf("CIDR[{}] parsing failed..ERROR: {}", text, canonical.error());
      } else {
        logger::Errorf("WithTrustPathsIP:CIDR[{}] parsing failed..ERROR: {}", text, canonical.error());
      }
      continue;
    } else {
      key = ckey;
      if (label != "local") label = key == text ? "" : text;
    }
    auto it = l.IPList->find(key);
    if (it != l.IPList->end()) {
      // Just the label changes on a known key, so the deletion mark, the applied flag and a loaded
      // backup route survive a repeated add.
      it->second.Label = label;
    } else {
      l.IPList->emplace(key, Entry(key, label));
    }
  }
  // Runs once per call, after the loop, so the handler sees the whole batch. It also runs when the
  // batch was empty or wholly refused, which lets an empty WithIP serve as a request to apply the
  // lists.
  if (vpnConnected_) collect(base::ErrOf(Do(true)));
}

// The outcome is not returned: callers learn of refused texts and handler failures from Error.
AccessControl& AccessControl::WithIP(bool allow, const std::string& label, const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  addIPs(list(allow), allow ? kAllow : kDeny, label, ips);
  return *this;
}

AccessControl& AccessControl::WithTrustPathsIP(const std::string& label, const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  if (!TrustPaths.IPList) logger::Info("WithTrustPathsIP: Preparing TrustPaths Cache");
  addIPs(TrustPaths, kTrust, label, ips);
  return *this;
}

namespace {

// The addresses of a name from the system resolver, each once, in its order.
base::Result<std::vector<std::string>> LookupIP(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing one socket type keeps getaddrinfo from giving the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Failf("lookup {}: {}", name, ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // One name may still bring an address twice, for example when the hosts file repeats it.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

// Takes the names one by one: records the domain, resolves it, then adds its addresses with the
// domain name as their label. That label is the link WithoutDomains uses to find them again. An
// address shared by two domains carries the label of the one added last.
AccessControl& AccessControl::WithDomains(bool allow, const std::vector<std::string>& domains) {
  for (const auto& name : domains) {
    {
      // A short scope of its own, so that the lock is released before the lookup. The domain is
      // entered first and stays listed even if it cannot be resolved.
      std::lock_guard l(mu_);
      auto& d = list(allow).Domain;
      if (!d) d.emplace();
      (*d)[name] = AccessAttributes{};
    }
    // A slow resolver must not block other users of the record, so the lists may have changed when
    // the lock is taken again. This holds if the calling thread does not already own the lock,
    // since a re-entrant lock is free only after its outermost release.
    auto addrs = LookupIP(name);  // without the lock
    std::lock_guard l(mu_);
    if (!addrs) {
      collect(addrs.error());
      continue;
    }
    addIPs(list(allow), allow ? kAllow : kDeny, name, *addrs);
    // Error empties the collection and hands it over as one joined error, which is put straight
    // back. Nothing is lost for the caller, and what was collected so far now counts as a single
    // item.
    collect(base::ErrOf(Error()));
  }
  return *this;
}

AccessControl& AccessControl::WithoutIP(bool allow, const std::vector<std::string>& ips) {
  HardDelIPs(allow, ips);
  return *this;
}

AccessControl& AccessControl::WithoutTrustPathsIPs(const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  logger::Info("WithoutTrustPathsIPs");
  HardDelTrustPathsIPs(ips);
  return *this;
}

// Removes the addresses labelled with these domains, then the domains themselves. An address whose
// label was taken over by another domain stays, because the label is the one thing compared.
AccessControl& AccessControl::WithoutDomains(bool allow, const std::vector<std::string>& domains) {
  std::lock_guard l(mu_);
  auto& lst = list(allow);
  if (!lst.Domain) return *this;
  // Keys are gathered first because HardDelIPs erases from the very map this loop walks.
  std::vector<std::string> keys;
  if (lst.IPList) {
    for (auto& [k, a] : *lst.IPList) {
      if (std::find(domains.begin(), domains.end(), a.Label) != domains.end()) keys.push_back(k);
    }
  }
  HardDelIPs(allow, keys);
  logger::Infof("Deleting Domains from {} DomainList cache", allow ? "Allow" : "Deny");
  for (auto& d : domains) lst.Domain->erase(d);
  return *this;
}

// The handler receives just a bool, so the marks are what tells it which entries are meant. They
// are set and cleared under one hold of the lock, so other threads going through these methods
// never see them. The entries stay in the list, and the connected flag is not consulted.
void AccessControl::SoftDelIPs(bool allow, const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  MarkDel(allow, ips);
  base::IgnoreError(Do(false), "the route handler logs each route it could not change");
  UnmarkDel(allow, ips);
}

void AccessControl::SoftDelTrustPathsIPs(const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  logger::Info("SoftDelTrustPathsIPs");
  MarkTrustPathsDel(ips);
  base::IgnoreError(Do(false), "the route handler logs each route it could not change");
  UnmarkTrustPathsDel(ips);
}

void AccessControl::HardDelIPs(bool allow, const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  SoftDelIPs(allow, ips);
  auto& m = list(allow).IPList;
  for (auto& ip : ips) {
    logger::Infof("Deleting IP[{}] from {} IPList cache", ip, allow ? "Allow" : "Deny");
    if (m) m->erase(ip);
  }
  // An Allow list without addresses stands for all traffic, so removing the last one calls for a
  // second handler run with true. Removing the last Allow entry while connected therefore gives
  // the handler false, then true.
  if (allow && (!m || m->empty())) {
    if (vpnConnected_) {
      logger::Info("Adding Default VPN route");
      base::IgnoreError(Do(true), "the route handler logs each route it could not change");
    } else {
      logger::Info("Skip adding default VPN route ");
    }
  }
}

// The handler again runs before the entries go, but there is no second run when the list becomes
// empty.
void AccessControl::HardDelTrustPathsIPs(const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  logger::Info("HardDelTrustPathsIPs");
  SoftDelTrustPathsIPs(ips);
  for (auto& ip : ips) {
    logger::Infof("Deleting IP[{}] from TrustPaths IPList cache", ip);
    if (TrustPaths.IPList) TrustPaths.IPList->erase(ip);
  }
}

namespace {
// Keys that are not stored are passed over, and find is used so that no entry is created by
// accident.
template <typename F>
void ForKeys(std::optional<AccessMap>& m, const std::vector<std::string>& ips, F f) {
  if (!m) return;
  for (auto& ip : ips) {
    auto it = m->find(ip);
    if (it != m->end()) f(it->second);
  }
}
}  // namespace

void AccessControl::MarkDel(bool allow, const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  ForKeys(list(allow).IPList, ips, [](AccessAttributes& a) { a.MarkDel = true; });
}
void AccessControl::UnmarkDel(bool allow, const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  ForKeys(list(allow).IPList, ips, [](AccessAttributes& a) { a.MarkDel = false; });
}
void AccessControl::MarkTrustPathsDel(const std::vector<std::string>&) {}
void AccessControl::UnmarkTrustPathsDel(const std::vector<std::string>&) {}
void AccessControl::MarkApplied(bool allow, const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  ForKeys(list(allow).IPList, ips, [](AccessAttributes& a) { a.applied = true; });
}
void AccessControl::UnmarkApplied(bool allow, const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  ForKeys(list(allow).IPList, ips, [](AccessAttributes& a) { a.applied = false; });
}
void AccessControl::MarkTrustPathsApplied(const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  ForKeys(TrustPaths.IPList, ips, [](AccessAttributes& a) { a.applied = true; });
}
void AccessControl::UnmarkTrustPathsApplied(const std::vector<std::string>& ips) {
  std::lock_guard l(mu_);
  ForKeys(TrustPaths.IPList, ips, [](AccessAttributes& a) { a.applied = false; });
}
// Allow and Deny alone are reset; trust paths keep their applied flags.
void AccessControl::UnmarkAllApplied() {
  std::lock_guard l(mu_);
  for (auto* m : {&Allow.IPList, &Deny.IPList}) {
    if (*m) {
      for (auto& [k, a] : **m) a.applied = false;
    }
  }
}
// Looks up the exact key, unlike IsIPAllowed: an address inside an applied network is not itself
// reported as applied.
bool AccessControl::IsIPRuleApplied(bool allow, const std::string& ip) {
  std::lock_guard l(mu_);
  auto& m = list(allow).IPList;
  if (!m) return false;
  auto it = m->find(ip);
  return it != m->end() && it->second.applied;
}
bool AccessControl::IsTrustPathsIPRuleApplied(const std::string& ip) {
  std::lock_guard l(mu_);
  auto& m = TrustPaths.IPList;
  if (!m) return false;
  auto it = m->find(ip);
  return it != m->end() && it->second.applied;
}

// Answers whether a listed entry covers the address. With an empty Allow list it returns false, so
// a caller for whom empty means everything must also ask IsAllowListEmpty.
bool AccessControl::IsIPAllowed(const std::string& ip) {
  std::lock_guard l(mu_);
  return contains(Allow, ip);
}
bool AccessControl::IsIPDenied(const std::string& ip) {
  std::lock_guard l(mu_);
  return contains(Deny, ip);
}
bool AccessControl::IsIPTrustPaths(const std::string& ip) {
  std::lock_guard l(mu_);
  return contains(TrustPaths, ip);
}
// Compares the whole name; a name below a listed domain does not match.
bool AccessControl::IsDomainAllowed(const std::string& name) {
  std::lock_guard l(mu_);
  return Allow.Domain && Allow.Domain->contains(name);
}
bool AccessControl::IsDomainDenied(const std::string& name) {
  std::lock_guard l(mu_);
  return Deny.Domain && Deny.Domain->contains(name);
}
bool AccessControl::IsAllowListEmpty() {
  std::lock_guard l(mu_);
  return Allow.Empty();
}
bool AccessControl::IsDenyListEmpty() {
  std::lock_guard l(mu_);
  return Deny.Empty();
}
bool AccessControl::IsTrustPathsListEmpty() {
  std::lock_guard l(mu_);
  return TrustPaths.Empty();
}
std::vector<std::string> AccessControl::GetIPs(bool allow) {
  std::lock_guard l(mu_);
  return Keys(list(allow).IPList);
}
std::vector<std::string> AccessControl::GetDomains(bool allow) {
  std::lock_guard l(mu_);
  return Keys(list(allow).Domain);
}
std::vector<std::string> AccessControl::GetApps(bool allow) {
  std::lock_guard l(mu_);
  return Keys(list(allow).AppId);
}
std::vector<std::string> AccessControl::GetTrustPathsIPs() {
  std::lock_guard l(mu_);
  return Keys(TrustPaths.IPList);
}
// The result is a copy, so it can be walked without the lock but does not follow later changes. A
// map that was never made comes back empty.
AccessMap AccessControl::GetIPList(bool allow) {
  std::lock_guard l(mu_);
  return list(allow).IPList.value_or(AccessMap{});
}
AccessMap AccessControl::GetDomainList(bool allow) {
  std::lock_guard l(mu_);
  return list(allow).Domain.value_or(AccessMap{});
}
AccessMap AccessControl::GetAppIdList(bool allow) {
  std::lock_guard l(mu_);
  return list(allow).AppId.value_or(AccessMap{});
}
AccessMap AccessControl::GetTrustPathList() {
  std::lock_guard l(mu_);
  return TrustPaths.IPList.value_or(AccessMap{});
}

// The lock stays held during the call. The handler may use the record from its own thread, but it
// must not wait for another thread that needs the record, or both would hang.
base::Status AccessControl::Do(bool add) {
  std::lock_guard l(mu_);
  logger::Infof("AclHandler: {}", base::GoBool(add));
  if (!aclHandler_) return base::Ok();
  return aclHandler_(add);
}

base::Status AccessControl::Error() {
  std::lock_guard l(mu_);
  if (errors_.empty()) return base::Ok();
  std::string text;
  for (size_t i = 0; i < errors_.size(); i++) {
    if (i) text += '\n';
    text += errors_[i].Text();
  }
  // Cleared before returning, so a second call succeeds unless something new was collected.
  errors_.clear();
  return base::Fail(base::Error::New(std::move(text)));
}

// ---- JSON ----

namespace {

// A map that was never made is written as null and an empty one as {}, which keeps the two apart
// when the record is loaded.
base::Json MapJson(const std::optional<AccessMap>& m) {
  if (!m) return nullptr;
  base::Json j = base::Json::object();
  for (auto& [k, a] : *m) {
    base::Json e = base::Json::object();
    e["Label"] = a.Label;
    e["MarkDel"] = a.MarkDel;
    if (a.BackupRoute) e["backup_route"] = *a.BackupRoute;
    j[k] = std::move(e);
  }
  return j;
}

base::Json ListJson(const AccessList& l) {
  base::Json j = base::Json::object();
  j["ip_list"] = MapJson(l.IPList);
  j["domain"] = MapJson(l.Domain);
  j["app_id"] = MapJson(l.AppId);
  return j;
}

// A missing or null value leaves out unset. Keys are taken as saved, and parse_keys rebuilds the
// parsed network, which is not in the JSON; without it, loaded networks would match by exact text
// alone. On failure out may be half filled, so the caller has to throw it away.
base::Status MapFromJson(const base::Json* j, std::optional<AccessMap>& out, bool parse_keys) {
  if (!j || j->is_null()) return base::Ok();
  if (!j->is_object()) return base::Failf("access list: an object was expected, not {}", j->type_name());
  out.emplace();
  for (auto& [k, v] : j->items()) {
    AccessAttributes a = parse_keys ? Entry(k, "") : AccessAttributes{};
    if (!v.is_null()) {
      if (!v.is_object()) return base::Failf("access list entry {}: an object was expected", k);
      if (!base::ReadKey(v, "Label", a.Label) || !base::ReadKey(v, "MarkDel", a.MarkDel)) {
        return base::Failf("access list entry {}: a field has the wrong type", k);
      }
      if (auto* r = base::FindKey(v, "backup_route"); r && !r->is_null()) a.BackupRoute = *r;
    }
    (*out)[k] = std::move(a);
  }
  return base::Ok();
}

base::Status ListFromJson(const base::Json* j, AccessList& out) {
  if (!j || j->is_null()) return base::Ok();
  if (!j->is_object()) return base::Failf("access list: an object was expected, not {}", j->type_name());
  if (auto s = MapFromJson(base::FindKey(*j, "ip_list"), out.IPList, true); !s) return s;
  if (auto s = MapFromJson(base::FindKey(*j, "domain"), out.Domain, false); !s) return s;
  return MapFromJson(base::FindKey(*j, "app_id"), out.AppId, false);
}

}  // namespace

// The connected flag, the handler and the collected errors are left out; a loaded record starts
// without them.
base::Json AccessControl::ToJson() {
  std::lock_guard l(mu_);
  base::Json j = base::Json::object();
  j["allow"] = ListJson(Allow);
  j["deny"] = ListJson(Deny);
  j["trustpaths"] = ListJson(TrustPaths);
  j["IsSia"] = IsSia;
  j["IsXdr"] = IsXdr;
  j["IsSpa"] = IsSpa;
  return j;
}

// Fills a new record that no other thread can see yet, so no lock is needed. The first error ends
// the reading and drops the partly filled record.
base::Result<std::unique_ptr<AccessControl>> AccessControl::FromJson(const base::Json& j) {
  if (!j.is_object()) return base::Failf("access control: an object was expected, not {}", j.type_name());
  auto ac = std::make_unique<AccessControl>();
  if (auto s = ListFromJson(base::FindKey(j, "allow"), ac->Allow); !s) return base::Fail(s.error());
  if (auto s = ListFromJson(base::FindKey(j, "deny"), ac->Deny); !s) return base::Fail(s.error());
  if (auto s = ListFromJson(base::FindKey(j, "trustpaths"), ac->TrustPaths); !s) return base::Fail(s.error());
  if (!base::ReadKey(j, "IsSia", ac->IsSia) || !base::ReadKey(j, "IsXdr", ac->IsXdr) ||
      !base::ReadKey(j, "IsSpa", ac->IsSpa)) {
    return base::Failf("access control: a flag has the wrong type");
  }
  return ac;
}

base::Result<std::string> AccessControl::Marshal(bool pretty) {
  base::Json j = ToJson();
  return pretty ? j.dump(4) : j.dump();
}

// Covers addresses and domains of Allow and Deny; trust paths and applications are not shown. An
// empty list leaves an empty line under its heading.
std::string AccessControl::String() {
  std::lock_guard l(mu_);
  auto lines = [](const std::optional<AccessMap>& m) {
    std::string s;
    for (auto& k : Keys(m)) {
      if (!s.empty()) s += '\n';
      s += "- " + k;
    }
    return s;
  };
  return fmt::format("Allowed IPs:\n{}\nDenied IPs:\n{}\nAllowed Domains:\n{}\nDenied Domains:\n{}",
                     lines(Allow.IPList), lines(Deny.IPList), lines(Allow.Domain), lines(Deny.Domain));
}

// ---- the one record ----

namespace {
// Guards the pointer, not the contents of the record, which has its own lock.
std::mutex g_instance_mu;
AccessControl* g_instance = nullptr;  // lives until the process ends
}  // namespace

AccessControl* GetAccessControlInstance() {
  std::lock_guard l(g_instance_mu);
  if (!g_instance) {
    g_instance = new AccessControl();
    // AppId is left unset, so a new record is saved with app_id as null and the other two maps as
    // {}.
    for (auto* lst : {&g_instance->Allow, &g_instance->Deny, &g_instance->TrustPaths}) {
      lst->IPList.emplace();
      lst->Domain.emplace();
    }
  }
  return g_instance;
}

// Takes effect just before the first GetAccessControlInstance call, since that call creates a
// record. An existing record is never replaced, so pointers already handed out stay valid. With no
// record in force and a null argument the result is null.
AccessControl* LoadAccessControlInstance(std::unique_ptr<AccessControl> record) {
  std::lock_guard l(g_instance_mu);
  if (!g_instance && record) g_instance = record.release();
  return g_instance;
}

// ---- address classes ----

base::Result<bool> IsIPv6(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto n = ParseCIDR(text);
    if (!n) return base::Fail(n.error());
    return n->family == 6;
  }
  auto a = ParseIP(text);
  return !a || a->family == 6;
}

namespace {
std::mutex g_private_mu;
std::vector<IPNet> g_private_blocks;
}  // namespace

// Blocks are appended to the shared list, so calling it again would store them a second time.
void PreparePrivarteIpList() {
  std::vector<std::string> shown;
  std::lock_guard l(g_private_mu);
  for (const char* cidr : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "::1/128",
                           "fe80::/10", "fc00::/7"}) {
    auto n = ParseCIDR(cidr);
    if (n) g_private_blocks.push_back(*n);
  }
  for (auto& n : g_private_blocks) shown.push_back(IPNetString(n, true));
  logger::Infof("PrivateList = {}", base::GoList(shown));
}

bool IsPrivateIP(std::string_view address) {
  auto a = ParseIP(address);
  if (!a) return false;
  // Built once, on the first call, and valid without the preparation step. The literals parse, so
  // the results can be dereferenced directly. The two multicast blocks are in this table and not
  // in the prepared list.
  static const IPNet always[] = {
      *ParseCIDR("127.0.0.0/8"), *ParseCIDR("::1/128"),      *ParseCIDR("169.254.0.0/16"),
      *ParseCIDR("fe80::/10"),   *ParseCIDR("224.0.0.0/24"), *ParseCIDR("ff02::/16"),
  };
  for (auto& n : always) {
    if (n.Contains(*a)) return true;
  }
  std::lock_guard l(g_private_mu);
  for (auto& n : g_private_blocks) {
    if (n.Contains(*a)) return true;
  }
  return false;
}

}  // namespace common
