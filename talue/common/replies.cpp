/*
 * Builds UI events and sends them: sendReply makes the event and hands it to prepareJson, which
 * posts it through PostEvent, while sendMessage passes its text straight to SendTo.
 */
#include "talue/common/replies.h"

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "talue/common/events.h"

namespace tcommon::replies {

void sendReply(const std::string& id, int64_t code, const std::vector<DataMap>& data) {
  utils::Guarded(true, [&] {
    // Starting from an object, not a null value, keeps "Data" an object when nothing is copied in.
    base::Json d = base::Json::object();
    if (data.size() == 1)
      for (const auto& [k, v] : data[0]) d[k] = v;  // std::map: sorted keys
    auto res = prepareJson(EventObject(id, "", "", code, d));
    logger::Infof("Response :{}", res);
  });
}

std::string prepareJson(const base::Json& event) { return PostEvent(event, EventPort(), SendLines::kReplies); }

void sendMessage(const std::string& text) { SendTo(EventPort(), text, SendLines::kReplies); }

}  // namespace tcommon::replies
