// The tunnel's test world. Linking it puts the test binary into a network
// namespace of its own before any thread starts (loopback up, a private
// registry hive and data folder, CORVANTA_RESOLV_CONF naming a resolver file
// of the test). A World then makes:
//   - the control and data adapters "TalvoVirtualAdapter-1" (talvo1) and
//     "-2" (talvo2), TUN devices held open through the adapter library's
//     TunCreate + TunUp, so they have carrier;
//   - the physical adapter "phy0", one end of a veth pair whose other end
//     lives in a gateway namespace with 192.0.2.254/24; phy0 has
//     192.0.2.1/24 and, unless told otherwise, the default route via
//     192.0.2.254.
// Everything is removed again when the World ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TalvoVirtualAdapter/TalvoDriverInterface.h"
#include "TalvoVirtualAdapter/testing/testutil.h"

namespace tunworld {

using talvo::test::Ip;
using talvo::test::IpQuiet;
using talvo::test::TempDir;

// The resolver file of the test and its original text.
std::string ResolvConf();
extern const char* const kResolvOriginal;
std::string ReadFile(const std::string& path);

struct Options {
  bool default_route = true;
  bool adapters = true;
};

class World {
 public:
  explicit World(Options o = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  uint32_t ctl_index = 0, data_index = 0, phy_index = 0;
  std::string gw_netns;  // name of the gateway namespace

  // `ip -4 route`, `ip -6 route`, `ip -4 addr` and `ip neigh` together, for
  // before/after comparisons.
  static std::string Snapshot();

 private:
  PTUN_DEVICE ctl_ = nullptr;
  PTUN_DEVICE data_ = nullptr;
  bool adapters_ = false;
};

}  // namespace tunworld
