// A scripted IKE daemon for the session server's tests and benchmarks: it
// confirms every event registration, records every command and answers it
// with the events and the reply that the test gives, written at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nwu-vici/app/testing/fake_vici_server.h"
#include "nwu-vici/app/message.h"

namespace vici::testing {

class Daemon {
 public:
  struct Answer {
    std::vector<Message> events;  // sent as events of the registered name
    Message reply;
    // When set, written instead: events and reply already encoded (Encode).
    std::shared_ptr<const std::string> raw;
  };
  using Answerer = std::function<Answer(const std::string& cmd, const Message& msg)>;

  // Without an answerer every command succeeds with {success: yes}.
  explicit Daemon(Answerer answer = nullptr)
      : answer_(answer ? std::move(answer)
                       : [](const std::string&, const Message&) {
                           Message ok;
                           ok.Set("success", "yes");
                           return Answer{{}, ok};
                         }),
        server_([this](FakeConn& c) { Serve(c); }) {}

  // The events (named `event`) and the reply of an answer as written.
  static std::string Encode(const Answer& a, const std::string& event) {
    std::string out;
    for (const auto& e : a.events) {
      if (auto b = EncodePacket(Packet{kEvent, event, e})) out += *b;
    }
    if (auto b = EncodePacket(Packet{kCmdResponse, "", a.reply})) out += *b;
    return out;
  }

  std::string Uri() const { return server_.Uri(); }
  int Accepted() const { return server_.Accepted(); }
  // Connections the client has closed.
  int Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::vector<std::pair<std::string, Message>> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve(FakeConn& c) {
    std::string event;
    while (auto p = c.Read()) {
      if (p->type == kEventRegister) {
        event = p->name;
        c.Write(kEventConfirm);
      } else if (p->type == kEventUnregister) {
        c.Write(kEventConfirm);
      } else if (p->type == kCmdRequest) {
        {
          std::lock_guard l(mu_);
          requests_.emplace_back(p->name, p->msg);
        }
        Answer a = answer_(p->name, p->msg);
        c.WriteRaw(a.raw ? *a.raw : Encode(a, event));
      }
    }
    std::lock_guard l(mu_);
    ++closed_;
  }

  Answerer answer_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Message>> requests_;
  int closed_ = 0;
  FakeServer server_;  // last: its connections end before the members they use
};

}  // namespace vici::testing
