// Fuzzes the configuration row reader over a record of every field kind.
// Whatever it reads writes and reads back to an equal record (an empty list of
// a field left out when empty reads back as absent: both are left out), and
// the array shape gives either a JSON array or no bytes. Every registered
// table then takes the input through its three row operations against an
// empty in-memory configuration server: a failure gives no bytes, and an
// array is a JSON array.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/json.h"
#include "common/cfgtables/memserver.h"
#include "common/cfgtables/shapes.h"
#include "common/cfgtables/testing/testrow.h"
#include "common/utils/logger/log.h"

using cfgtables::testing::KindsRow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    // The IP pool table writes each valid pool's bounds to standard output.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return true;
  }();
  (void)quiet;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  KindsRow row;
  bool readable = cfgtables::ReadRow(in, row).has_value();
  if (readable) {
    std::string written = cfgtables::WriteRow(row);
    KindsRow back;
    if (!cfgtables::ReadRow(written, back)) std::abort();
    if (!(cfgtables::testing::AsWritten(back) == cfgtables::testing::AsWritten(row))) std::abort();
    if (cfgtables::WriteRow(back) != written) std::abort();
  }

  std::string array = cfgtables::EncodeRows<KindsRow>("KindsTable", {"{}", std::string(in)});
  if (readable != !array.empty()) std::abort();
  if (readable && !base::ParseJson(array)) std::abort();

  static cfgtables::MemCfgServer server;
  cfgtables::CfgServer = &server;
  for (const auto& [name, table] : cfgtables::CfgTables()) {
    std::string rows = table->EncodeAsArray({std::string(in)});
    if (!rows.empty()) {
      auto parsed = base::ParseJson(rows);
      if (!parsed || !parsed->is_array() || parsed->size() != 1) std::abort();
    }
    (void)table->CheckDependecyForDelete(in);
    // The users' table hashes each password with a deliberately slow KDF.
    if (name == "talops_users") continue;
    cfgtables::Validated v = table->ValidateAndUpdateUUID(in, std::nullopt);
    if (v.err && (!v.data.empty() || !v.node_name.empty())) std::abort();
    if (!v.err && !base::ParseJson(v.data)) std::abort();
  }
  server.ClearQueries();
  return 0;
}
