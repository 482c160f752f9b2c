// The IKE event manager: one VICI event session per handled event type, each
// served by a listener task, turning the daemon's "ike-updown" and
// "child-updown" events into calls on the event sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/chan.h"
#include "common/base/error.h"
#include "nwu-vici/app/commander.h"
#include "nwu-vici/app/message.h"
#include "nwu-vici/app/session.h"

namespace vici {

struct IKENetStatus {
  std::string ConnName;
  std::string ConnStatus;  // "UP" or "DOWN"
  uint64_t ConnID = 0;
  std::string RemoteID;
  friend bool operator==(const IKENetStatus&, const IKENetStatus&) = default;
};

struct IKEChildStatus {
  std::string IkeConnName;
  std::string ConnName;
  std::string ConnStatus;  // "UP" or "DOWN"
  std::string ConnState;
  uint64_t ConnID = 0;
  uint64_t IkeID = 0;
  friend bool operator==(const IKEChildStatus&, const IKEChildStatus&) = default;
};

struct IkeRekeyStatus {};
struct ChildRekeyStatus {};

// The sink of the daemon's SA events.
class ViciEventer {
 public:
  virtual ~ViciEventer() = default;
  virtual base::Status HandleChildRekeyEvent(const ChildRekeyStatus& s) = 0;
  virtual base::Status HandleChildUpDownEvent(const IKEChildStatus& s) = 0;
  virtual void HandleErrorEvent(ViciEventType t, base::Error err) = 0;
  virtual base::Status HandleIkeRekeyEvent(const IkeRekeyStatus& s) = 0;
  virtual base::Status HandleIkeUpDownEvent(const IKENetStatus& s) = 0;
};

struct ViciEvent {
  ViciEventType EventType = EventIkeUpDown;
  std::string Conn;  // always "taledge"
  Message Msg;
};

// The metric numbers of an event type: received events, then (where there is
// one) handler failures. Every received event also counts on 49.
std::vector<int> GetMetricForEvent(ViciEventType t);

class ViciEventManager : public ViciEventer {
 public:
  using viciEventHandler = std::map<ViciEventType, std::function<base::Status(ViciEvent&)>>;

  // A manager bound to `sink`. The service uses the one of NewViciEventManager;
  // tests may make their own.
  explicit ViciEventManager(std::shared_ptr<ViciEventer> sink);
  ~ViciEventManager() override;

  // Starts one listener task per handled type, each after the previous one
  // has registered its session; returns when all have.
  void ListenAllEvents();
  ViciEventManager& WithCharonDownFlag(bool flag);
  bool CharonDown() const { return charonDown_.load(); }

  // Ends the listener tasks and waits for them (process end, tests).
  void Shutdown();
  // Listener and event tasks still alive.
  int Running();

  // The sink's operations, forwarded.
  base::Status HandleChildRekeyEvent(const ChildRekeyStatus& s) override { return sink_->HandleChildRekeyEvent(s); }
  base::Status HandleChildUpDownEvent(const IKEChildStatus& s) override { return sink_->HandleChildUpDownEvent(s); }
  void HandleErrorEvent(ViciEventType t, base::Error err) override { sink_->HandleErrorEvent(t, std::move(err)); }
  base::Status HandleIkeRekeyEvent(const IkeRekeyStatus& s) override { return sink_->HandleIkeRekeyEvent(s); }
  base::Status HandleIkeUpDownEvent(const IKENetStatus& s) override { return sink_->HandleIkeUpDownEvent(s); }

  // Runs the handler of an event as the event task does (tests use it too).
  void HandleEvent(ViciEvent ev);

  ViciEventer* Sink() const { return sink_.get(); }

 private:
  std::shared_ptr<Session> NewEventSession(ViciEventType t, std::shared_ptr<Session> previous);
  void listenEvent(ViciEventType t);
  // Waits `d` on the process clock; false when the manager shuts down first.
  bool Wait(base::Duration d);
  bool Stopping() const { return stopping_.load(); }
  void Track(const std::shared_ptr<Session>& s);
  void Untrack(const std::shared_ptr<Session>& s);

  base::Status processIkeUpDownEvent(ViciEvent& ev);
  base::Status processChildUpDownEvent(ViciEvent& ev);
  base::Status processIkeRekeyEvent(ViciEvent& ev);
  base::Status processChildRekeyEvent(ViciEvent& ev);

  std::shared_ptr<ViciEventer> sink_;
  viciEventHandler handler;
  bool enableMetrics = false;
  base::Chan<bool> ready{0};
  std::atomic<bool> charonDown_{false};

  std::atomic<bool> stopping_{false};
  base::Chan<bool> stop_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Session>> live_;  // sessions to close at shutdown
  int running_ = 0;                             // listener and event tasks alive
  std::condition_variable done_cv_;
};

// The one manager of the process: the first call makes it with `sink`, later
// calls return it and ignore their argument.
ViciEventManager* NewViciEventManager(std::shared_ptr<ViciEventer> sink);

}  // namespace vici
