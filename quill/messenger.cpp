#include "quill/messenger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QtDebug>
#include <map>

namespace quill {

namespace {

// Runs `fn` on the event loop of the application's thread.
void Post(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// Carries one message's answer: answers once, and answers empty when dropped
// unanswered.
struct ReplyState {
  BinaryReply reply;
  bool done = false;
  void Answer(const uint8_t* data, size_t size) {
    if (done) {
      qWarning("quill: a message was answered twice; the second answer is dropped");
      return;
    }
    done = true;
    if (!reply) return;
    std::shared_ptr<std::vector<uint8_t>> copy;
    if (data) copy = std::make_shared<std::vector<uint8_t>>(data, data + size);
    Post([r = std::move(reply), copy] {
      if (copy)
        r(copy->data(), copy->size());
      else
        r(nullptr, 0);
    });
  }
  ~ReplyState() {
    if (!done && reply && QCoreApplication::instance()) Answer(nullptr, 0);
  }
};

}  // namespace

struct MessengerPair::Core : std::enable_shared_from_this<MessengerPair::Core> {
  class End : public BinaryMessenger {
   public:
    End(Core* core, int side) : core_(core), side_(side) {}
    void Send(const std::string& channel, std::vector<uint8_t> message, BinaryReply reply) const override {
      core_->Deliver(1 - side_, channel, std::move(message), std::move(reply));
    }
    void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
      if (handler)
        core_->handlers[side_][channel] = std::make_shared<BinaryMessageHandler>(std::move(handler));
      else
        core_->handlers[side_].erase(channel);
    }

   private:
    Core* core_;
    int side_;
  };

  End ends[2]{End(this, 0), End(this, 1)};
  std::map<std::string, std::shared_ptr<BinaryMessageHandler>> handlers[2];

  void Deliver(int side, const std::string& channel, std::vector<uint8_t> message, BinaryReply reply) {
    std::weak_ptr<Core> weak = weak_from_this();
    auto state = std::make_shared<ReplyState>();
    state->reply = std::move(reply);
    Post([weak, side, channel, message = std::move(message), state]() mutable {
      auto self = weak.lock();
      if (!self) return;  // the engine is gone: the answer is dropped with it
      auto it = self->handlers[side].find(channel);
      if (it == self->handlers[side].end()) {
        state->Answer(nullptr, 0);
        return;
      }
      auto handler = it->second;  // stays alive even if replaced while it runs
      (*handler)(message.data(), message.size(), [state](const uint8_t* d, size_t n) { state->Answer(d, n); });
    });
  }
};

MessengerPair::MessengerPair() : core_(std::make_shared<Core>()) {}
MessengerPair::~MessengerPair() = default;
BinaryMessenger* MessengerPair::host() { return &core_->ends[0]; }
BinaryMessenger* MessengerPair::ui() { return &core_->ends[1]; }

}  // namespace quill
