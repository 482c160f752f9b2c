// The connectivity watcher: while the session is up, a ticker of the process
// clock (120 s) starts a check of the network behind the tunnel; the check
// pings the tunnel's DNS servers, then a public probe host, and when they
// stay silent tears the session down and reports the loss as a UE event
// ("DataSessionReleased", 300) on the UE event queue.
//
// The watcher's stop queue is closed to stop it (CloseInternetStatusCh): a
// closed queue ends the watcher whether or not it is waiting at that moment,
// so a stopper never waits on the watcher.
#pragma once

#include <functional>
#include <memory>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "ueapp/common/state.h"

namespace tcommon {

// The watch period.
inline constexpr base::Duration kInternetCheckPeriod = base::Second * 120;

// The public probe host (a setting; CORVANTA_PROBE_HOST at start).
inline constexpr const char* kDefaultPublicProbeHost = "connectivity.corvanta.cloud";
extern common::Shared<std::string> PublicProbeHost;

using StopQueue = std::shared_ptr<base::Chan<bool>>;

// Makes a new stop queue and stores it as the running watcher's
// (InternetStatusCh); the one stored before is closed. Returns it.
StopQueue NewInternetStatusCh();
// The stored stop queue (null when no watcher was started or it was stopped).
StopQueue InternetStatusCh();
// Closes the stored stop queue and forgets it, under one lock; false when
// none was stored. A watcher that has ended already costs nothing.
bool CloseInternetStatusCh();

// The watcher: runs until `stop` carries true or is closed (false is
// ignored). With a null `stop` it makes and stores its own queue.
void InternetStatus(bool ipv6, StopQueue stop = nullptr);

// The check a tick starts (as a new task) while the session is
// PDU-ESTABLISHED; CheckConnectivityStatus unless a test installed another.
using ConnectivityCheck = std::function<void(bool ipv6)>;
void SetConnectivityCheck(ConnectivityCheck check);  // empty restores the default

// One check of the DNS servers and the public probe host.
void CheckConnectivityStatus(bool ipv6);

}  // namespace tcommon
