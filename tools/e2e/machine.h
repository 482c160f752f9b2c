// What a session may leave on the ue side, for the comparison with a machine
// whose service never failed: the routes (without the local tables, which
// follow the addresses), the addresses, the resolver file and the listening
// sockets.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tools/e2e/harness.h"

namespace e2e {

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Machine {
  std::string routes, addrs, resolv;
  bool operator==(const Machine&) const = default;
};

inline Machine Take(const Harness& h) {
  Machine m;
  std::istringstream in(h.RouteDump());
  for (std::string line; std::getline(in, line);)
    if (line.find("table local") == std::string::npos) m.routes += line + "\n";
  m.addrs = h.AddrDump();
  m.resolv = ReadWhole(h.ResolvConf());
  return m;
}

// Whether the machine comes to equal `want` within `limit`; the failure
// shows both.
inline ::testing::AssertionResult Back(const Harness& h, const Machine& want, std::chrono::milliseconds limit = 30s) {
  if (Eventually([&] { return Take(h) == want; }, limit)) return ::testing::AssertionSuccess();
  Machine now = Take(h);
  return ::testing::AssertionFailure() << "want:\n"
                                       << want.routes << want.addrs << want.resolv << "now:\n"
                                       << now.routes << now.addrs << now.resolv;
}

// The listening sockets of the ue side: protocol and local address of each
// (UDP and TCP), sorted, without the ephemeral ports a sender binds.
inline std::string Listening(const Harness& h) {
  std::vector<std::string> lines;
  for (const char* proto : {"-Hlnu", "-Hlnt"}) {
    auto r = platform::Run("ip", {"netns", "exec", h.UeNs(), "ss", proto});
    std::istringstream in(r ? r->out : "");
    for (std::string l; std::getline(in, l);) {
      std::istringstream f(l);
      std::string state, rq, sq, local;
      f >> state >> rq >> sq >> local;
      auto colon = local.rfind(':');
      int port = colon == std::string::npos ? 0 : std::atoi(local.c_str() + colon + 1);
      if (port >= 32768) continue;
      lines.push_back(std::string(proto) + " " + local);
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (auto& l : lines) sorted += l + "\n";
  return sorted;
}

}  // namespace e2e
