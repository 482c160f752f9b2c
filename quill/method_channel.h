// A named channel of method calls over a messenger, encoded with the standard
// method codec.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "quill/codec.h"
#include "quill/messenger.h"
#include "quill/method_result.h"

namespace quill {

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

class MethodChannel {
 public:
  MethodChannel(BinaryMessenger* messenger, std::string name,
                const StandardMethodCodec* codec = &StandardMethodCodec::GetInstance())
      : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

  const std::string& name() const { return name_; }

  // Calls `method` on the other side. Without `result` the answer is not awaited.
  void InvokeMethod(const std::string& method, EncodableValue arguments = EncodableValue(),
                    std::unique_ptr<MethodResult> result = nullptr) const;

  // Installs the handler of calls arriving on this channel (replacing the
  // earlier one of the same channel name); an empty handler removes it. A
  // call that cannot be decoded is answered with the error "bad-call".
  void SetMethodCallHandler(MethodCallHandler handler) const;

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const StandardMethodCodec* codec_;
};

}  // namespace quill
