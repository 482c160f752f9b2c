// The user access report: tells the client service which user uses the
// service from this computer and keeps what it answers (the user's address
// and whereabouts) as the UE configuration's user information, which test
// and event reports carry.
#pragma once

#include "common/base/error.h"
#include "common/base/json.h"
#include "ueapp/common/records.h"

namespace app {

// Builds the user information (SUPI, user id, version, system, host record),
// stores it, POSTs it to TalClServer + "/ueaccess" and merges the answer into
// it: keys present overwrite their fields, "additional_info" entries are added
// or replaced, the rest keeps the local values.
base::Status LogUserAccess();

// Binds the two at service start: LogUserAccess as the controller's report
// hook (LogUserAccessHook) and GetUserInfo as the foundation's user-information
// provider (common::userInfoFunc).
void InstallUserAccessHooks();

// A copy of the user information; an empty record before the controller and
// its configuration exist.
common::UserInfo GetUserInfo();

// The host record of the report ("hostname", "uptime", "bootTime", "procs",
// "os", "platform", "platformFamily", "platformVersion", "kernelVersion",
// "kernelArch", "virtualizationSystem", "virtualizationRole", "hostid"); when
// the host gives nothing at all, "os" "windows" and "kernelArch" "amd64".
base::Json HostRecord();

}  // namespace app
