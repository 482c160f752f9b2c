// Tests that need a real peer (tshark, charon, swtpm, redis-server, ...):
// where the peer is not installed they skip, except in CI (the CI variable
// set), where a missing peer is a failure that names it, so a missing install
// step can never turn into a green run.
//
//   TEST(Wire, Dissects) { REQUIRE_PEER(nascheck::Available(), "tshark"); ... }
//   void Check(...) { if (testpeers::PeerMissing(nascheck::Available(), "tshark")) return; ... }
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testpeers {

// The CI variable is set (to anything but "", "0" or "false").
inline bool InCI() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  std::string_view v(ci);
  return !v.empty() && v != "0" && v != "false";
}

inline std::string MissingPeerText(std::string_view peer) {
  return "missing test peer: " + std::string(peer) + " (CI is set: install it, the test may not be skipped)";
}

// For helpers: true when the peer is missing (the caller then returns); in CI
// that is also a failure of the running test.
inline bool PeerMissing(bool available, std::string_view peer) {
  if (available) return false;
  if (InCI()) ADD_FAILURE() << MissingPeerText(peer);
  return true;
}

}  // namespace testpeers

// In a test body or SetUp: skips the test when the peer is missing, fails it
// in CI.
#define REQUIRE_PEER(available, peer)                                        \
  do {                                                                       \
    if (!(available)) {                                                      \
      if (::testpeers::InCI()) FAIL() << ::testpeers::MissingPeerText(peer); \
      GTEST_SKIP() << "test peer not installed: " << (peer);                 \
    }                                                                        \
  } while (0)
