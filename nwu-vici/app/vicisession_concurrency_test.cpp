// Sessions on a shared worker pool taking inputs from several posting
// threads at once, while other threads read their data, the manual clock
// fires and stops their timers, and a clearing thread ends half of them.
// Every request posted is taken by its session, handed back for routing
// again, or refused at the post; nothing is lost or taken twice. Run under
// ThreadSanitizer by scripts/tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/workerpool.h"
#include "nwu-vici/app/testing/test_util.h"
#include "nwu-vici/app/vicisession.h"
#include "tale-common/app-proto/taledge/taledgeproto.h"
#include "talmw/metrics/metrics.h"
#include "talmw/timer/taltimer.h"

namespace vici {
namespace {

// Answers each command at once with success, so the sessions need no IKE daemon. The counter is
// atomic because the sessions' commands are handed to a pool of two threads.
struct CountingCmds : VICISessCmds {
  std::atomic<int> started{0};
  base::Status GetIKESAName(uint64_t, std::string& name) override {
    name = "taledge-1";
    return base::Ok();
  }
  base::Status SetupChildSA(const std::string&, const std::string&, uint32_t) override {
    ++started;
    return base::Ok();
  }
  base::Status SetupIKEConn(const std::string&, const std::string&, uint32_t, uint64_t) override {
    ++started;
    return base::Ok();
  }
};

// The peer name and the source name are both the session manager's, and the source context is 70;
// the log line counted at the end of the test names this same pair.
msgrouter::Message Request(uint32_t code, const std::string& info) {
  msgrouter::Message m;
  m.PeerSvcName = kN3iwfSessServiceName;
  m.Msg.mutable_src()->set_svcname(kN3iwfSessServiceName);
  m.Msg.mutable_src()->set_svcctxtid("70");
  m.Msg.set_appmsgtype(code);
  m.Msg.set_appinfo(info);
  return m;
}

TEST(VICISessionConcurrency, PostersReadersTimersAndClearsMeet) {
  auto clock = std::make_shared<base::ManualClock>();
  base::SetClock(clock);
  testing::LogCapture log(logger::InfoLevel);
  constexpr int kSessions = 40;
  constexpr int kPosters = 4;
  constexpr int kPostsEach = 150;

  auto cmds = std::make_shared<CountingCmds>();
  auto timer = std::make_shared<taltimer::TalTimer>();
  auto metrics = std::make_shared<metrics::TalMetrics>();
  for (int id = 38; id <= 48; ++id) metrics->GaugeMap[id] = std::make_shared<metrics::Gauge>();
  // These counters and the set stand outside the inner block, so a worker that still answers,
  // requeues or removes while the pools stop finds them alive.
  std::atomic<int> answers{0}, requeued{0}, refused{0}, posted{0};
  std::mutex removedMu;
  std::set<uint64_t> removed;

  std::vector<std::shared_ptr<VICISession>> sessions;
  {
    base::WorkerPool cmdPool(2);
    base::WorkerPool pool(4);
    auto owner = std::make_shared<VICISessOwner>();
    owner->SendMessage = [&](const msgrouter::StreamReq&) -> base::Result<msgrouter::StreamRsp> {
      ++answers;
      msgrouter::StreamRsp r;
      r.set_status(msgrouter::Ok);
      return r;
    };
    owner->Cmds = cmds;
    owner->Timer = timer;
    owner->Metrics = metrics;
    owner->SendToNwu = [](std::span<const uint8_t>, const UDPAddr&) { return base::Ok(); };
    // Sessions end on different threads, hence the lock. A set drops duplicates, so its size shows
    // that each id was removed, not how often.
    owner->RemoveVICISession = [&](uint64_t id) {
      std::lock_guard l(removedMu);
      removed.insert(id);
    };
    owner->Pool = [&pool](base::Strand::Task t) { pool.Post(std::move(t)); };
    owner->CmdRunner = [&cmdPool](base::Strand::Task t) { cmdPool.Post(std::move(t)); };

    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(VICISession::NewVICISession(owner, 100 + i, "ue" + std::to_string(i)));
      // Queued before any poster starts, so the IKE SA's UP is the first input of each session.
      sessions.back()->PostIKEEvent({std::nullopt, IKENetStatus{"taledge-1", "UP", uint64_t(100 + i), "ue"}});
    }
    taledgeproto::CreateChildSAReq create;
    create.set_pdusessid(5);
    create.mutable_qosflowitem()->set_qfi(9);
    const std::string createInfo = create.SerializeAsString();

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPosters; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPostsEach; ++i) {
          // Steps of 3 share no factor with 40, so a poster reaches all sessions in 40 turns;
          // posters start 7 apart. Poster 1 at turn 2 takes session 13.
          auto& s = sessions[(p * 7 + i * 3) % kSessions];
          switch (i % 5) {
            case 0:
            case 3: {
              ++posted;
              auto requeue = [&](msgrouter::Message) { ++requeued; };
              // Turns divisible by 3 send a creation, the others the unknown code 9; both count as
              // taken once the session saves the context. A refused post must not also call
              // requeue, or the sum below would be too high.
              if (!s->PostRequest(Request(i % 3 == 0 ? 0 : 9, createInfo), requeue)) ++refused;
              break;
            }
            case 1:
              // Nine octets are what a child result needs; all zero, they read as status 0 and
              // child 0.
              s->PostNwuMsg(NewVICIUDPMsg(i % 2 ? NWuGetQosParams : NWuCreateChildStatus, s->CtxtID(),
                                          std::vector<uint8_t>(9, 0)),
                            UDPAddr{});
              break;
            case 2:
              s->PostIKEEvent({IKEChildStatus{"taledge-1", "taledge-1", i % 2 ? "UP" : "DOWN", "INSTALLED", uint64_t(i),
                                              s->CtxtID()},
                               std::nullopt});
              break;
            case 4: s->PostTimerExpiry(static_cast<uint32_t>(i)); break;
          }
        }
      });
    }
    std::thread reader([&] {
      while (!done) {
        for (auto& s : sessions) {
          (void)s->CurState();
          (void)s->Active();
          (void)s->UserID();
          (void)s->Data();
        }
      }
    });
    // Ten of these steps make up the 5000 ms of a session's timer, so expiries meet starts and
    // stops.
    std::thread ticker([&] {
      while (!done) clock->Advance(std::chrono::milliseconds(500));
    });
    // Only the even sessions are ended here, and the posters send no IKE DOWN, so each Clear is
    // the first and must return true.
    std::thread clearer([&] {
      for (int i = 0; i < kSessions; i += 2) EXPECT_TRUE(sessions[i]->Clear());
    });
    for (auto& t : threads) t.join();
    clearer.join();
    // Set only after posters and clearer are done, so reading and ticking cover their whole run.
    done = true;
    reader.join();
    ticker.join();
    // End the rest; the pools then run what is queued and stop.
    for (int i = 1; i < kSessions; i += 2) sessions[i]->PostClear();
  }

  for (auto& s : sessions) EXPECT_FALSE(s->FsmActive());
  EXPECT_EQ(removed.size(), static_cast<std::size_t>(kSessions));
  EXPECT_EQ(timer->Running(), 0u) << "a cleared session leaves no timer";
  const int taken = log.Count("Saving SESS context id <n3iwf-sess : 70>");
  EXPECT_EQ(taken + requeued + refused, posted)
      << "taken " << taken << " requeued " << requeued << " refused " << refused;
  // Without a taken request the sum above would also hold when all were refused.
  EXPECT_GT(taken, 0);
  base::SetClock(nullptr);
}

}  // namespace
}  // namespace vici
