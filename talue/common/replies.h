// The common package's own reply functions: events to the UI written by the
// one JSON writer (events.h) and sent from a socket of their own to
// 127.0.0.1 and the event port. Beside the service core's set they take a
// data map, log their sends at error level and never end the process: a
// message that cannot be sent is logged and the caller goes on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/base/json.h"

namespace tcommon::replies {

// One data map: its keys are written in sorted order.
using DataMap = std::map<std::string, base::Json>;

// Sends the event `id` with empty messages; exactly one map becomes "Data",
// none or several give {}.
void sendReply(const std::string& id, int64_t code, const std::vector<DataMap>& data = {});
// Wraps the event in the envelope, logs "msg = %v" and sends it; answers
// "Message Sent".
std::string prepareJson(const base::Json& event);
// One datagram to the UI's event port; failures are logged with
// "Failed to Send Message to remote address[%v] ERROR: %v".
void sendMessage(const std::string& text);

}  // namespace tcommon::replies
