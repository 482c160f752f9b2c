// A client session with the IKE daemon's VICI socket: plain commands,
// streamed commands (the command's results arrive as events before its
// reply), event registration and a blocking read of the next event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "nwu-vici/app/message.h"

namespace vici {

// The daemon closed the connection ("vici: transport error: EOF"): what an
// event session reads when the daemon stops.
extern const base::Error ErrTransportEOF;

// The daemon's VICI endpoint, "tcp://<host>:<port>" or "unix://<path>".
// Default "tcp://127.0.0.1:4502".
inline constexpr const char* kDefaultViciUri = "tcp://127.0.0.1:4502";
std::string ViciUri();
void SetViciUri(std::string uri);

// The most events a session queues while it waits for a reply, and the most
// results a streamed command collects (a setting; far more than 10,000 SAs
// need). Beyond it the command fails and the session is closed, so a daemon
// that floods events cannot make the client grow without limit. 0 restores
// the default.
inline constexpr std::size_t kDefaultMaxQueuedEvents = 16384;
std::size_t MaxQueuedEvents();
void SetMaxQueuedEvents(std::size_t n);

// The most bytes of events a session queues while it waits for a reply (a
// setting): beyond it the oldest queued events are dropped, counted in a log
// line at most once a second, so large events cannot make the client grow
// to the count cap times the largest packet. A streamed command whose
// results pass it fails as past the count cap. Queued events are kept in
// their wire form, so the cap is what they take. 0 restores the default.
inline constexpr std::size_t kDefaultMaxQueuedBytes = 64u << 20;
std::size_t MaxQueuedBytes();
void SetMaxQueuedBytes(std::size_t n);

// One event received on a session.
struct Event {
  std::string name;
  Message msg;
  base::TimePoint time;
  // "{<name> <message> <time>}"
  std::string String() const;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Connects to `uri` (tcp://host:port or unix://path), waiting at most
  // `timeout` for the connection.
  static base::Result<std::shared_ptr<Session>> New(const std::string& uri = ViciUri(),
                                                    base::Duration timeout = 20 * base::Second);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends a command and reads its reply. Fails when the daemon does not know
  // the command ("vici: unknown command") and when the reply has "success"
  // other than "yes" ("command failed: <errmsg>").
  base::Result<Message> CommandRequest(const std::string& cmd, const Message& msg);

  // Registers `event`, sends the command, collects every `event` message up
  // to the command's reply and unregisters. The result holds the events in
  // arrival order followed by the reply; the reply's "success" is not judged.
  // The daemon handles the messages of a connection one at a time in the
  // order they came, so the three go out in one write and their answers are
  // read in that order: one round trip instead of three. A refused
  // registration fails the request and closes the session (the command's
  // answers would otherwise be read as the next request's).
  base::Result<std::vector<Message>> StreamedCommandRequest(const std::string& cmd, const std::string& event,
                                                            const Message& msg);

  // Registers for an event. Reads until the daemon confirms, at most the
  // command time limit (then the session is closed); an event that arrives
  // first is kept for NextEvent.
  base::Status Subscribe(const std::string& event);
  base::Status Unsubscribe(const std::string& event);

  // Blocks until the next event arrives (no deadline).
  base::Result<Event> NextEvent();

  // Closes the connection; a read that blocks on it fails at once. Closing a
  // closed session is an error.
  base::Status Close();

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  base::Status Write(const Packet& p);
  // The packets in order, in one write.
  base::Status Write(std::initializer_list<Packet> packets);
  base::Status WriteAll(std::span<const Packet> packets);
  // `body`, when given, receives the packet's bytes (after the length).
  base::Result<Packet> Read(std::string* body = nullptr);
  // Reads until a packet of a type other than EVENT arrives, queueing events.
  base::Result<Packet> ReadReply();
  base::Status Register(uint8_t type, const std::string& event);
  // Reads the answer to an event registration or unregistration already sent.
  base::Status Confirmed(const std::string& event);
  base::Status RegisterWithin(uint8_t type, const std::string& event);
  // Keeps an event (its name and wire bytes) for NextEvent; beyond
  // MaxQueuedEvents the session is closed, beyond MaxQueuedBytes the oldest
  // events go.
  base::Status Queue(std::string name, std::string body);
  // One queued event decoded.
  struct Queued {
    std::string name;
    std::string body;
    base::TimePoint time;
  };
  static base::Result<Event> Decoded(Queued q);

  std::unique_ptr<Impl> impl_;
  std::mutex io_mu_;  // one exchange at a time
  std::deque<Queued> pending_;
  std::size_t pendingBytes_ = 0;
  uint64_t dropped_ = 0;  // since the last line about it
  std::chrono::steady_clock::time_point droppedLogged_;
  std::atomic<bool> closed_{false};
};

}  // namespace vici
