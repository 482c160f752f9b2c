// Helpers of the edgeworld tests: programs run inside a namespace.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"

namespace edgeworld::testing {

// Runs a program inside `netns` (through `ip netns exec`, no shell).
inline platform::RunResult ExecIn(const std::string& netns, std::vector<std::string> args, int timeout_s = 20) {
  std::vector<std::string> full = {"netns", "exec", netns};
  full.insert(full.end(), args.begin(), args.end());
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(timeout_s);
  auto r = platform::Run("ip", full, o);
  if (!r) return platform::RunResult{-1, false, "", r.error().Text()};
  return *r;
}

// Three ICMP echoes from `netns` to `addr`, 0.2 s apart; true when one was
// answered. A path through the tunnel's user-space hops can drop or delay a
// single echo on a loaded machine; a path that is not there answers none.
inline bool Ping(const std::string& netns, const std::string& addr) {
  auto r = ExecIn(netns, {"ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", addr});
  return r.exit_code == 0;
}

}  // namespace edgeworld::testing

// ---- a real charon on the ue side ----

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "tools/testpeers/require.h"

#include "nwu-vici/app/testing/ike_config_fixture.h"
#include "nwu-vici/app/records.h"
#include "nwu-vici/app/session.h"
#include "tools/charon/charon_peer.h"
#include "tools/edgeworld/netns.h"
#include "tools/edgeworld/world.h"

namespace edgeworld::testing {

// Skips the test when charon is missing, except in CI, where it fails.
#define EDGEWORLD_REQUIRE_CHARON() REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl")

// charon in the ue namespace, its VICI socket on 127.0.0.1:4502 there; it
// retransmits an unanswered IKE_SA_INIT after half a second.
inline std::unique_ptr<charon::Peer> StartCharon(const World& w) {
  charon::Options o;
  o.netns = w.UeNs();
  o.settings = "  retransmit_timeout = 0.5\n  retransmit_base = 1.0\n  retransmit_tries = 4";
  return charon::Peer::Start(o);
}

// A VICI session opened inside `netns` (the socket stays there).
inline std::shared_ptr<vici::Session> SessionIn(const std::string& netns, const std::string& uri) {
  auto s = CallIn<std::shared_ptr<vici::Session>>(
      netns, [&]() -> base::Result<std::shared_ptr<vici::Session>> { return vici::Session::New(uri); });
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  return *s;
}

// The load-conn message of the fixture's "taledge" toward `edge`.
inline vici::Message TaledgeConn(const std::string& edge) {
  vici::loadConnsRequest req;
  req.Conns = vici::testing::GetIkeConfig(edge, "user@corvanta.test", "edge.corvanta.test", {});
  auto m = req.getViciMessage();
  EXPECT_TRUE(m);
  return m ? *m : vici::Message{};
}

// The initiate message of "taledge" that does not wait for the exchange.
inline vici::Message InitiateTaledge() {
  vici::Message m;
  m.Set("child", "taledge");
  m.Set("ike", "taledge");
  m.Set("timeout", "-1");
  return m;
}

// The "taledge" IKE SA of a list-sas answer (events then reply), or nullptr.
inline const vici::Message* FindSa(const std::vector<vici::Message>& answer, const std::string& name = "taledge") {
  for (const auto& m : answer) {
    if (const vici::Value* v = m.Get(name); v && v->IsSection()) return &v->Section();
  }
  return nullptr;
}

}  // namespace edgeworld::testing
