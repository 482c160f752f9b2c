/*
 * Builds the list that pairs each configuration table type with the table object that handles it.
 * The objects come from accessor functions that return references, and the list stores their
 * addresses, so whoever receives it must not delete them.
 */
#include "common/cfgtables/registry.h"

#include "common/cfgtables/amf.h"
#include "common/cfgtables/edgetables.h"
#include "common/cfgtables/n3iwfnodes.h"
#include "common/cfgtables/nfglobal.h"
#include "common/cfgtables/opstables.h"
#include "common/cfgtables/smf.h"
#include "common/cfgtables/smfpool.h"
#include "common/cfgtables/subscriber.h"
#include "common/cfgtables/talcglobal.h"
#include "common/cfgtables/upfnodes.h"

namespace cfgtables {

// The list is built anew on each call, but the operations accessors return function-local statics,
// so repeated calls give the same addresses for them. Those tables are constructed when first
// asked for, which makes a call from another static initialiser independent of the order in which
// source files are initialised. A new table needs its header included above and its line placed by
// its type; a pointer to a temporary here would dangle.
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
      {CfgDataTypeSmfGlobal, &SmfGlobalTableInstance()},
      {CfgDataTypeSmfDnn, &SmfDnnTableInstance()},
      {CfgDataTypeSmfIPRange, &SmfIPRangeTableInstance()},
      {CfgDataTypeSmfUpfInfo, &SmfUpfInfoTableInstance()},
      {CfgDataTypeSmfUpfSelection, &SmfUpfSelectionInfoTableInstance()},
      {CfgDataTypeAusfGlobal, &AusfGlobalTableInstance()},
      {CfgDataTypeSmfDnnIPPoolMap, &SmfDnnIPPoolMapTableInstance()},
      {CfgDataTypeSubsMgmt, &SubsMgmtTableInstance()},
      {CfgDataTypeTracingConfig, &TracingConfigTableInstance()},
      {CfgDataTypeUpfFpm, &UpfFpmTableInstance()},
      {CfgDataTypeUpfSess, &UpfSessTableInstance()},
      {CfgDataTypeUpfN4fe, &UpfN4FeTableInstance()},
      {CfgDataTypeN3iwfSess, &N3iwfSessTableInstance()},
      {CfgDataTypeN3iwfN2Ctxt, &N3iwfN2CtxtTableInstance()},
      {CfgDataTypeN3iwfN2fe, &N3iwfN2FeTableInstance()},
      {CfgDataTypeN3iwfEap5g, &N3iwfEap5gTableInstance()},
      {CfgDataTypeN3iwfNwu, &N3iwfNwuTableInstance()},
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
