// The network monitor and the power notifications.
#include <atomic>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/testing/testutil.h"
#include "common/base/eventually.h"
#include "platform/netstate/netstate.h"

namespace talvo {
namespace {

using namespace talvo::test;
namespace netstate = platform::netstate;

// Atomic because the callback may run on a different thread from the test that reads the count.
std::atomic<int> g_disconnects{0};
uint32_t OnDisconnect() {
  g_disconnects++;
  return 0;
}

// Returns an empty text when no connection has the index; the caller checks for that before
// injecting events.
std::string DataConnectionId(uint32_t index) {
  std::vector<netstate::Connection> cs;
  netstate::ListConnections(&cs);
  for (auto& c : cs)
    if (c.index == index) return c.connection_id;
  return "";
}

TEST(NetworkMonitor, StartStopTwiceAndDisconnectCallback) {
  ClearLog();
  // The failed start leaves no monitor behind, which is why the stop below has nothing to do.
  EXPECT_EQ(Monitor(OnDisconnect, 1), 1u);  // no data adapter yet
  EXPECT_NE(LogText().find("GetTalvoAdapterGUID: Failed\n"), std::string::npos);
  EXPECT_EQ(Monitor(OnDisconnect, 0), 0u);  // stop without a monitor

  uint32_t idx = MakeDummy("mon0", "TalvoVirtualAdapter-2");
  Ip({"addr", "add", "10.66.0.2/24", "dev", "mon0"});
  std::string id = DataConnectionId(idx);
  ASSERT_FALSE(id.empty());
  // The second round shows that a stop clears the state well enough for a fresh start.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    g_disconnects = 0;
    ClearLog();
    ASSERT_EQ(Monitor(OnDisconnect, 1), 0u);
    EXPECT_EQ(Monitor(OnDisconnect, 1), 0u);  // a second start creates nothing
    // Monitor returns before its thread has subscribed, so an event injected earlier could be
    // missed.
    ASSERT_TRUE(base::Eventually([] { return LogText().find("Advise 1\n") != std::string::npos; })) << LogText();
    netstate::InjectConnectivityChange(id, netstate::kIPv4Subnet);
    netstate::InjectConnectivityChange("{0C0EC7ED-0000-0000-0000-000000000000}", 0);  // another connection
    netstate::InjectConnectivityChange(id, 0);
    // Of the three events, the first has non-zero connectivity and the second belongs to another
    // connection, so just the third calls back. There is no polling, so this relies on the
    // injection delivering before it returns.
    EXPECT_EQ(g_disconnects.load(), 1);
    std::string log = LogText();
    EXPECT_NE(log.find("Network Status : 16\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Network Status : 0\n"), std::string::npos);
    EXPECT_NE(log.find("Calling Disconnect from strongswan\n"), std::string::npos);
    ASSERT_EQ(Monitor(OnDisconnect, 0), 0u);
    // The stop joins the thread, so its last line is already in the file.
    EXPECT_NE(LogText().find("Leaving ListenForEvents\n"), std::string::npos);
  }
  // The link really going down reaches the callback through the kernel's notifications.
  g_disconnects = 0;
  ClearLog();
  ASSERT_EQ(Monitor(OnDisconnect, 1), 0u);
  ASSERT_TRUE(base::Eventually([] { return LogText().find("Advise 1\n") != std::string::npos; })) << LogText();
  Ip({"link", "set", "mon0", "down"});
  EXPECT_TRUE(base::Eventually([] { return g_disconnects.load() > 0; }));
  // Checked after the wait, to show that the link going down was reported once and not repeatedly
  // up to this point.
  EXPECT_EQ(g_disconnects.load(), 1);
  ASSERT_EQ(Monitor(OnDisconnect, 0), 0u);
  // A stop right after a start still ends.
  ASSERT_EQ(Monitor(OnDisconnect, 1), 0u);
  // There is no wait for "Advise 1" here, so the stop may arrive before or after the thread
  // subscribes; both must end.
  ASSERT_EQ(Monitor(OnDisconnect, 0), 0u);
  DeleteLink("mon0");
}

std::atomic<int> g_suspends{0}, g_resumes{0};
void* g_context_seen = nullptr;
uint32_t OnSuspend(void* ctx) {
  g_context_seen = ctx;
  g_suspends++;
  return 0;
}
uint32_t OnResume(void* ctx) {
  g_context_seen = ctx;
  g_resumes++;
  return 0;
}

TEST(Power, SuspendAndResumeCallbacks) {
  EXPECT_EQ(UnRegisterTunInterfaceCallbacks(), 0u);  // nothing registered
  int context = 0;
  ASSERT_EQ(RegisterTunInterfaceCallbacks(OnSuspend, OnResume, &context), 0u);
  netstate::InjectPowerEvent(netstate::kPowerSuspend);
  EXPECT_EQ(g_suspends.load(), 1);
  // The pointer given at registration must arrive unchanged.
  EXPECT_EQ(g_context_seen, &context);
  netstate::InjectPowerEvent(netstate::kPowerResumeSuspend);
  EXPECT_EQ(g_resumes.load(), 1);
  netstate::InjectPowerEvent(18);  // another power event: nothing
  // One suspend and one resume make 2; type 18 must add to neither.
  EXPECT_EQ(g_suspends.load() + g_resumes.load(), 2);
  EXPECT_NE(LogText().find("DeviceNotifyCallbackRoutine : Resume Suspend\n"), std::string::npos);
  ASSERT_EQ(UnRegisterTunInterfaceCallbacks(), 0u);
  netstate::InjectPowerEvent(netstate::kPowerSuspend);
  // Still 1 from the first event, so the callback is no longer reached after unregistering.
  EXPECT_EQ(g_suspends.load(), 1);
  // One missing callback is enough for a refusal.
  EXPECT_EQ(RegisterTunInterfaceCallbacks(nullptr, OnResume, &context), 1u);
}

}  // namespace
}  // namespace talvo
