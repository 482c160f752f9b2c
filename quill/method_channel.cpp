#include "quill/method_channel.h"

#include <memory>

namespace quill {

namespace {

// The result handed to a handler: encodes its one answer as a reply envelope.
class ReplyResult : public MethodResult {
 public:
  ReplyResult(BinaryReply reply, const StandardMethodCodec* codec) : reply_(std::move(reply)), codec_(codec) {}

 protected:
  void SuccessInternal(const EncodableValue& r) override { Send(codec_->EncodeSuccessEnvelope(r)); }
  void ErrorInternal(const std::string& c, const std::string& m, const EncodableValue& d) override {
    Send(codec_->EncodeErrorEnvelope(c, m, d));
  }
  void NotImplementedInternal() override { reply_(nullptr, 0); }

 private:
  void Send(const std::vector<uint8_t>& bytes) { reply_(bytes.data(), bytes.size()); }
  BinaryReply reply_;
  const StandardMethodCodec* codec_;
};

}  // namespace

void MethodChannel::InvokeMethod(const std::string& method, EncodableValue arguments,
                                 std::unique_ptr<MethodResult> result) const {
  auto message = codec_->EncodeMethodCall(MethodCall{method, std::move(arguments)});
  if (!result) {
    messenger_->Send(name_, std::move(message));
    return;
  }
  std::shared_ptr<MethodResult> shared(std::move(result));
  const StandardMethodCodec* codec = codec_;
  messenger_->Send(name_, std::move(message), [shared, codec](const uint8_t* data, size_t size) {
    codec->DecodeAndProcessResponseEnvelope(std::span<const uint8_t>(data, data ? size : 0), shared.get());
  });
}

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) const {
  if (!handler) {
    messenger_->SetMessageHandler(name_, nullptr);
    return;
  }
  const StandardMethodCodec* codec = codec_;
  messenger_->SetMessageHandler(
      name_, [handler = std::move(handler), codec](const uint8_t* message, size_t size, BinaryReply reply) {
        auto result = std::make_unique<ReplyResult>(std::move(reply), codec);
        auto call = codec->DecodeMethodCall(std::span<const uint8_t>(message, size));
        if (!call) {
          result->Error("bad-call", call.error().Text());
          return;
        }
        handler(*call, std::move(result));
      });
}

}  // namespace quill
