#include "tools/tunworld/tunworld.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/vadapter/vadapter.h"

namespace tunworld {

const char* const kResolvOriginal = "# resolver file of the test\nnameserver 192.0.2.53\noptions ndots:1\n";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

// CORVANTA_RESOLV_CONF names a file of this test binary, set before any
// thread starts and removed at its end.
struct ResolvEnv {
  std::string path = "/tmp/tunworld-resolv-" + std::to_string(::getpid());
  ResolvEnv() {
    ::setenv("CORVANTA_RESOLV_CONF", path.c_str(), 1);
    std::ofstream(path, std::ios::binary) << kResolvOriginal;
  }
  ~ResolvEnv() {
    ::unlink(path.c_str());
    ::unlink((path + ".talbk").c_str());
  }
} g_resolv_env;

}  // namespace

std::string ResolvConf() { return g_resolv_env.path; }

World::World(Options o) {
  static std::atomic<int> counter{0};
  gw_netns = "tunw-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  Ip({"netns", "add", gw_netns});
  Ip({"link", "add", "phy0", "type", "veth", "peer", "name", "gw0", "netns", gw_netns});
  Ip({"-n", gw_netns, "addr", "add", "192.0.2.254/24", "dev", "gw0"});
  Ip({"-n", gw_netns, "link", "set", "gw0", "up"});
  Ip({"addr", "add", "192.0.2.1/24", "dev", "phy0"});
  Ip({"link", "set", "phy0", "up"});
  if (o.default_route) Ip({"route", "add", "default", "via", "192.0.2.254", "dev", "phy0"});
  phy_index = talvo::test::IndexOf("phy0");
  if (o.adapters) {
    namespace vad = platform::vadapter;
    EXPECT_EQ(vad::CreateAdapter("talvo1", "TalvoVirtualAdapter-1"), 0u);
    EXPECT_EQ(vad::CreateAdapter("talvo2", "TalvoVirtualAdapter-2"), 0u);
    adapters_ = true;
    EXPECT_EQ(TunCreate("\\\\.\\TalvoVirtualAdapter-1", &ctl_), 0u);
    EXPECT_EQ(TunCreate("\\\\.\\TalvoVirtualAdapter-2", &data_), 0u);
    if (ctl_) {
      EXPECT_EQ(TunUp(ctl_), 0u);
    }
    if (data_) {
      EXPECT_EQ(TunUp(data_), 0u);
    }
    ctl_index = talvo::test::IndexOf("talvo1");
    data_index = talvo::test::IndexOf("talvo2");
  }
}

World::~World() {
  if (ctl_) TunDestroy(&ctl_);
  if (data_) TunDestroy(&data_);
  if (adapters_) {
    platform::vadapter::DeleteAdapter("talvo1");
    platform::vadapter::DeleteAdapter("talvo2");
  }
  IpQuiet({"netns", "del", gw_netns});  // takes the veth pair with it
  IpQuiet({"link", "del", "phy0"});
  // The resolver file starts over for the next test.
  std::ofstream(ResolvConf(), std::ios::binary) << kResolvOriginal;
  ::unlink((ResolvConf() + ".talbk").c_str());
}

std::string World::Snapshot() {
  // IPv6 link-local routes come and go with the adapters' own addresses.
  std::string v6;
  std::istringstream in(IpQuiet({"-6", "route", "show"}));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("fe80::", 0) != 0) v6 += line + "\n";
  }
  // `ip addr` names the veth's peer namespace; while other tests remove
  // namespaces of their own, that lookup may fail with a line on stderr.
  std::string addr;
  std::istringstream addr_in(IpQuiet({"-4", "addr"}));
  // A link's flags and operational state follow its carrier, which a new
  // veth reaches a moment after it is made: only names and addresses count.
  static const std::regex link_flags(R"(<[^>]*>|\bstate [A-Z_]+)");
  for (std::string line; std::getline(addr_in, line);) {
    if (line.rfind("Error: Peer netns reference is invalid.", 0) == 0) continue;
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      line = std::regex_replace(line, link_flags, "");
    }
    addr += line + "\n";
  }
  // Entries the kernel learns by itself come and go with traffic and age;
  // the ones a program sets are permanent.
  std::string neigh;
  std::istringstream neigh_in(IpQuiet({"neigh", "show"}));
  for (std::string line; std::getline(neigh_in, line);) {
    if (line.find("PERMANENT") != std::string::npos) neigh += line + "\n";
  }
  return IpQuiet({"-4", "route", "show", "table", "all"}) + "--\n" + v6 + "--\n" + addr + "--\n" + neigh;
}

}  // namespace tunworld
