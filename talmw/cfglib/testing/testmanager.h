// Test helpers of the configuration agent: a configuration manager over the
// same messaging client (answers downloads with chosen bytes, publishes rows
// with the operation in the reply field), a download reply made of rows and a
// callback that records the rows it is given. The fixture with nats-server
// is in agentfixture.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "common/base/error.h"
#include "common/cfgtables/cfgdata.h"

namespace cfglib::testing {

// Connects to the server at `url`. Answers a download subject only after
// Answer(); a subject without an answer has no responder.
class CfgManager {
 public:
  explicit CfgManager(const std::string& url) { ok_ = natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK; }
  ~CfgManager() {
    for (auto* s : subs_) {
      // Waits until the handler has returned for the last time.
      if (natsSubscription_Drain(s) == NATS_OK) (void)natsSubscription_WaitForDrainCompletion(s, 10000);
      natsSubscription_Destroy(s);
    }
    natsConnection_Destroy(nc_);
  }
  CfgManager(const CfgManager&) = delete;
  CfgManager& operator=(const CfgManager&) = delete;

  bool ok() const { return ok_; }
  natsConnection* conn() const { return nc_; }

  // Replies `bytes` to every request on `subj`, and records the request.
  bool Answer(const std::string& subj, std::string bytes) {
    auto& a = answers_.emplace_back(Answered{this, subj, std::move(bytes)});
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, nc_, subj.c_str(), &CfgManager::OnRequest, &a) != NATS_OK) return false;
    subs_.push_back(sub);
    // The server knows the responder before the test goes on.
    return natsConnection_FlushTimeout(nc_, 10000) == NATS_OK;
  }

  // Publishes one row with the operation's name in the reply field (none
  // when `op` is empty) and waits until the server has it.
  bool Publish(const std::string& subj, const std::string& op, const std::string& row) {
    natsStatus s = op.empty() ? natsConnection_Publish(nc_, subj.c_str(), row.data(), static_cast<int>(row.size()))
                              : natsConnection_PublishRequest(nc_, subj.c_str(), op.c_str(), row.data(),
                                                              static_cast<int>(row.size()));
    return s == NATS_OK && natsConnection_FlushTimeout(nc_, 10000) == NATS_OK;
  }

  // The download subjects asked so far, in order.
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  struct Answered {
    CfgManager* self;
    std::string subj;
    std::string bytes;
  };
  static void OnRequest(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    auto* a = static_cast<Answered*>(closure);
    {
      std::lock_guard l(a->self->mu_);
      a->self->requests_.push_back(natsMsg_GetSubject(msg));
    }
    if (const char* reply = natsMsg_GetReply(msg))
      (void)natsConnection_Publish(nc, reply, a->bytes.data(), static_cast<int>(a->bytes.size()));
    natsMsg_Destroy(msg);
  }

  bool ok_ = false;
  natsConnection* nc_ = nullptr;
  std::list<Answered> answers_;
  std::vector<natsSubscription*> subs_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// A download reply carrying `rows`: their count in one byte, then each row
// after its length in two bytes (big-endian).
inline std::string DownloadReply(const std::vector<std::string>& rows) {
  std::string r(1, static_cast<char>(rows.size()));
  for (const auto& row : rows) {
    r += static_cast<char>(row.size() >> 8);
    r += static_cast<char>(row.size() & 0xff);
    r += row;
  }
  return r;
}

// A callback that keeps every row it is given.
class Recorder {
 public:
  base::Status operator()(const cfgtables::CfgData& d) {
    std::lock_guard l(mu_);
    rows_.push_back(d);
    cv_.notify_all();
    return base::Ok();
  }
  // A callback for the agent that records into this object.
  std::function<base::Status(const cfgtables::CfgData&)> Callback() {
    return [this](const cfgtables::CfgData& d) { return (*this)(d); };
  }
  // Waits (at most 10 s) until at least `n` rows came; the rows so far.
  std::vector<cfgtables::CfgData> WaitFor(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return rows_.size() >= n; });
    return rows_;
  }
  std::vector<cfgtables::CfgData> Rows() {
    std::lock_guard l(mu_);
    return rows_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<cfgtables::CfgData> rows_;
};

}  // namespace cfglib::testing
