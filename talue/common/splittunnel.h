// The split-tunnel commands of the UI: add, delete, update and get on the
// process-wide access lists, each answered with one event through the
// common package's replies. Entries the user adds carry the label "local",
// which the client rules respect.
#pragma once

#include <string>

#include "common/base/json.h"
#include "talue/common/replies.h"

namespace tcommon {

// The six keys of split-tunnel data.
inline constexpr const char* kIncludeIps = "include_ips";
inline constexpr const char* kExcludeIps = "exclude_ips";
inline constexpr const char* kIncludeDomains = "include_domains";
inline constexpr const char* kExcludeDomains = "exclude_domains";
inline constexpr const char* kIncludeApps = "include_apps";
inline constexpr const char* kExcludeApps = "exclude_apps";

void HandleSplitTunnelAdd(const base::Json& req);
void HandleSplitTunnelDelete(const base::Json& req);
// Changes nothing: a request naming a list answers "SplitTunnelUpdateFailed"
// 400 ("update is not supported"); one naming none "SplitTunnelUpdateSuccess".
void HandleSplitTunnelUpdate(const base::Json& req);
void HandleSplitTunnelGet(const base::Json& req);

// The six keys, each the sorted keys of the matching map ([] when empty).
replies::DataMap GetSplitTunnelData();
void getSplitTunnelData();
void sendSplitTunnelData(const replies::DataMap& data);

}  // namespace tcommon
