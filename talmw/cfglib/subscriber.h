// The configuration agent: follows the rows of the configuration tables that
// the configuration manager publishes on the messaging server. For every
// registered table type it subscribes to the subjects the manager publishes
// on, asks the manager once for the whole table and hands every row, the
// downloaded ones and those published later, to the callback registered for
// the type.
//
// Subjects: the type name alone; "<prefix>.<node>.*" or "<prefix>.*" and
// "<prefix>.common.*" (the last token naming the type); downloads on
// "download.<type>" or "download.<node>.<type>". A published row carries its
// operation's name ("CREATE", "READ", "UPDATE", "DELETE") in the message's
// reply field.
//
// Downloaded rows are delivered as CREATE on the registering task, in reply
// order, each after the previous callback returned. Published rows run their
// callbacks on the agent's worker pool: concurrently and in no guaranteed
// order, also for the same type and the same row.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "common/base/error.h"
#include "common/base/workerpool.h"
#include "common/cfgtables/cfgdata.h"

namespace cfglib {

using CfgCallback = std::function<base::Status(const cfgtables::CfgData&)>;

// The type name a row's subject names: with 2 tokens the second, with 3 the
// third, with any other count the whole subject.
std::string TypeNameOfSubject(std::string_view subj);

// One item of a download reply: its place, its length and, when the length
// is not 0, its bytes (a view into the reply).
struct ReplyItem {
  int index = 0;
  std::size_t length = 0;
  std::string_view row;
};

// What reading a download reply found.
struct ReplyRead {
  int count = 0;  // the count byte (0 for an empty reply)
  // The item that runs past the end of the reply (-1: none). An empty reply
  // ends inside item 0.
  int truncated_at = -1;
};

// Reads a download reply: a count byte N, then N items, each a 2-byte
// big-endian length and that many bytes; bytes after the N-th item are
// ignored. `item` is called for every item that lies wholly inside the reply,
// in order (an item of length 0 too). Reading stops at the first item that
// runs past the end; `at_length` is told the length of that item when its
// two length bytes are inside the reply.
ReplyRead ReadDownloadReply(std::string_view reply, const std::function<void(const ReplyItem&)>& item,
                            const std::function<void(int index, std::size_t length)>& at_length = {});

class Subscriber {
 public:
  // The default number of workers that run the callbacks of published rows.
  static constexpr std::size_t kDefaultWorkers = 8;

  // `conn` may be null (no connection); the creator keeps owning it and
  // destroys it after this agent. `workers` is the size of the pool that
  // runs the callbacks of published rows.
  explicit Subscriber(natsConnection* conn, std::size_t workers = kDefaultWorkers);
  // Drains the subscriptions (rows the client already received still reach
  // their callbacks), waits until no delivery runs, then lets the callbacks
  // already queued finish.
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // The connection to the messaging server, or null.
  natsConnection* const NatsConn;

  // For each type in order: subscribe to its name, store `cb`, download the
  // table. Without a connection: ErrMsgSendFailed, nothing stored.
  base::Status RegisterAndDownloadCfgData(const std::vector<cfgtables::CfgDataType>& datatypes, CfgCallback cb);
  // Subscribes "<prefix>.<nodeName>.*" (or "<prefix>.*" without a node name)
  // and "<prefix>.common.*" once, then for each type stores `cb` and
  // downloads on "download.<nodeName>.<type>" (or "download.<type>").
  base::Status RegisterDownloadCfgWithPrefix(const std::vector<cfgtables::CfgDataType>& datatypes,
                                             const std::string& prefix, const std::string& nodeName, CfgCallback cb);
  // The handler of every subscription: one published row. Does not take
  // ownership of `msg`.
  void ProcessPubData(natsMsg* msg);
  // Flushes what is pending (at most 10 s) and closes the connection.
  void Close();

  // The types that have a callback in DataCbMap, in type order.
  std::vector<cfgtables::CfgDataType> RegisteredTypes() const;

 private:
  static void OnMsg(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
  static void OnSubComplete(void* closure);
  void subscribe(const std::string& subj);
  void sendToSubscriber(const std::string& subj);
  void publishToApp(const std::string& substr, cfgtables::CfgDataOpType op, std::string data, bool isBlocked);

  mutable std::shared_mutex cb_mu_;
  std::map<cfgtables::CfgDataType, CfgCallback> DataCbMap;

  // Subscriptions and how many of them may still deliver.
  std::mutex sub_mu_;
  std::condition_variable sub_cv_;
  std::vector<natsSubscription*> subs_;
  int live_subs_ = 0;

  std::unique_ptr<base::WorkerPool> pool_;
};

}  // namespace cfglib
