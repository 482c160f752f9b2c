// Interface and route change watchers.
//
// Each watch has a notification thread of its own that takes the kernel's
// notifications one at a time; deregistration stops the kernel subscription,
// then waits for that thread, so no callback runs once it has returned. The
// adapter list is read whole for every notification, however long it is.
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "TalvoVirtualAdapter/internal.h"

namespace netif = platform::netif;

namespace talvo {
namespace {

// A thread that runs posted work in order until it is stopped.
class Notifier {
 public:
  Notifier() : st_(std::make_shared<State>()) {
    thread_ = std::thread([st = st_] { Run(st); });
  }
  ~Notifier() { Stop(); }
  void Post(std::function<void()> fn) {
    std::lock_guard l(st_->mu);
    if (st_->stopped) return;
    st_->q.push_back(std::move(fn));
    st_->cv.notify_one();
  }
  // Drops what is queued and waits for the running item (unless called from it).
  void Stop() {
    {
      std::lock_guard l(st_->mu);
      st_->stopped = true;
      st_->q.clear();
      st_->cv.notify_one();
    }
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    bool stopped = false;
  };
  static void Run(std::shared_ptr<State> st) {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock l(st->mu);
        st->cv.wait(l, [&] { return st->stopped || !st->q.empty(); });
        if (st->stopped) return;
        fn = std::move(st->q.front());
        st->q.pop_front();
      }
      fn();
    }
  }
  std::shared_ptr<State> st_;
  std::thread thread_;
};

struct TrackedAdapter {
  uint32_t index = 0;
  uint64_t luid = 0;
  char description[1024] = {};
  uint32_t state = 0;
  std::vector<netif::IpAddress> addresses;  // IPv4 unicast copies
};

// Notification types as the platform numbers them.
constexpr uint32_t kParameter = 0, kAdded = 1, kRemoved = 2, kInitial = 3;
constexpr uint32_t kAuto = 100;  // added, or a parameter change of a tracked interface

}  // namespace

struct AdapterWatch {
  ADAPTER_CALLBACKS callbacks{};
  std::mutex mu;
  std::vector<std::unique_ptr<TrackedAdapter>> list;
  std::unique_ptr<netif::Subscription> subscription;
  Notifier notifier;
};

struct RouteWatch {
  PFN_ROUTE_CALLBACK callback = nullptr;
  std::unique_ptr<netif::Subscription> subscription;
  Notifier notifier;
};

namespace {

TrackedAdapter* Find(AdapterWatch* w, uint32_t index, uint64_t luid) {
  for (auto& t : w->list)
    if ((index != 0 && t->index == index) || (luid != 0 && t->luid == luid)) return t.get();
  return nullptr;
}

void Append(std::string* text, const netif::IpAddress& a) {
  if (!text->empty()) *text += ",";
  *text += a.ToString();
}

void AddressChange(TrackedAdapter* t, const netif::Interface& itf, ADAPTER_EVENT* ev) {
  std::vector<netif::IpAddress> old = std::move(t->addresses);
  t->addresses.clear();
  std::string added, removed;
  for (const auto& u : itf.unicast) {
    if (u.address.family != AF_INET) continue;
    auto it = std::find(old.begin(), old.end(), u.address);
    if (it != old.end()) {
      t->addresses.push_back(*it);
      old.erase(it);
    } else {
      t->addresses.push_back(u.address);
      Append(&added, u.address);
    }
  }
  for (const auto& a : old) Append(&removed, a);
  CopyText(ev->AddedIPs, sizeof ev->AddedIPs, added);
  CopyText(ev->RemovedIPs, sizeof ev->RemovedIPs, removed);
}

void Insert(AdapterWatch* w, const netif::Interface& itf) {
  if (Find(w, itf.index, itf.luid)) return;
  ADAPTER_EVENT ev;
  std::memset(&ev, 0, sizeof ev);
  ev.InterfaceIndex = itf.index;
  ev.Old = static_cast<uint32_t>(itf.oper);
  auto t = std::make_unique<TrackedAdapter>();
  t->index = itf.index;
  t->luid = itf.luid;
  t->state = static_cast<uint32_t>(itf.oper);
  CopyText(t->description, sizeof t->description, itf.description);
  CopyText(ev.Description, sizeof ev.Description, t->description);
  AddressChange(t.get(), itf, &ev);
  if (w->callbacks.AddInterface) w->callbacks.AddInterface(&ev);
  w->list.push_back(std::move(t));
}

void Update(AdapterWatch* w, const netif::Interface& itf) {
  TrackedAdapter* t = Find(w, itf.index, itf.luid);
  if (!t) {
    Log("UpdateInterface: Adapter not found\n");
    return;
  }
  ADAPTER_EVENT ev;
  std::memset(&ev, 0, sizeof ev);
  ev.InterfaceIndex = t->index;
  CopyText(ev.Description, sizeof ev.Description, t->description);
  uint32_t now = static_cast<uint32_t>(itf.oper);
  if (now != t->state) {
    ev.OperStatusChanged = 1;
    ev.Old = t->state;
    ev.New = now;
    t->state = now;
  }
  AddressChange(t, itf, &ev);
  if (ev.OperStatusChanged == 1 || ev.AddedIPs[0] || ev.RemovedIPs[0]) {
    if (w->callbacks.UpdateInterface) w->callbacks.UpdateInterface(&ev);
  }
}

void Remove(AdapterWatch* w, uint32_t index, uint64_t luid) {
  TrackedAdapter* t = Find(w, index, luid);
  if (!t) {
    Log("RemoveInterface:  Adapter not found\n");
    return;
  }
  ADAPTER_EVENT ev;
  std::memset(&ev, 0, sizeof ev);
  ev.InterfaceIndex = t->index;
  CopyText(ev.Description, sizeof ev.Description, t->description);
  std::string removed;
  for (const auto& a : t->addresses) Append(&removed, a);
  CopyText(ev.RemovedIPs, sizeof ev.RemovedIPs, removed);
  if (w->callbacks.DeleteInterface) w->callbacks.DeleteInterface(&ev);
  for (auto it = w->list.begin(); it != w->list.end(); ++it) {
    if (it->get() == t) {
      w->list.erase(it);
      break;
    }
  }
}

void InterfaceChangeCallback(AdapterWatch* w, uint32_t type, bool has_row, uint32_t index) {
  if (type == kRemoved && has_row) {
    std::lock_guard l(w->mu);
    Remove(w, index, index);
    return;
  }
  std::vector<netif::Interface> list;
  uint32_t rc = netif::ListInterfaces(AF_UNSPEC, &list);
  if (rc != 0) {
    Log("GetAdaptersAddresses: Failed: %ld\n", static_cast<long>(rc));
    return;
  }
  for (const auto& itf : list) {
    if (has_row && itf.index != index) continue;
    std::lock_guard l(w->mu);
    uint32_t t = type;
    if (t == kAuto) t = Find(w, itf.index, itf.luid) ? kParameter : kAdded;
    if (t == kParameter) {
      Update(w, itf);
    } else if (t == kAdded || t == kInitial) {
      Insert(w, itf);
    }
  }
}

void RouteChangeCallback(PFN_ROUTE_CALLBACK callback, uint32_t type, const netif::Route* row) {
  std::string line = "RouteChanged : ";
  switch (type) {
    case kParameter: line += "Parameter\t"; break;
    case kAdded: line += "Added\t"; break;
    case kRemoved: line += "Removed\t"; break;
    case kInitial: line += "Initial\t"; break;
    default: break;
  }
  ROUTE_EVENT ev;
  std::memset(&ev, 0, sizeof ev);
  if (row) {
    CopyText(ev.NetworkDestination, sizeof ev.NetworkDestination, row->destination.ToString());
    ev.PrefixLength = row->prefix;
    CopyText(ev.Gateway, sizeof ev.Gateway, row->next_hop.ToString());
    ev.IfIndex = row->index;
    ev.RouteMetric = row->metric.value_or(0);
    char buf[2200];
    snprintf(buf, sizeof buf, "Interface: %d\tGateway: %s\tDest: %s : %d\tMetric: %d\t", static_cast<int>(ev.IfIndex),
             ev.Gateway, ev.NetworkDestination, static_cast<int>(ev.PrefixLength), static_cast<int>(ev.RouteMetric));
    line += buf;
  }
  if (row && callback) {
    fputs(line.c_str(), stdout);
    fflush(stdout);
    callback(type, &ev);
    fputs("\n", stdout);
  } else {
    line += "\n";
    fputs(line.c_str(), stdout);
  }
  fflush(stdout);
}

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t RegisterAdapterCallbacks(PADAPTER_CALLBACKS callbacks, P_ADAPTER_CALLBACK_HANDLE* handle) {
  if (!callbacks || !handle) {
    Log("RegisterAdapterCallbacks : Invalid Arguments : %p, %p\n", static_cast<void*>(callbacks),
        static_cast<void*>(handle));
    return 4;
  }
  auto* w = new AdapterWatch;
  w->callbacks = *callbacks;
  // The initial notification lists every adapter and comes first; what
  // changes meanwhile follows it in arrival order. It is queued before the
  // subscription starts, so no change (nor a slow callback of one) is handled
  // before it, and it reads the adapters once the subscription stands, so no
  // change falls between the listing and the subscription.
  auto subscribed = std::make_shared<std::promise<bool>>();
  w->notifier.Post([w, ready = subscribed->get_future().share()] {
    if (ready.get()) InterfaceChangeCallback(w, kInitial, false, 0);
  });
  uint32_t rc = netif::Subscribe(
      netif::kLinks | netif::kAddresses,
      [w](const netif::Event& e) {
        uint32_t type = e.kind == netif::Event::LinkDel ? kRemoved : kAuto;
        uint32_t index = e.index;
        w->notifier.Post([w, type, index] { InterfaceChangeCallback(w, type, true, index); });
      },
      &w->subscription);
  subscribed->set_value(rc == 0);
  if (rc != 0) {
    Log("NotifyIpInterfaceChange: Failed: %ld\n", static_cast<long>(rc));
    w->notifier.Stop();
    delete w;
    return 1;
  }
  *handle = reinterpret_cast<P_ADAPTER_CALLBACK_HANDLE>(w);
  return 0;
}

TALVO_API uint32_t DeRegisterAdapterCallbacks(P_ADAPTER_CALLBACK_HANDLE* handle) {
  if (!handle || !*handle) return 0;
  auto* w = reinterpret_cast<AdapterWatch*>(*handle);
  w->subscription.reset();  // no more kernel notifications
  w->notifier.Stop();       // and none running
  {
    std::lock_guard l(w->mu);
    w->callbacks = {};
    w->list.clear();
  }
  delete w;
  *handle = nullptr;
  return 0;
}

TALVO_API uint32_t RegisterRouteCallbacks(PFN_ROUTE_CALLBACK callback, P_ROUTE_CALLBACK_HANDLE handle) {
  // Without a place for its handle the registration could never be cancelled:
  // it is refused as the platform refuses it (invalid parameter).
  if (!handle) {
    Log("NotifyRouteChange2: Failed: %ld\n", static_cast<long>(netif::kErrInvalidParameter));
    return 1;
  }
  auto* w = new RouteWatch;
  w->callback = callback;
  // The initial notification first, then the changes in arrival order.
  auto subscribed = std::make_shared<std::promise<bool>>();
  w->notifier.Post([w, ready = subscribed->get_future().share()] {
    if (ready.get()) RouteChangeCallback(w->callback, kInitial, nullptr);
  });
  uint32_t rc = netif::Subscribe(
      netif::kIPv4Routes,
      [w](const netif::Event& e) {
        uint32_t type = e.kind == netif::Event::RouteDel ? kRemoved : (e.replace ? kParameter : kAdded);
        netif::Route row = e.route;
        w->notifier.Post([w, type, row] { RouteChangeCallback(w->callback, type, &row); });
      },
      &w->subscription);
  subscribed->set_value(rc == 0);
  if (rc != 0) {
    Log("NotifyRouteChange2: Failed: %ld\n", static_cast<long>(rc));
    w->notifier.Stop();
    delete w;
    return 1;
  }
  handle->RouteChangeHandle = w;
  return 0;
}

TALVO_API uint32_t DeRegisterRouteCallback(P_ROUTE_CALLBACK_HANDLE handle) {
  if (!handle || !handle->RouteChangeHandle) return 0;
  auto* w = static_cast<RouteWatch*>(handle->RouteChangeHandle);
  w->subscription.reset();
  w->notifier.Stop();
  delete w;
  handle->RouteChangeHandle = nullptr;
  return 0;
}

}  // extern "C"
