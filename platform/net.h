// Sockets the service opens itself: stream connections with a deadline and
// the loopback datagram sockets of its local links. Every descriptor returned
// is close-on-exec and owned by the caller.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "common/base/error.h"

namespace platform {

// The connection did not complete before its deadline.
extern const base::Error ErrConnectTimedOut;

// Connects a blocking stream socket of the address's family to `addr`,
// waiting at most until `deadline` (real time: a listener that never accepts
// would otherwise hold the caller for the kernel's own time-out of minutes).
// A failure carries the system's text ("Connection refused"); past the
// deadline it is ErrConnectTimedOut.
base::Result<int> ConnectStream(const sockaddr* addr, socklen_t len, std::chrono::steady_clock::time_point deadline);

// A datagram socket bound to 127.0.0.1:`port`.
base::Result<int> BindLoopbackUdp(uint16_t port);

// A datagram socket connected to 127.0.0.1:`port`; the port the system gave
// its own end goes to `localPort` when that is not null.
base::Result<int> ConnectLoopbackUdp(uint16_t port, uint16_t* localPort = nullptr);

}  // namespace platform
