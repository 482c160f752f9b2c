// The 5GSM half of the decoder dispatch: a fresh, empty body for a 5GSM
// message type, or nullptr when the type has no body record (it then decodes
// as an unknown message).
#pragma once

#include <cstdint>
#include <memory>

#include "parsers/nas/parser.h"

namespace nas {

std::unique_ptr<MessageBase> NewSmMessageBody(uint8_t messageType);

}  // namespace nas
