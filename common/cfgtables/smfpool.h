// The session management function's IP pools, of scope talcore: each row
// names one IPv4 or IPv6 pool by a start address and a prefix length, and
// the UPF that serves it. Validation turns the start address and prefix into
// the pool's first and last address and refuses a pool that overlaps a
// stored pool of the same family. No node name is returned.
//
// An IPv4 pool covers the addresses that share the first `prefix` bits
// (16..31) of its start address. An IPv6 pool covers the addresses whose
// first 64 bits share the first `prefix` bits (48..63): a range of /64
// prefixes, compared on the first 64 bits alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cfgtables/rowjson.h"
#include "common/cfgtables/tablebase.h"

namespace cfgtables {

struct SmfIPRange {
  Uuid ID;
  std::string IPPoolName;
  std::string PoolType;      // "IPV4" or "IPV6"
  std::string RangeStartIP;  // rewritten by the table: the first address
  int64_t Prefix = 0;
  std::string RangeEndIP;  // written by the table: the last address
  std::string UpfID;       // the upf_ip_port of the serving UPF row
  std::string UpfName;

  template <typename V, typename R>
  static void Fields(V& f, R& r) {
    f("id", r.ID);
    f("name", r.IPPoolName);
    f("pool_type", r.PoolType);
    f("start_ip", r.RangeStartIP);
    f("prefix", r.Prefix);
    f("end_ip", r.RangeEndIP);
    f("upf_id", r.UpfID);
    f("upf_name", r.UpfName);
  }
};

// The IP pools. Validation, in order: the name is unique (asked under the id
// as read); the start is an address; "IPV4" takes the IPv4 steps, any other
// type the IPv6 steps: the start's family, the prefix range, the bounds
// (also written to standard output as "START IP %x END IP %x"), the stored
// pools of exactly that type compared, the bounds written into the row.
//
// A pool is not compared with the stored pool it will replace (the one with
// the id the row is stored under), so storing a pool again with its range
// unchanged passes; a stored pool that cannot be read, or whose addresses
// are not of its type, is skipped with an error line.
class SmfIPRangeTable final : public RowTable<SmfIPRange> {
 public:
  SmfIPRangeTable();
  Validated ValidateAndUpdateUUID(std::string_view data, std::optional<Uuid> nid) const override;
};

const SmfIPRangeTable& SmfIPRangeTableInstance();

}  // namespace cfgtables
