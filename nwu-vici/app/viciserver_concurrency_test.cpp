// 200 contexts of the session server taking every kind of input at once:
// the session manager's requests, NWu datagrams, IKE SA and child SA events
// (UE identities coming back under new IKE SAs among them), timer expiries
// and clears. Run under ThreadSanitizer by scripts/tsan; in the other builds
// it shows that nothing is lost, deadlocked or left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "nwu-vici/app/testing/server_world.h"

#if defined(__SANITIZE_THREAD__)
// gRPC, Abseil and OpenSSL are not instrumented: their hand-overs read as
// races inside them (the router's own list of such libraries).
extern "C" const char* __tsan_default_options() { return "suppressions=" VICISESS_TSAN_SUPPRESSIONS; }
#endif

namespace vici {
namespace {

using testing::ChildResult104;
using testing::ServerWorld;

constexpr uint64_t kFirst = 1000;
constexpr int kContexts = 200;
// Every fourth identity comes back under a second context.
constexpr int kComebacks = kContexts / 4;

struct CacheOn {
  CacheOn() { msgrouter::SetWithCache(true); }
  ~CacheOn() { msgrouter::SetWithCache(false); }
};

std::string Ue(int i) { return "ue" + std::to_string(i); }

msgrouter::Message Request(uint32_t code, uint64_t src, uint64_t dst, const std::string& appInfo) {
  msgrouter::Message m;
  m.PeerSvcName = "n3iwf-sess";
  m.Msg.set_type(msgrouter::UniStreamReq);
  m.Msg.mutable_src()->set_svcname("n3iwf-sess");
  m.Msg.mutable_src()->set_svcctxtid(std::to_string(src));
  m.Msg.mutable_dst()->set_svcname("n3iwf-ike");
  m.Msg.mutable_dst()->set_svcctxtid(std::to_string(dst));
  m.Msg.set_appmsgtype(code);
  m.Msg.set_appinfo(appInfo);
  m.Msg.set_appinfolen(static_cast<uint32_t>(appInfo.size()));
  return m;
}

TEST(VICIServerConcurrency, TwoHundredContextsTakeEveryInputAtOnce) {
  CacheOn cache;
  ServerWorld w(4);
  ASSERT_TRUE(w.ok());
  w.Manager().SetAnswer(testing::FakeManager::Answer(msgrouter::Ok));
  testing::LogCapture quiet(logger::ErrorLevel);

  taledgeproto::CreateChildSAReq create;
  create.set_pdusessid(1);
  create.mutable_qosflowitem()->set_qfi(9);
  const std::string createInfo = create.SerializeAsString();
  taledgeproto::DeleteChildSAReq del;
  del.set_ikesaid(12);
  const std::string deleteInfo = del.SerializeAsString();

  std::latch start(6);
  std::atomic<bool> done{false};
  std::vector<std::thread> tasks;
  // IKE SAs come up (and some go down, some UEs come back).
  tasks.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kContexts; ++i) (void)w.Cmd->HandleIkeUpDownEvent({"taledge", "UP", kFirst + i, Ue(i)});
    for (int i = 0; i < kComebacks; ++i)
      (void)w.Cmd->HandleIkeUpDownEvent({"taledge", "UP", kFirst + kContexts + i, Ue(4 * i)});
  });
  tasks.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 1; i < kContexts; i += 4) (void)w.Cmd->HandleIkeUpDownEvent({"taledge", "DOWN", kFirst + i, Ue(i)});
  });
  // The session manager asks for child SAs, deletions and unknown things.
  tasks.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kContexts; ++i) {
      const uint64_t ctxt = kFirst + i;
      (void)w.Server->ProcessMessageCb(Request(0, 70000 + i, ctxt, createInfo));
      (void)w.Server->ProcessMessageCb(Request(99, 70000 + i, ctxt, ""));
      (void)w.Server->ProcessMessageCb(Request(2, 70000 + i, ctxt, deleteInfo));
    }
  });
  // The NWu side asks for QoS parameters and reports results.
  tasks.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kContexts; ++i) {
      const uint64_t ctxt = kFirst + i;
      (void)w.Nwu.Send(w.NwuAddr, EncodeVICIUDPMsg(NewVICIUDPMsg(100, ctxt, {})));
      (void)w.Nwu.Send(w.NwuAddr, ChildResult104(ctxt, i % 2, 12));
    }
  });
  // Child SAs come up and go down (the pause of a down on the clock below).
  tasks.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kContexts; i += 2) {
      (void)w.Cmd->HandleChildUpDownEvent({"taledge", "taledge-0", i % 4 ? "UP" : "DOWN", "INSTALLED", 12, kFirst + i});
    }
  });
  // Time passes: timers expire, pauses end.
  std::thread clock([&] {
    start.arrive_and_wait();
    while (!done) {
      w.Clock->Advance(base::Second);
      std::this_thread::yield();
    }
  });
  for (auto& t : tasks) t.join();
  // The endpoint takes datagrams in order: once a last one has made its
  // session, every earlier one has been handed on.
  ASSERT_TRUE(w.Nwu.Send(w.NwuAddr, ChildResult104(1, 0, 1)));
  EXPECT_TRUE(base::Eventually([&] { return w.Server->getCtxtSessFromMap(1) != nullptr; }));
  done = true;
  clock.join();
  EXPECT_TRUE(w.Server->getCtxtSessFromMap(1)->Clear());

  // Every input was taken in.
  EXPECT_EQ(w.Gauge(42), kContexts + kComebacks);
  EXPECT_EQ(w.Gauge(43), kContexts / 4);
  EXPECT_GE(w.Gauge(38), 3 * kContexts);
  EXPECT_EQ(w.Gauge(44) + w.Gauge(45), kContexts / 2);
  EXPECT_GT(w.Gauge(39), 0);

  // Every context that is left can still be cleared; then nothing is left:
  // no session, no checkpoint.
  int cleared = 0;
  for (uint64_t c = kFirst; c < kFirst + kContexts + kComebacks; ++c) {
    if (auto s = w.Server->getCtxtSessFromMap(c)) cleared += s->Clear() ? 1 : 0;
  }
  EXPECT_GT(cleared, 0);
  EXPECT_TRUE(base::Eventually([&] { return w.Server->SessionCount() == 0; })) << w.Server->SessionCount();
  EXPECT_TRUE(base::Eventually([&] {
    auto keys = w.Reader->GetKeysListWithPrefix(kVICISessKeyPrefix);
    return keys && keys->empty();
  }));
  // The comebacks are cached under their new contexts.
  for (int i = 0; i < kComebacks; ++i) {
    auto cached = w.Server->ViciRemoteIdToViciDataCache.GetSessDataByRemoteId(Ue(4 * i));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->CtxtID, kFirst + kContexts + i);
  }
}

}  // namespace
}  // namespace vici
