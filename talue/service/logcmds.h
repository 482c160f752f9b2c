// The commands on the service's log: a line from the window, the level, and
// the clean-up and rotation settings of the log manager.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/json.h"
#include "talue/service/request.h"

namespace talue {

// The level's title as the window shows it ("Info", ...).
std::string LevelTitle(uint32_t level);

Answer OnLogMsg(const base::Json& req);
Answer OnLogConfig(const base::Json& req);
Answer OnGetLogLevel(const base::Json& req);
Answer OnShowLogSetting(const base::Json& req);
// Applied in order up to the first member that does not read; the reply
// says "Done" or "Failed".
Answer OnLogCleanupSetting(const base::Json& req);
Answer OnLogRotationSetting(const base::Json& req);

}  // namespace talue
