#include "common/cfgtables/registry.h"

#include "common/cfgtables/amf.h"

namespace cfgtables {

std::vector<std::pair<CfgDataType, const CfgBaseTable*>> RegisteredTables() {
  // One line per table, in the order of the table types.
  return {
      {CfgDataTypeAmfGlobal, &AmfGlobalTableInstance()},       {CfgDataTypeAmfPlmn, &AmfPlmnTableInstance()},
      {CfgDataTypeAmfPlmnSlice, &AmfPlmnSliceTableInstance()}, {CfgDataTypeAmfANInfo, &AmfAnInfoTableInstance()},
      {CfgDataTypeAmfTnla, &AmfTnlaTableInstance()},
  };
}

}  // namespace cfgtables
