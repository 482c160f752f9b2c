/*
 * Feeds configuration rows to callbacks registered per data type, over two paths. Registration
 * subscribes, stores the callback and requests a download, whose rows reach the callback on the
 * registering thread. Rows published later arrive on the NATS client's threads and are posted to a
 * worker pool. Both paths meet in publishToApp, which takes the type from the subject and the
 * callback from DataCbMap under cb_mu_. A second lock, sub_mu_, covers the subscriptions and the
 * live count that the destructor waits on before destroying them.
 */
#include "talmw/cfglib/subscriber.h"

#include <utility>

#include "common/cfgtables/natsconn.h"
#include "common/utils/logger/log.h"
#include "talmw/talerrors/talerrors.h"

namespace cfglib {

using cfgtables::CfgData;
using cfgtables::CfgDataOpType;
using cfgtables::CfgDataType;

// The type is the last part of a subject with two or three parts: "download.X" and "p.n.X" both
// give "X". Any other count returns the subject whole, which suits the plain type names that
// RegisterAndDownloadCfgData subscribes to.
std::string TypeNameOfSubject(std::string_view subj) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = subj.find('.', start);
    parts.push_back(subj.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 2) return std::string(parts[1]);
  if (parts.size() == 3) return std::string(parts[2]);
  return std::string(subj);
}

// A reply is one count byte, then for each item a two-byte length, high byte first, and that many
// bytes. The bytes 02 00 03 a b c 00 00 hold two items, "abc" and an empty one. Each row is a view
// into reply, so item must copy what it keeps.
ReplyRead ReadDownloadReply(std::string_view reply, const std::function<void(const ReplyItem&)>& item,
                            const std::function<void(int, std::size_t)>& at_length) {
  ReplyRead r;
  if (reply.empty()) {
    r.truncated_at = 0;
    return r;
  }
  r.count = static_cast<uint8_t>(reply[0]);
  std::size_t pos = 1;
  for (int i = 0; i < r.count; ++i) {
    // pos never passes reply.size(), since each advance follows a check, so this unsigned
    // subtraction cannot wrap.
    if (reply.size() - pos < 2) {
      r.truncated_at = i;
      return r;
    }
    std::size_t len =
        static_cast<std::size_t>(static_cast<uint8_t>(reply[pos])) << 8 | static_cast<uint8_t>(reply[pos + 1]);
    pos += 2;
    // With 01 00 05 a b, length 5 exceeds the 2 bytes left: at_length(0, 5) is called and
    // truncated_at becomes 0. Items before a cut have already been delivered.
    if (reply.size() - pos < len) {
      if (at_length) at_length(i, len);
      r.truncated_at = i;
      return r;
    }
    item(ReplyItem{i, len, len != 0 ? reply.substr(pos, len) : std::string_view()});
    pos += len;
  }
  return r;
}

Subscriber::Subscriber(natsConnection* conn, std::size_t workers)
    : NatsConn(conn), pool_(std::make_unique<base::WorkerPool>(workers)) {}

Subscriber::~Subscriber() {
  std::vector<natsSubscription*> subs;
  {
    // Copied so that sub_mu_ is free during the drain; OnSubComplete needs it to count down.
    std::lock_guard l(sub_mu_);
    subs = subs_;
  }
  // A drained (or closed) subscription calls OnSubComplete once its handler
  // has returned for the last time; only then may it be destroyed. Draining
  // hands the messages already received to the handler, so none is left
  // behind in the client.
  const bool open = NatsConn != nullptr && !natsConnection_IsClosed(NatsConn);
  std::vector<natsSubscription*> draining;
  for (auto* s : subs) {
    if (open && natsSubscription_Drain(s) == NATS_OK)
      draining.push_back(s);
    else
      (void)natsSubscription_Unsubscribe(s);
  }
  for (auto* s : draining) (void)natsSubscription_WaitForDrainCompletion(s, 10000);
  // The client's reader may still be handing a message to a subscription it
  // looked up before the unsubscribe. Once a round trip to the server has
  // come back, the reader is past every message sent before the unsubscribe
  // and none for these subscriptions follows. (A closed connection's reader
  // has already ended.)
  if (open && !subs.empty()) (void)natsConnection_FlushTimeout(NatsConn, 10000);
  {
    std::unique_lock l(sub_mu_);
    sub_cv_.wait(l, [this] { return live_subs_ <= 0; });
  }
  for (auto* s : subs) natsSubscription_Destroy(s);
  // The pool goes after the subscriptions because handlers that run during the drain still post to
  // it.
  pool_.reset();  // runs the callbacks still queued
}

void Subscriber::OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<Subscriber*>(closure)->ProcessPubData(msg);
  natsMsg_Destroy(msg);
}

void Subscriber::OnSubComplete(void* closure) {
  auto* self = static_cast<Subscriber*>(closure);
  std::lock_guard l(self->sub_mu_);
  --self->live_subs_;
  // Notifying under the lock keeps the destructor from seeing zero and tearing down sub_cv_ before
  // this call returns.
  self->sub_cv_.notify_all();
}

void Subscriber::subscribe(const std::string& subj) {
  natsSubscription* sub = nullptr;
  // Whether the subscription was made is not looked at: a failed one
  // delivers nothing.
  if (natsConnection_Subscribe(&sub, NatsConn, subj.c_str(), &Subscriber::OnMsg, this) != NATS_OK || !sub) return;
  // Held across both steps so that OnSubComplete cannot count down before the count goes up.
  // Without the completion callback a subscription is not counted, or the destructor would wait
  // forever.
  std::lock_guard l(sub_mu_);
  subs_.push_back(sub);
  if (natsSubscription_SetOnCompleteCB(sub, &Subscriber::OnSubComplete, this) == NATS_OK) ++live_subs_;
}

base::Status Subscriber::RegisterAndDownloadCfgData(const std::vector<CfgDataType>& datatypes, CfgCallback cb) {
  logger::Trace("Entering Subscriber:RegisterAndDownloadCfgData");
  if (NatsConn == nullptr) {
    logger::Error("Nats Connection is not up");
    logger::Trace("Exiting Subscriber:RegisterAndDownloadCfgData");
    return base::Fail(talerrors::ErrMsgSendFailed);
  }
  for (CfgDataType t : datatypes) {
    const std::string name = cfgtables::S(t);
    subscribe(name);
    {
      // The callback must be in the map before the download below, whose rows are looked up there
      // as they are read.
      std::unique_lock l(cb_mu_);
      DataCbMap[t] = cb;
    }
    sendToSubscriber("download." + name);
  }
  logger::Trace("Exiting Subscriber:RegisterAndDownloadCfgData");
  return base::Ok();
}

// With prefix "p" and node "n" this subscribes to "p.n.*" and "p.common.*" and requests
// "download.n.X"; without a node, "p.*" and "download.X". A star matches exactly one part, so
// "p.*" does not cover "p.common.X".
base::Status Subscriber::RegisterDownloadCfgWithPrefix(const std::vector<CfgDataType>& datatypes,
                                                       const std::string& prefix, const std::string& nodeName,
                                                       CfgCallback cb) {
  logger::Trace("Entering Subscriber:RegisterDownloadCfgWithPrefix");
  if (NatsConn == nullptr) {
    logger::Error("Nats Connection is not up");
    logger::Trace("Exiting Subscriber:RegisterDownloadCfgWithPrefix");
    return base::Fail(talerrors::ErrMsgSendFailed);
  }
  logger::Tracef("Prefix : {}", prefix);
  subscribe(nodeName.empty() ? prefix + ".*" : prefix + "." + nodeName + ".*");
  subscribe(prefix + ".common.*");
  for (CfgDataType t : datatypes) {
    {
      std::unique_lock l(cb_mu_);
      DataCbMap[t] = cb;
    }
    const std::string name = cfgtables::S(t);
    sendToSubscriber(nodeName.empty() ? "download." + name : "download." + nodeName + "." + name);
  }
  logger::Trace("Exiting Subscriber:RegisterDownloadCfgWithPrefix");
  return base::Ok();
}

void Subscriber::sendToSubscriber(const std::string& subj) {
  logger::Trace("Entering Subscriber:sendToSubscriber");
  logger::Infof("sendToSubscriber. subj:{}", subj);
  natsMsg* reply = nullptr;
  // Waits up to 1000 ms per type, so three silent requests can hold registration for three
  // seconds.
  natsStatus s = natsConnection_Request(&reply, NatsConn, subj.c_str(), nullptr, 0, 1000);
  if (s != NATS_OK) {
    logger::Errorf("sendToSubscriber failed:{}", natsStatus_GetText(s));
    return;
  }
  const char* data = natsMsg_GetData(reply);
  std::string_view body(data ? data : "", data ? static_cast<std::size_t>(natsMsg_GetDataLength(reply)) : 0);
  if (!body.empty()) {
    logger::Debugf("Reply. Tbl:{}, Num:{}, Len:{}", subj, static_cast<uint8_t>(body[0]), body.size());
  }
  ReplyRead r = ReadDownloadReply(
      body,
      [&](const ReplyItem& it) {
        logger::Debugf("Reply. item:{}, Len:{}", it.index, it.length);
        if (it.length != 0) publishToApp(subj, cfgtables::CfgDataOpTypeCreate, std::string(it.row), true);
      },
      [&](int index, std::size_t length) { logger::Debugf("Reply. item:{}, Len:{}", index, length); });
  if (r.truncated_at >= 0) logger::Errorf("sendToSubscriber: reply ends inside item {}", r.truncated_at);
  natsMsg_Destroy(reply);
}

void Subscriber::ProcessPubData(natsMsg* msg) {
  const char* subj = natsMsg_GetSubject(msg);
  std::string subject = subj ? subj : "";
  logger::Tracef("Entering Subscriber:ProcessPubData with subj : {}", subject);
  const char* reply = natsMsg_GetReply(msg);
  // The reply field of a published message carries the operation's name here, not a subject to
  // answer. A missing or unknown name leaves Create.
  CfgDataOpType op = cfgtables::CfgDataOpTypeCreate;
  if (reply != nullptr) {
    const auto& ops = cfgtables::cfgDataOpStrToType();
    if (auto it = ops.find(reply); it != ops.end()) op = it->second;
  }
  const char* data = natsMsg_GetData(msg);
  std::string row = data ? std::string(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg))) : std::string();
  publishToApp(subject, op, std::move(row), false);
}

void Subscriber::publishToApp(const std::string& substr, CfgDataOpType op, std::string data, bool isBlocked) {
  logger::Trace("Entering Subscriber:publishToApp");
  const std::string name = TypeNameOfSubject(substr);
  logger::Debugf("subj:{}, op:{}", name, static_cast<int>(op));
  const auto& types = cfgtables::cfgDataStrToType();
  auto t = types.find(name);
  if (t == types.end()) {
    // A subject that names no table: nothing may take the row.
    logger::Errorf("DataType({}) not found in DataCbMap", name);
    return;
  }
  CfgCallback cb;
  {
    // The callback is copied out so the lock is not held while it runs; a handler that registers
    // more types would otherwise block on cb_mu_.
    std::shared_lock l(cb_mu_);
    auto it = DataCbMap.find(t->second);
    if (it != DataCbMap.end()) cb = it->second;
  }
  if (!cb) {
    logger::Errorf("DataType({}) not found in DataCbMap", static_cast<int>(t->second));
    return;
  }
  CfgData cfg{t->second, op, std::move(data)};
  // Downloaded rows go through their callback before registration returns; published rows leave
  // the client's delivery thread at once.
  if (isBlocked) {
    base::IgnoreError(cb(cfg), "the handler logs what it could not apply");
    return;
  }
  pool_->Post([cb = std::move(cb), cfg = std::move(cfg)] {
    base::IgnoreError(cb(cfg), "the handler logs what it could not apply");
  });
}

void Subscriber::Close() {
  logger::Trace("Entering Subscriber:Close");
  cfgtables::CloseNatsConnection(NatsConn);
}

// Returns a copy made under the shared lock, so the caller can walk it while registrations go on.
std::vector<CfgDataType> Subscriber::RegisteredTypes() const {
  std::shared_lock l(cb_mu_);
  std::vector<CfgDataType> out;
  for (const auto& [t, cb] : DataCbMap) out.push_back(t);
  return out;
}

}  // namespace cfglib
