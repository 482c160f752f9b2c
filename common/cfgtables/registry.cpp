#include "common/cfgtables/registry.h"

namespace cfgtables {

std::vector<std::pair<CfgDataType, const CfgBaseTable*>> RegisteredTables() {
  // One line per table, in the order of the table types:
  //   {CfgDataTypeTalcGlobal, &TalcGlobalTableInstance()},
  return {};
}

}  // namespace cfgtables
