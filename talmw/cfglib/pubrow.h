// What the owners of configuration records share in their row callbacks:
// the published row read into its record, and the log level a row names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/base/error.h"
#include "common/cfgtables/cfgdata.h"
#include "common/cfgtables/rowjson.h"
#include "common/utils/logger/log.h"

namespace cfglib {

// Reads a published row's JSON into `row`, after the debug line that shows
// what came.
template <typename Row>
base::Status ReadPubRow(const cfgtables::CfgData& data, Row& row) {
  logger::Debugf("Received. DataType:{}, DataOp:{}, JsonData:{}", cfgtables::S(data.DataType),
                 cfgtables::S(data.DataOp), data.DataJSON);
  return cfgtables::ReadRow(data.DataJSON, row);
}

// The process log level that a row's text names, in any case ("Info",
// "DEBUG", "warning"); none for another text.
std::optional<uint32_t> LogLevelOf(std::string_view text);

}  // namespace cfglib
