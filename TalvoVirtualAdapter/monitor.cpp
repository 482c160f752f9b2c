// The network monitor of the data adapter's connection, and the power
// (suspend/resume) notifications.
//
// The monitor is freed only after its event subscription has ended and any
// event call in progress has returned, and after its thread has left; a stop
// that comes before the thread has started listening still ends it.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TalvoVirtualAdapter/internal.h"
#include "platform/netstate/netstate.h"

namespace netstate = platform::netstate;

namespace talvo {

// mu_ guards quit_, subscribed_ and subscription_. connection_id_ needs no lock: the listening
// thread writes it before it subscribes and not afterwards, and event calls only read it.
class NetworkMonitor {
 public:
  NetworkMonitor(PFN_DISCONNECT_CALLBACK callback, std::string adapter_id)
      : callback_(callback), adapter_id_(std::move(adapter_id)) {}

  // Call it once per object: assigning to a std::thread that is still joinable ends the program.
  void Start() {
    thread_ = std::thread([this] { ListenForEvents(); });
  }

  // Runs for each event of the subscription. Events of other connections are dropped before they
  // are logged; only connectivity 0 leads to the callback, so a value such as 16 is just logged.
  void NetworkConnectionConnectivityChanged(const std::string& connection_id, uint32_t connectivity) {
    if (connection_id != connection_id_) return;
    Log("Network Status : %d\n", static_cast<int>(connectivity));
    if (connectivity == 0 && callback_) {
      Log("Calling Disconnect from strongswan\n");
      callback_();
    }
  }

  // The order matters: first quit_ is set and the subscription taken over under the lock, then the
  // subscription ends, then the thread is woken and joined. When this returns, neither an event
  // call nor the thread uses the object any more.
  void StopListening() {
    std::unique_ptr<netstate::Subscription> sub;
    {
      std::lock_guard l(mu_);
      quit_ = true;  // a thread not yet listening will not start to
      if (subscribed_) Log("Unadvise\n");
      sub = std::move(subscription_);
    }
    sub.reset();  // waits for an event call in progress
    // thread_ is empty if the thread could not be created; there is nothing to join then.
    if (!thread_.joinable()) return;
    Log("Posting and waiting\n");
    // No wake-up is lost: quit_ was set under mu_, so the thread either sees it before waiting or
    // is already waiting for this call.
    cv_.notify_all();
    thread_.join();
    Log("Posting and waiting Out\n");
  }

 private:
  void ListenForEvents() {
    Log("QI 1\n");
    std::vector<netstate::Connection> connections;
    uint32_t rc = netstate::ListConnections(&connections);
    // A failed listing is only logged; the thread goes on with whatever the list holds.
    if (rc != 0) Log("GetNetworkConnections: Failed : 0x%x\n", rc);
    // Stays in force when no connection has the adapter's id; events with a different id are then
    // ignored, and the thread still waits for the stop.
    connection_id_ = "{00000000-0000-0000-0000-000000000000}";
    for (const auto& c : connections) {
      if (c.adapter_id == adapter_id_) {
        connection_id_ = c.connection_id;
        break;
      }
    }
    Log("QI 2\n");
    Log("FCP 1 : %p\n", static_cast<void*>(this));
    Log("Advise %p %x\n", static_cast<void*>(this), 0);
    {
      // The lock is held from the check of quit_ until subscription_ is stored. A stop therefore
      // either comes first and prevents the subscription, or comes later and finds it to end it.
      std::unique_lock l(mu_);
      if (!quit_) {
        std::unique_ptr<netstate::Subscription> sub;
        rc = netstate::SubscribeConnectivity(
            [this](const std::string& id, uint32_t value) { NetworkConnectionConnectivityChanged(id, value); }, &sub);
        if (rc != 0) {
          Log("Advise 0x%x\n", rc);
          // Ends the thread, but the object remains until StopListening joins it.
          return;
        }
        subscription_ = std::move(sub);
        subscribed_ = true;
        Log("Advise 1\n");
      }
      // Returns at once if quit_ is already set, which is how an early stop passes through.
      cv_.wait(l, [&] { return quit_; });
    }
    Log("Leaving ListenForEvents\n");
  }

  PFN_DISCONNECT_CALLBACK callback_;
  std::string adapter_id_;
  std::string connection_id_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  bool subscribed_ = false;
  std::unique_ptr<netstate::Subscription> subscription_;
};

namespace {

NetworkMonitor* g_monitor = nullptr;  // Monitor is called from one thread at a time

std::mutex g_power_mu;
PFN_POWER_CALLBACK g_suspend = nullptr;
PFN_POWER_CALLBACK g_resume = nullptr;
// 0 means that nothing is registered.
uint64_t g_power_handle = 0;

// Copies both pointers under the lock and calls after releasing it, so g_power_mu is not held
// while the client's code runs. Event types other than the two below do nothing.
void DeviceNotifyCallbackRoutine(void* context, uint32_t type) {
  PFN_POWER_CALLBACK suspend, resume;
  {
    std::lock_guard l(g_power_mu);
    suspend = g_suspend;
    resume = g_resume;
  }
  if (type == netstate::kPowerSuspend) {
    Log("DeviceNotifyCallbackRoutine : Suspend\n");
    if (suspend) suspend(context);
  } else if (type == netstate::kPowerResumeSuspend) {
    Log("DeviceNotifyCallbackRoutine : Resume Suspend\n");
    if (resume) resume(context);
  }
}

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" {

// 1 starts and 0 stops; other values do nothing and return 0. A start while a monitor exists also
// returns 0 and keeps the first callback, so a new callback needs a stop first.
TALVO_API uint32_t Monitor(PFN_DISCONNECT_CALLBACK callback, int32_t start) {
  if (start == 1) {
    if (g_monitor) return 0;
    Log("Getting talvo adapter log\n");
    std::string guid;
    if (GetDataAdapterGuid(&guid) != 0) {
      Log("GetTalvoAdapterGUID: Failed\n");
      return 1;
    }
    auto* m = new NetworkMonitor(callback, guid);
    try {
      m->Start();
    } catch (const std::system_error& e) {
      Log("NetworkMonitor: CreateThread: Failed: %lu\n", static_cast<unsigned long>(e.code().value()));
    }
    g_monitor = m;
    return 0;
  }
  if (start == 0) {
    if (!g_monitor) return 0;
    // Must come before the delete, since the thread and event calls use the object and destroying
    // a joinable std::thread ends the program.
    g_monitor->StopListening();
    delete g_monitor;
    g_monitor = nullptr;
  }
  return 0;
}

TALVO_API uint32_t RegisterTunInterfaceCallbacks(PFN_POWER_CALLBACK suspend, PFN_POWER_CALLBACK resume, void* context) {
  // Both callbacks are required; a refusal leaves an earlier registration as it was.
  if (!suspend || !resume) {
    Log("RegisterTunInterfaceCallbacks: Invalid Arguments : %p, %p\n", reinterpret_cast<void*>(suspend),
        reinterpret_cast<void*>(resume));
    return 1;
  }
  {
    std::lock_guard l(g_power_mu);
    g_suspend = suspend;
    g_resume = resume;
  }
  if (g_power_handle) {  // a second registration replaces the first
    netstate::UnregisterSuspendResume(g_power_handle);
    g_power_handle = 0;
  }
  uint64_t handle = 0;
  uint32_t rc = netstate::RegisterSuspendResume(
      [context](uint32_t type) { DeviceNotifyCallbackRoutine(context, type); }, &handle);
  if (rc != 0) {
    Log("PowerRegisterSuspendResumeNotification: Failed: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  g_power_handle = handle;
  return 0;
}

TALVO_API uint32_t UnRegisterTunInterfaceCallbacks(void) {
  if (!g_power_handle) return 0;
  uint32_t rc = netstate::UnregisterSuspendResume(g_power_handle);
  // On failure the handle and callbacks stay, so the caller can try again.
  if (rc != 0) {
    Log("PowerUnregisterSuspendResumeNotification: Failed: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  g_power_handle = 0;
  std::lock_guard l(g_power_mu);
  g_suspend = nullptr;
  g_resume = nullptr;
  return 0;
}

}  // extern "C"
