#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/process.h"
#include "platform/tpm/testing/swtpm_peer.h"
#include "platform/tpm/tpm.h"

namespace {

using platform::tpm::Channel;

TEST(TpmChannel, LibraryDiagnosticsAreQuietFromTheStart) {
  // Set before main, not by opening a channel while other tasks may read the environment.
  const char* v = std::getenv("TSS2_LOG");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "all+NONE");
}

TEST(TpmChannel, MissingDeviceIsTpmNotFound) {
  auto ch = Channel::Open("device:/dev/no-such-tpm");
  ASSERT_FALSE(ch);
  EXPECT_TRUE(ch.error().Is(platform::tpm::ErrTpmNotFound));
  EXPECT_FALSE(Channel::Open("swtpm:host=127.0.0.1,port=1"));
}

TEST(TpmChannel, TctiSetting) {
  platform::tpm::SetTcti("");
  unsetenv("CORVANTA_TPM_TCTI");
  EXPECT_EQ(platform::tpm::Tcti(), "device:/dev/tpmrm0");
  setenv("CORVANTA_TPM_TCTI", "swtpm:host=127.0.0.1,port=5", 1);
  EXPECT_EQ(platform::tpm::Tcti(), "swtpm:host=127.0.0.1,port=5");
  platform::tpm::SetTcti("swtpm:port=6");
  EXPECT_EQ(platform::tpm::Tcti(), "swtpm:port=6");
  platform::tpm::SetTcti("");
  unsetenv("CORVANTA_TPM_TCTI");
}

class SwtpmTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Ok()) << peer_.Error(); }
  platform::tpm::SwtpmPeer peer_;
};

// Each client connection of a busy machine takes a port of the kernel's local
// range and holds it for a minute in TIME-WAIT; a peer listening there failed
// to start now and then. Its two ports lie below that range.
TEST_F(SwtpmTest, ListensBelowThePortsOfOutgoingConnections) {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  ASSERT_TRUE(range >> low);
  // (A machine whose range starts too low to leave room below keeps the old choice.)
  EXPECT_TRUE(low <= 12000 || peer_.Port() + 1 < low) << "port " << peer_.Port() << ", local range from " << low;
}

TEST_F(SwtpmTest, SealUnderPolicyPersistUnsealAndEvict) {
  const platform::tpm::Handle persistent = 0x81000123;
  {
    auto ch = Channel::Open(peer_.Tcti());
    ASSERT_TRUE(ch) << ch.error().Text();
    auto& c = **ch;
    auto srk = c.CreatePrimary(platform::tpm::KeyKind::RSA, "pw");
    ASSERT_TRUE(srk) << srk.error().Text();
    auto trial = c.StartPolicySession(true);
    ASSERT_TRUE(trial);
    ASSERT_TRUE(c.PolicyPCR(*trial, {1}));
    ASSERT_TRUE(c.PolicyPassword(*trial));
    auto digest = c.PolicyGetDigest(*trial);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->size(), 32u);
    ASSERT_TRUE(c.Flush(*trial));
    auto sealed = c.CreateSealed(*srk, "pw", {'s', 'e', 'c', 'r', 'e', 't'}, "pw", *digest, 0x12);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    auto obj = c.Load(*srk, "pw", *sealed);
    ASSERT_TRUE(obj) << obj.error().Text();
    ASSERT_TRUE(c.Persist(*obj, persistent));
    // The same handle again is refused with NV_DEFINED.
    EXPECT_FALSE(c.Persist(*obj, persistent));
    EXPECT_EQ(c.LastRc(), platform::tpm::kRcNvDefined);
    // Beyond the owner range: a value error.
    EXPECT_FALSE(c.Persist(*obj, 0x81900000));
    EXPECT_EQ(c.LastRc(), platform::tpm::kRcRange);
    // Loaded objects are not flushed by hand: closing the channel does it.
  }
  auto ch = Channel::Open(peer_.Tcti());
  ASSERT_TRUE(ch);
  auto& c = **ch;
  EXPECT_EQ(*c.GetProperty(0x207), 3u);  // every transient slot is free again
  auto handles = c.PersistentHandles();
  ASSERT_TRUE(handles);
  EXPECT_EQ(*handles, std::vector<platform::tpm::Handle>{persistent});

  auto unseal = [&](const std::string& pw) {
    auto s = c.StartPolicySession();
    EXPECT_TRUE(s);
    EXPECT_TRUE(c.PolicyPCR(*s, {1}));
    EXPECT_TRUE(c.PolicyPassword(*s));
    auto r = c.Unseal(persistent, *s, pw);
    base::IgnoreError(c.Flush(*s), "a policy session may end with its use");
    return r;
  };
  auto good = unseal("pw");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(std::string(good->begin(), good->end()), "secret");
  EXPECT_FALSE(unseal("wrong"));

  auto r = platform::Run("tpm2_pcrextend", {"1:sha256=" + std::string(64, 'a')},
                         {.env = {{"TPM2TOOLS_TCTI", peer_.Tcti()}}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_FALSE(unseal("pw"));

  ASSERT_TRUE(c.Evict(persistent));
  EXPECT_TRUE(c.PersistentHandles()->empty());
  EXPECT_FALSE(c.Evict(persistent));
}

}  // namespace
