#include "parsers/nas/parser.h"

namespace nas {

std::unique_ptr<MessageBase> NewMmMessageBody(uint8_t /*messageType*/) { return nullptr; }

}  // namespace nas
