// The configuration tables this package defines, by table type. Each table's
// file adds one line to RegisteredTables() (registry.cpp); `CfgTables` is
// built from this list.
#pragma once

#include <utility>
#include <vector>

#include "common/cfgtables/cfgdata.h"

namespace cfgtables {

std::vector<std::pair<CfgDataType, const CfgBaseTable*>> RegisteredTables();

}  // namespace cfgtables
