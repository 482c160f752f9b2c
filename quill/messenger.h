// Named channels between the host program (and its plug-ins) and the UI code
// that the engine runs. A message sent on one side reaches the handler that the
// other side installed for the channel; every message is answered exactly once
// (an empty answer when no handler is installed or a handler never answers).
// Delivery and answers go through the Qt event loop of the engine's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quill {

// The answer to one message; `data` is null for the empty answer.
using BinaryReply = std::function<void(const uint8_t* data, size_t size)>;
using BinaryMessageHandler = std::function<void(const uint8_t* message, size_t size, BinaryReply reply)>;

class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  // `reply` may be empty: the answer is then dropped.
  virtual void Send(const std::string& channel, std::vector<uint8_t> message, BinaryReply reply = nullptr) const = 0;
  // Installs the handler for messages arriving on `channel`, replacing the
  // earlier one; an empty handler removes it.
  virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

// The two ends of one engine's channels.
class MessengerPair {
 public:
  MessengerPair();
  ~MessengerPair();
  BinaryMessenger* host();  // used by the window program and the plug-ins
  BinaryMessenger* ui();    // used by the UI code

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quill
