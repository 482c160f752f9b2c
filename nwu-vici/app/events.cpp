#include "nwu-vici/app/events.h"

#include <charconv>
#include <thread>

#include "common/base/clock.h"
#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/crash.h"
#include "nwu-vici/app/records.h"

namespace vici {

namespace {

// "uniqueid" as an unsigned decimal number, 0 when it is not one.
uint64_t ParseId(const std::string& s) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return n;
}

std::string ChildDataString(const ChildData& c) {
  return fmt::format("{{{} {} {} {} {}}}", c.Name, c.UniqueId, c.State, base::GoList(c.LocalTs),
                     base::GoList(c.RemoteTs));
}

}  // namespace

std::vector<int> GetMetricForEvent(ViciEventType t) {
  switch (t) {
    case EventIkeUpDown: return {50, 60};
    case EventChildUpDown: return {51, 61};
    case EventIkeRekey: return {52, 62};
    case EventChildRekey: return {53, 63};
    case EventListConn:
    case EventControlLog:
    case EventListSa:
    case EventListPolicy:
    case EventListCert:
    case EventListAuthority: return {50 + static_cast<int>(t)};
  }
  return {};
}

ViciEventManager::ViciEventManager(std::shared_ptr<ViciEventer> sink) : sink_(std::move(sink)) {
  handler[EventIkeUpDown] = [this](ViciEvent& e) { return processIkeUpDownEvent(e); };
  handler[EventChildUpDown] = [this](ViciEvent& e) { return processChildUpDownEvent(e); };
  handler[EventIkeRekey] = [this](ViciEvent& e) { return processIkeRekeyEvent(e); };
  handler[EventChildRekey] = [this](ViciEvent& e) { return processChildRekeyEvent(e); };
}

ViciEventManager::~ViciEventManager() { Shutdown(); }

ViciEventManager* NewViciEventManager(std::shared_ptr<ViciEventer> sink) {
  static std::once_flag once;
  static ViciEventManager* viciEventManager = nullptr;
  logger::Trace("NewViciEventManager");
  std::call_once(once, [&] {
    logger::Info("Creating New Instance of ViciEventManager");
    viciEventManager = new ViciEventManager(std::move(sink));
  });
  return viciEventManager;
}

ViciEventManager& ViciEventManager::WithCharonDownFlag(bool flag) {
  bool old = charonDown_.exchange(flag);
  logger::Errorf("updating charonDownFlag: current[{}], new[{}]", base::GoBool(old), base::GoBool(flag));
  return *this;
}

bool ViciEventManager::Wait(base::Duration d) {
  auto timer = base::Timer::New(d);
  bool fired = false;
  base::Select({base::Case(timer->C(), [&](std::optional<base::TimePoint>) { fired = true; }),
                base::Case(stop_, [](std::optional<bool>) {})});
  timer->Stop();
  return fired && !Stopping();
}

void ViciEventManager::Track(const std::shared_ptr<Session>& s) {
  std::lock_guard l(mu_);
  live_.push_back(s);
}

void ViciEventManager::Untrack(const std::shared_ptr<Session>& s) {
  std::lock_guard l(mu_);
  std::erase(live_, s);
}

std::shared_ptr<Session> ViciEventManager::NewEventSession(ViciEventType t, std::shared_ptr<Session> s) {
  for (;;) {
    if (s) {
      if (auto c = s->Close(); !c) logger::Errorf("Failed to close session..ERROR:{}", c.error());
      Untrack(s);
      s.reset();
    }
    if (Stopping()) return nullptr;
    if (charonDown_.load()) {
      logger::Trace("NewEventSession: Charon is DOWN");
      if (!Wait(500 * base::Millisecond)) return nullptr;
      continue;
    }
    auto ns = Session::New(ViciUri());
    if (!ns) {
      HandleErrorEvent(t, base::Errorf("Failed to create NewSession for EventListener[{}] ERROR: {} ", t, ns.error()));
      if (!Wait(base::Second)) return nullptr;
      continue;
    }
    s = *ns;
    Track(s);
    if (Stopping()) continue;  // closed at the top of the next round
    logger::Infof("Registering Vici EventListener[{}]", t);
    if (auto r = s->Subscribe(String(t)); !r) {
      HandleErrorEvent(t, base::Errorf("Failed to Listen for event[{}] ERROR: {} ", t, r.error()));
      std::this_thread::yield();
      continue;
    }
    logger::Infof("EventListener[{}] registered successfully", t);
    return s;
  }
}

void ViciEventManager::listenEvent(ViciEventType t) {
  auto s = NewEventSession(t, nullptr);
  if (!s) return;
  ready.Send(true);
  for (;;) {
    logger::Infof("Waiting for Vici Event[{}].......", t);
    auto ev = s->NextEvent();
    if (!ev) {
      if (Stopping()) {
        base::IgnoreError(s->Close(), "a session on its way out; nothing more is read from it");
        Untrack(s);
        return;
      }
      if (!ev.error().Is(ErrTransportEOF)) {
        logger::Errorf("Failed to get IKE NextEvent[{}] ERROR: {} ", t, ev.error());
      }
      std::this_thread::yield();
      auto c = s->Close();
      Untrack(s);
      HandleErrorEvent(
          t, c ? base::Error() : base::Errorf("Failed to close session for event[{}]..ERROR: {} ", t, c.error()));
      s = NewEventSession(t, nullptr);
      if (!s) return;
      continue;
    }
    // enableMetrics is off in the client: no metrics holder is counted.
    logger::Infof("EventType[{}] Received event: {}", t, ev->String());
    ViciEvent vev{t, "taledge", std::move(ev->msg)};
    {
      std::lock_guard l(mu_);
      ++running_;
    }
    base::Go(
        [this, vev = std::move(vev)]() mutable {
          struct Done {
            ViciEventManager* m;
            ~Done() {
              std::lock_guard l(m->mu_);
              --m->running_;
              m->done_cv_.notify_all();
            }
          } done{this};
          ViciEventType type = vev.EventType;
          base::RunGuarded([&] { HandleEvent(std::move(vev)); },
                           [type](const base::Fault& f) {
                             logger::Warnf("recovered from panic for EventHandler[{}]..", type);
                             logger::Warn(f.message);
                           });
        },
        [](const base::Fault&) {});
  }
}

void ViciEventManager::HandleEvent(ViciEvent ev) {
  auto it = handler.find(ev.EventType);
  if (it == handler.end()) return;
  if (auto st = it->second(ev); !st) {
    HandleErrorEvent(ev.EventType, base::Errorf("EventHandler[{}] ERROR[{}]", ev.EventType, st.error()));
  }
  ev.Msg = Message();
}

void ViciEventManager::ListenAllEvents() {
  for (const auto& [t, h] : handler) {
    ViciEventType type = t;
    {
      std::lock_guard l(mu_);
      if (stopping_) return;
      ++running_;
    }
    base::Go(
        [this, type] {
          struct Done {
            ViciEventManager* m;
            ~Done() {
              std::lock_guard l(m->mu_);
              --m->running_;
              m->done_cv_.notify_all();
            }
          } done{this};
          base::RunGuarded([&] { listenEvent(type); }, HandleCrash(false));
        },
        [](const base::Fault&) {});
    if (!ready.Recv()) return;  // shut down before the listener registered
    logger::Trace("ListenAllEvents: ready for next event session");
  }
  ready.Close();
}

int ViciEventManager::Running() {
  std::lock_guard l(mu_);
  return running_;
}

void ViciEventManager::Shutdown() {
  stopping_ = true;
  stop_.Close();
  ready.Close();
  std::unique_lock l(mu_);
  for (;;) {
    for (auto& s : live_) base::IgnoreError(s->Close(), "a session on its way out; nothing more is read from it");
    if (running_ == 0) break;
    done_cv_.wait_for(l, std::chrono::milliseconds(20));
  }
  live_.clear();
}

base::Status ViciEventManager::processIkeUpDownEvent(ViciEvent& ev) {
  logger::Tracef("processIkeUpDownEvent[{}]", ev.EventType);
  ListSAsResponse r;
  r.setListSas(ev.Msg);
  base::Status result;
  for (const auto& [name, info] : r.IkeName) {
    IKENetStatus st;
    st.ConnName = name;
    st.ConnStatus = r.Up ? "UP" : "DOWN";
    st.ConnID = ParseId(info.UniqueId);
    st.RemoteID = info.RemoteId;
    result = HandleIkeUpDownEvent(st);
  }
  return result;
}

base::Status ViciEventManager::processChildUpDownEvent(ViciEvent& ev) {
  logger::Tracef("processChildUpDownEvent[{}]", ev.EventType);
  ListSAsResponse r;
  r.setListSas(ev.Msg);
  IKEChildStatus st;
  base::Status result;
  for (const auto& [name, info] : r.IkeName) {
    st.IkeConnName = name;
    st.IkeID = ParseId(info.UniqueId);
    st.ConnStatus = r.Up ? "UP" : "DOWN";
    for (const auto& [key, child] : info.ChildSAs) {
      logger::Infof("Child SA[{}] Data: {}", key, ChildDataString(child));
      st.ConnName = key;
      st.ConnID = ParseId(child.UniqueId);
      st.ConnState = child.State;
    }
    result = HandleChildUpDownEvent(st);
  }
  return result;
}

base::Status ViciEventManager::processIkeRekeyEvent(ViciEvent& ev) {
  logger::Tracef("processIkeRekeyEvent[{}]", ev.EventType);
  logger::Infof("Processing of Event[{}] is not present", ev.EventType);
  return {};
}

base::Status ViciEventManager::processChildRekeyEvent(ViciEvent& ev) {
  logger::Tracef("processChildRekeyEvent[{}]", ev.EventType);
  logger::Infof("Processing of Event[{}] is not present", ev.EventType);
  return {};
}

}  // namespace vici
