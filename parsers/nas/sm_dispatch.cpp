#include "parsers/nas/sm_dispatch.h"

namespace nas {

std::unique_ptr<MessageBase> NewSmMessageBody(uint8_t /*messageType*/) { return nullptr; }

}  // namespace nas
