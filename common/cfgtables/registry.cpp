#include "common/cfgtables/registry.h"

#include "common/cfgtables/amf.h"
#include "common/cfgtables/edgetables.h"
#include "common/cfgtables/nfglobal.h"
#include "common/cfgtables/opstables.h"
#include "common/cfgtables/subscriber.h"
#include "common/cfgtables/talcglobal.h"

namespace cfgtables {

std::vector<std::pair<CfgDataType, const CfgBaseTable*>> RegisteredTables() {
  // One line per table, in the order of the table types.
  // clang-format off
  return {
      {CfgDataTypeTalcGlobal, &TalcGlobalTableInstance()},
      {CfgDataTypeAmfGlobal, &AmfGlobalTableInstance()},
      {CfgDataTypeAmfPlmn, &AmfPlmnTableInstance()},
      {CfgDataTypeAmfPlmnSlice, &AmfPlmnSliceTableInstance()},
      {CfgDataTypeAmfANInfo, &AmfAnInfoTableInstance()},
      {CfgDataTypePcfGlobal, &PcfGlobalTableInstance()},
      {CfgDataTypeAusfGlobal, &AusfGlobalTableInstance()},
      {CfgDataTypeSubsMgmt, &SubsMgmtTableInstance()},
      {CfgDataTypeTracingConfig, &TracingConfigTableInstance()},
      {CfgDataTypeUdmGlobal, &UdmGlobalTableInstance()},
      {CfgDataTypeAmfTnla, &AmfTnlaTableInstance()},
      {CfgDataTypeTaleHealth, &TaleHealthTableInstance()},
      {CfgDataTypeTler, &TlerTableInstance()},
      {CfgDataTypeTalopsGlobal, &TalOpsGlobalTableInstance()},
      {CfgDataTypeTalOpsUsers, &TalOpsUsersTableInstance()},
      {CfgDataTypeTalOpsSessions, &TalOpsSessionsTableInstance()},
  };
  // clang-format on
}

}  // namespace cfgtables
