#include "common/cfgtables/smfpool.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "common/cfgtables/validators.h"
#include "common/utils/logger/log.h"

namespace cfgtables {
namespace {

constexpr std::string_view kTable = "smf_ip_range";

// What differs between the two families of pools. `Number` is the part of
// an address a pool is made of: all 32 bits of an IPv4 address, the first
// 64 bits of an IPv6 address.
struct V4 {
  using Number = uint32_t;
  static constexpr int kBits = 32;
  static constexpr int64_t kMinPrefix = 16, kMaxPrefix = 31;
  static constexpr std::string_view kType = "IPV4";
  static constexpr char kMark = '.';
  static constexpr std::string_view kBadStart = "Start IP is not valid IPV4 address";
  static constexpr std::string_view kBadPrefix = "Invalid Prefix for Ipv4, please enter in range of 16 to 31";
  static std::optional<Number> Parse(std::string_view s) { return ParseIPv4Number(s); }
  static std::string Text(Number n) { return Ipv4IntToString(n); }
};

struct V6 {
  using Number = uint64_t;
  static constexpr int kBits = 64;
  static constexpr int64_t kMinPrefix = 48, kMaxPrefix = 63;
  static constexpr std::string_view kType = "IPV6";
  static constexpr char kMark = ':';
  static constexpr std::string_view kBadStart = "Start IP is not valid IPV6 address";
  static constexpr std::string_view kBadPrefix = "Invalid Prefix for Ipv6, please enter in range of 48 to 63";
  static std::optional<Number> Parse(std::string_view s) { return ParseIPv6High64(s); }
  static std::string Text(Number n) { return Ipv6IntToString(n); }
};

// An address of the family: it holds the family's mark ("." or ":") and
// parses (an IPv4 address may be written IPv4-mapped, an IPv4 tail of an
// IPv6 address is part of it).
template <typename F>
std::optional<typename F::Number> AddressOf(std::string_view s) {
  if (s.find(F::kMark) == std::string_view::npos) return std::nullopt;
  return F::Parse(s);
}

template <typename N>
bool Overlaps(N stored_first, N stored_last, N first, N last) {
  return (stored_first <= first && first <= stored_last) || (stored_first <= last && last <= stored_last) ||
         (first <= stored_first && stored_last <= last);
}

}  // namespace

SmfIPRangeTable::SmfIPRangeTable()
    : RowTable("SmfIPRangeTable", {.Schema = "(id uuid PRIMARY KEY, name text, pool_type text, start_ip text, "
                                             "prefix int, end_ip text, upf_id text, upf_name text)",
                                   .CfgPrefix = CfgDataPrefixTalcore,
                                   .SecIndexes = {"name"},
                                   .RestPath = "/smf/ip/iprange"}) {}

namespace {

// The family's steps on a row whose start is an address: the bounds, the
// comparison with the stored pools of the family other than `self`, the
// bounds written into the row.
template <typename F>
base::Status PoolSteps(std::string_view cls, SmfIPRange& r, const Uuid& self,
                       const std::function<base::Result<std::vector<std::string>>()>& stored_rows) {
  using N = typename F::Number;
  auto start = AddressOf<F>(r.RangeStartIP);
  if (!start) return CheckFailed(cls, std::string(F::kBadStart));
  if (r.Prefix < F::kMinPrefix || r.Prefix > F::kMaxPrefix) return CheckFailed(cls, std::string(F::kBadPrefix));
  const N host = (N{1} << (F::kBits - r.Prefix)) - 1;
  const N first = *start & ~host;
  const N last = first | host;
  std::fputs(fmt::format("START IP {:x} END IP {:x}\n", first, last).c_str(), stdout);
  std::fflush(stdout);

  auto rows = stored_rows();
  if (!rows) return base::Fail(rows.error());
  for (const auto& text : *rows) {
    SmfIPRange p{};
    if (!ReadRow(text, p)) {
      logger::Errorf("Json Unmarshall failure while validating new pool config against old pool with value {}", text);
      continue;
    }
    if (p.PoolType != F::kType || p.ID == self) continue;
    auto f = AddressOf<F>(p.RangeStartIP), h = AddressOf<F>(p.RangeEndIP);
    if (!f || !h) {
      logger::Errorf("{}:stored pool {} has no {} range [{} - {}]; it is not compared", cls, p.IPPoolName, F::kType,
                     p.RangeStartIP, p.RangeEndIP);
      continue;
    }
    if (Overlaps(*f, *h, first, last))
      return CheckFailed(
          cls, fmt::format("Overlapping IP Pool detected for pool {} [{}/{}]", p.IPPoolName, p.RangeStartIP, p.Prefix));
  }
  r.RangeStartIP = F::Text(first);
  r.RangeEndIP = F::Text(last);
  logger::Infof("{}:pool {} from {} to {} prefix {} upf {}", cls, r.IPPoolName, r.RangeStartIP, r.RangeEndIP, r.Prefix,
                r.UpfID);
  return base::Ok();
}

}  // namespace

Validated SmfIPRangeTable::ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const {
  ValidateSteps<SmfIPRange> steps;
  steps.before_nid = [this, &nid](SmfIPRange& r) -> base::Status {
    auto dup = Exists(std::string(kTable), r.ID, "name", r.IPPoolName);
    if (!dup) return base::Fail(dup.error());
    if (*dup) return Fail("IpPool already exists");
    if (!IsValidIP(r.RangeStartIP)) return Fail("Start IP is not valid IP");
    // The stored pool this row replaces, if any, is not an overlap.
    const Uuid self = nid ? *nid : r.ID;
    auto stored = [this] { return AllRows(std::string(kTable)); };
    if (r.PoolType == V4::kType) return PoolSteps<V4>(cls_, r, self, stored);
    return PoolSteps<V6>(cls_, r, self, stored);
  };
  return Frame(data, nid, steps);
}

const SmfIPRangeTable& SmfIPRangeTableInstance() {
  static const SmfIPRangeTable t;
  return t;
}

}  // namespace cfgtables
