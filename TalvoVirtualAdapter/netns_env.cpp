// Puts the whole test binary into a network namespace of its own before any
// thread starts, with loopback up, a private registry hive and data folder.
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TalvoVirtualAdapter/testutil.h"
#include "platform/process.h"

namespace talvo::test {

namespace {
std::string g_tmp;

struct NetnsSetup {
  NetnsSetup() {
    if (::unshare(CLONE_NEWNET) != 0) {
      std::perror("unshare(CLONE_NEWNET) (tests need root)");
      std::_Exit(1);
    }
    char tmpl[] = "/tmp/talvo-test-XXXXXX";
    g_tmp = ::mkdtemp(tmpl);
    std::filesystem::create_directories(g_tmp + "/data/log");
    ::setenv("TALVO_DATA", (g_tmp + "/data").c_str(), 1);
    ::setenv("CORVANTA_REGISTRY", (g_tmp + "/hive.json").c_str(), 1);
  }
  ~NetnsSetup() {
    std::error_code ec;
    std::filesystem::remove_all(g_tmp, ec);
  }
} g_setup;

class LoopbackUp : public ::testing::Environment {
 public:
  void SetUp() override { Ip({"link", "set", "lo", "up"}); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new LoopbackUp);
}  // namespace

std::string TempDir() { return g_tmp; }

std::string IpQuiet(const std::vector<std::string>& args, int* exit_code) {
  auto r = platform::Run("ip", args, {.merge_stderr = true});
  if (!r) {
    if (exit_code) *exit_code = -1;
    return "";
  }
  if (exit_code) *exit_code = r->exit_code;
  return r->out;
}

std::string Ip(const std::vector<std::string>& args) {
  int code = 0;
  std::string out = IpQuiet(args, &code);
  std::string cmd = "ip";
  for (auto& a : args) cmd += " " + a;
  EXPECT_EQ(code, 0) << cmd << ": " << out;
  return out;
}

uint32_t IndexOf(const std::string& name) { return if_nametoindex(name.c_str()); }

// This kernel has neither dummy nor veth links; a VXLAN device is an Ethernet
// link that is up (with carrier) as soon as it is set up, which is what the
// tests need of a physical adapter.
uint32_t MakeDummy(const std::string& name, const std::string& alias) {
  static int vni = 100;
  Ip({"link", "add", name, "type", "vxlan", "id", std::to_string(vni++), "dstport", "4789"});
  if (!alias.empty()) Ip({"link", "set", name, "alias", alias});
  Ip({"link", "set", name, "up"});
  return IndexOf(name);
}

void DeleteLink(const std::string& name) { IpQuiet({"link", "del", name}); }

std::string LogText() {
  std::ifstream f(g_tmp + "/data/log/talvo.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void ClearLog() { std::ofstream(g_tmp + "/data/log/talvo.log", std::ios::trunc); }

}  // namespace talvo::test
