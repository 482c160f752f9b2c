// The edgesim program as a person uses it.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tools/testpeers/require.h"

#include "common/base/eventually.h"
#include "platform/process.h"
#include "tools/edgeworld/netns.h"

namespace {

// Looks for a sample of names in the output, so an option or preset dropped from the texts is
// noticed while added ones need no change here.
TEST(EdgesimProgram, HelpAndScenarioList) {
  auto h = platform::Run(EDGESIM_PROGRAM, {"--help"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->exit_code, 0);
  for (const char* opt :
       {"--list-scenarios", "--scenario", "--trigger", "--pki", "--pcap", "--make-world", "--sqn", "--nea", "--nia"})
    EXPECT_NE(h->out.find(opt), std::string::npos) << opt;
  auto l = platform::Run(EDGESIM_PROGRAM, {"--list-scenarios"});
  ASSERT_TRUE(l);
  for (const char* name : {"register-eaptls", "register-aka", "link-script", "no-start", "until=STEP", "tcp-reset"})
    EXPECT_NE(l->out.find(name), std::string::npos) << name;
  // 7 is above the highest algorithm number the parser takes, so this ends as a usage error with
  // status 2 before anything is opened.
  auto bad = platform::Run(EDGESIM_PROGRAM, {"--scenario", "register-aka smc:7/7"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exit_code, 2);
}

TEST(EdgesimProgram, PkiIsWritten) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/edgesim-pki-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // No service listens: the 5G-Start goes nowhere and the road gives up.
  auto r = platform::Run(EDGESIM_PROGRAM, {"--pki", dir, "--stand-in-port", "0", "--eap-port", "9", "--inner-port", "0",
                                           "--nas-listen", "127.0.0.1:0", "--timeout", "1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1) << r->out << r->err;  // the Registration Request never came
  for (const char* f : {"ca.pem", "server.pem", "server.key", "user.pem", "user.key"})
    EXPECT_EQ(::access((dir + "/" + f).c_str(), R_OK), 0) << f;
  // Exit status 0 means openssl could build the chain from the user's certificate to the operator
  // CA, so the two files belong together.
  auto v = platform::Run("openssl", {"verify", "-CAfile", dir + "/ca.pem", dir + "/user.pem"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->exit_code, 0) << v->out << v->err;
  std::filesystem::remove_all(dir);
}

TEST(EdgesimProgram, MakeWorldLeavesNoNamespaceBehind) {
  REQUIRE_PEER(::geteuid() == 0, "root (for the test world)");
  // Guards `out`, which the output callback fills while the test polls it.
  std::mutex mu;
  std::string out;
  auto p = platform::Process::Start(
      EDGESIM_PROGRAM, {"--make-world", "--trigger", "ike"}, {},
      [&](std::string_view s) {
        std::lock_guard l(mu);
        out += s;
      },
      [](std::string_view) {});
  ASSERT_TRUE(p) << p.error().Text();
  // The namespaces are told apart by the child's process id, so those of another run on the same
  // machine do not count.
  const std::string mine = "edgew" + std::to_string((*p)->Pid());
  // This line is the last one main prints before it waits, and it flushes stdout then. By that
  // time the world stands.
  const bool ready = base::Eventually(
      [&] {
        std::lock_guard l(mu);
        return out.find("waiting for the first IKE_SA_INIT") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  ASSERT_TRUE(ready) << out;
  auto names = [&] {
    int n = 0;
    // Adds 1 for each name that begins with the prefix.
    for (const auto& ns : edgeworld::ListNamespaces()) n += ns.rfind(mine, 0) == 0;
    return n;
  };
  // One namespace for the ue side, one for the edge.
  EXPECT_EQ(names(), 2);
  ASSERT_TRUE((*p)->Signal(SIGINT));
  auto end = (*p)->Wait();
  // No client connected, so no check failed and an interrupt ends in status 0.
  EXPECT_EQ(end.exit_code, 0) << out;
  EXPECT_EQ(names(), 0);
}

}  // namespace
