/*
 * Supplies the descriptions of two edge-scope tables and one shared instance of each. The
 * descriptions go to the base constructor, and fields not named there, such as IsSingle, stay
 * false.
 */
#include "common/cfgtables/edgetables.h"

namespace cfgtables {

TaleHealthTable::TaleHealthTable()
    : EdgeNodeTable("TaleHealthTable",
                    {.Schema = "(id uuid PRIMARY KEY, talops_http_url text, talops_taledge_status_interval int, "
                               "node_name text, log_level text, talcore_name text)",
                     .CfgPrefix = CfgDataPrefixTaledge,
                     .SecIndexes = {"node_name"},
                     .RestPath = "/talehealth"}) {}

TlerTable::TlerTable()
    : EdgeNodeTable("TlerTable", {.Schema = "(id uuid PRIMARY KEY, node_name text, log_level text)",
                                  .CfgPrefix = CfgDataPrefixTaledge,
                                  .SecIndexes = {"node_name"},
                                  .RestPath = "/tler"}) {}

// Built on the first call, so code that runs during static initialisation can already use it.
const TaleHealthTable& TaleHealthTableInstance() {
  static const TaleHealthTable t;
  return t;
}
const TlerTable& TlerTableInstance() {
  static const TlerTable t;
  return t;
}

}  // namespace cfgtables
