// Fuzzes the configuration row reader over a record of every field kind.
// Whatever it reads writes and reads back to an equal record (an empty list of
// a field left out when empty reads back as absent: both are left out), and
// the array shape gives either a JSON array or no bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/json.h"
#include "common/cfgtables/shapes.h"
#include "common/cfgtables/testrow.h"
#include "common/utils/logger/log.h"

using cfgtables::testing::KindsRow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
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
  return 0;
}
