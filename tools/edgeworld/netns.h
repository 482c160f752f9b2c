// Network namespaces by name (the files under /var/run/netns that `ip netns`
// makes): running code inside one, opening sockets and devices there, and
// running ip/tc against one. One process can so span several namespaces: a
// socket or device belongs to the namespace of the thread that opened it and
// stays there whichever thread uses it later.
//
// setns() moves only the calling thread, so every helper below that enters a
// namespace does it on a thread of its own and never changes the namespace of
// the caller. EnterNamespace is the one exception: it is meant for the start
// of a process's main, before any other thread exists, so that every thread
// the process starts afterwards inherits the namespace.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "platform/process.h"

namespace edgeworld {

// The folder `ip netns` keeps its named namespaces in.
inline constexpr const char* kNetnsDir = "/var/run/netns";

// Moves the calling thread (and so every thread it starts afterwards) into the
// named namespace. Call it at the start of main, before any thread exists.
base::Status EnterNamespace(const std::string& netns);

// Runs `fn` on a new thread inside `netns` and waits for it. An empty name
// runs it on the new thread in the caller's namespace.
base::Status RunIn(const std::string& netns, const std::function<void()>& fn);

// Like RunIn, but returns the function's result.
template <typename T>
base::Result<T> CallIn(const std::string& netns, const std::function<base::Result<T>()>& fn) {
  base::Result<T> out = base::Failf("netns {}: not run", netns);
  if (auto s = RunIn(netns, [&] { out = fn(); }); !s) return base::Fail(s.error());
  return out;
}

// Starts a thread that enters `netns` and then runs `fn`. When entering fails
// the thread ends without running `fn`, and `entered` (when given) is false.
std::thread StartThreadIn(const std::string& netns, std::function<void()> fn, bool* entered = nullptr);

// A socket (socket(2) arguments) opened inside `netns`; the caller owns the
// descriptor. Close-on-exec is always set.
base::Result<int> OpenSocketIn(const std::string& netns, int domain, int type, int protocol = 0);

// A TUN device `name` (IPv4/IPv6 packets without packet information) made
// inside `netns`; the caller owns the non-blocking descriptor, and the
// device goes away when it is closed.
base::Result<int> OpenTunIn(const std::string& netns, const std::string& name);

// Runs ip(8) or tc(8) with `-n netns` (no shell); a non-zero exit status is
// an error carrying the program's error output. An empty netns runs it in the
// caller's namespace.
base::Result<std::string> Ip(const std::string& netns, const std::vector<std::string>& args);
base::Result<std::string> Tc(const std::string& netns, const std::vector<std::string>& args);
// Runs several ip(8) commands in one go (`ip -n netns -batch -`), in order;
// stops at the first that fails.
base::Status IpBatch(const std::string& netns, const std::vector<std::vector<std::string>>& commands);

// Writes a sysctl value of the namespace (for example
// "net/ipv4/conf/all/rp_filter", "0").
base::Status SetSysctl(const std::string& netns, const std::string& key, const std::string& value);

// Names of the namespaces under kNetnsDir.
std::vector<std::string> ListNamespaces();
bool NamespaceExists(const std::string& netns);

}  // namespace edgeworld
