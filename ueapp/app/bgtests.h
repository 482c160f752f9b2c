// The background tests' runs, the user's tests and the VPN-bypass check. The
// loops and the user's tests are methods of UEUDPServer (server.h); this
// header holds what they share with the rest of the package.
#pragma once

#include <functional>
#include <memory>

#include "ueapp/app/session.h"
#include "ueapp/common/state.h"

namespace pingtest {
struct PingTestConfig;
}
namespace speedtest {
struct SpeedTestConfig;
}

namespace app {

class UEUDPServer;

// The bypass check, run as a task after a PDU Session Establishment Accept:
// after 30 s, six probes of the public address 20 s apart; when the address
// seen through the tunnel is still the one from before the connection, the
// PDU session is released. The check belongs to `sess`'s PDU session in
// force at its start and ends with it: once that PDU session ended, it ends at
// its next wake without another probe, also when the session is in a new
// PDU session by then. Without an argument: the default session's.
void CheckVpnBypass(std::shared_ptr<UESess> sess);
void CheckVpnBypass();

// Test configurations filled from the controller: the user block from
// GetUserInfo, VpnServer from IkeServer, IPv6 from IPv6Enabled, VpnConnected
// when the current session is PDU-ESTABLISHED. Report switches are the caller's.
pingtest::PingTestConfig NewPingTestConfigFor(UEUDPServer& srv);
speedtest::SpeedTestConfig NewSpeedTestConfigFor(UEUDPServer& srv);

}  // namespace app
