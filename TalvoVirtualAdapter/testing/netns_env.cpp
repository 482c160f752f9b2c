// Puts the whole test binary into a network namespace of its own before any
// thread starts, with loopback up, a private registry hive and data folder.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "TalvoVirtualAdapter/testing/testutil.h"
#include "platform/netif/netif.h"
#include "platform/process.h"
#include "tools/testpeers/ownnetns.h"

namespace talvo::test {

namespace {
const testpeers::OwnNetns g_netns("talvo-test");

class LoopbackUp : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(platform::netif::SetLinkUp(1, true), 0u); }  // loopback
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new LoopbackUp);
}  // namespace

std::string TempDir() { return g_netns.Dir(); }

std::string IpQuiet(const std::vector<std::string>& args, int* exit_code) {
  auto r = platform::Run("ip", args, {.merge_stderr = true});
  if (!r) {
    if (exit_code) *exit_code = -1;
    return "";
  }
  if (exit_code) *exit_code = r->exit_code;
  return r->out;
}

namespace {

// One rtnetlink request with an acknowledgement; returns the errno.
int Netlink(const std::function<void(nlmsghdr*)>& fill) {
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return errno;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  fill(nlh);
  nlh->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = 1;
  int err = 0;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) err = errno;
  while (!err) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) {
      err = errno;
      break;
    }
    int ret = mnl_cb_run(buf.data(), n, 1, mnl_socket_get_portid(nl), nullptr, nullptr);
    if (ret == MNL_CB_ERROR) err = errno;
    if (ret <= MNL_CB_STOP) break;
  }
  mnl_socket_close(nl);
  return err;
}

// Set-up steps the tests make often go straight to the kernel, sparing a
// process each; everything else runs `ip`.
bool FastPath(const std::vector<std::string>& a, int* code) {
  namespace netif = platform::netif;
  if (a.size() == 5 && a[0] == "addr" && a[1] == "add" && a[3] == "dev" && a[2].find(':') == std::string::npos) {
    auto slash = a[2].find('/');
    auto addr = netif::IpAddress::Parse(a[2].substr(0, slash), AF_INET);
    uint32_t index = if_nametoindex(a[4].c_str());
    if (!addr || slash == std::string::npos || !index) return false;
    *code = netif::AddAddress(index, *addr, static_cast<uint8_t>(std::stoi(a[2].substr(slash + 1))), nullptr) ? 2 : 0;
    return true;
  }
  if (a.size() == 4 && a[0] == "link" && a[1] == "set" && (a[3] == "up" || a[3] == "down")) {
    uint32_t index = if_nametoindex(a[2].c_str());
    if (!index) return false;
    *code = netif::SetLinkUp(index, a[3] == "up") ? 2 : 0;
    return true;
  }
  return false;
}

}  // namespace

std::string Ip(const std::vector<std::string>& args) {
  int code = 0;
  std::string cmd = "ip";
  for (auto& a : args) cmd += " " + a;
  if (FastPath(args, &code)) {
    EXPECT_EQ(code, 0) << cmd;
    return "";
  }
  std::string out = IpQuiet(args, &code);
  EXPECT_EQ(code, 0) << cmd << ": " << out;
  return out;
}

uint32_t IndexOf(const std::string& name) { return if_nametoindex(name.c_str()); }

// This kernel has neither dummy nor veth links; a VXLAN device is an Ethernet
// link that is up (with carrier) as soon as it is set up, which is what the
// tests need of a physical adapter.
uint32_t MakeDummy(const std::string& name, const std::string& alias) {
  static uint32_t vni = 100;
  uint32_t id = vni++;
  int err = Netlink([&](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_NEWLINK;
    nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
    nlattr* info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
    mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "vxlan");
    nlattr* data = mnl_attr_nest_start(nlh, IFLA_INFO_DATA);
    mnl_attr_put_u32(nlh, IFLA_VXLAN_ID, id);
    mnl_attr_put_u16(nlh, IFLA_VXLAN_PORT, htons(4789));
    mnl_attr_nest_end(nlh, data);
    mnl_attr_nest_end(nlh, info);
  });
  EXPECT_EQ(err, 0) << "create " << name;
  uint32_t index = IndexOf(name);
  if (!alias.empty()) {
    EXPECT_EQ(platform::netif::SetDescription(index, alias), 0u);
  }
  EXPECT_EQ(platform::netif::SetLinkUp(index, true), 0u);
  return index;
}

void DeleteLink(const std::string& name) {
  Netlink([&](nlmsghdr* nlh) {
    nlh->nlmsg_type = RTM_DELLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
  });
}

std::string LogText() {
  std::ifstream f(g_netns.DataDir() + "/log/talvo.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void ClearLog() { std::ofstream(g_netns.DataDir() + "/log/talvo.log", std::ios::trunc); }

}  // namespace talvo::test
