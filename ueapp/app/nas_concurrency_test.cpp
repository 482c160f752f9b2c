// The NAS reader against everything else that reaches an established
// session at the same time: the network's frames on the TCP connection (the
// reader's task), link items (the receiver's task), MTU changes and the
// tunnel's release report (other tasks), then a Disconnect whose release
// timer expires while frames still arrive. Run under ThreadSanitizer
// (-DCORVANTA_TSAN=ON) it shows the session's data races; under the default
// build its assertions are exact counts, whatever the interleaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "ueapp/app/testing/nas_test_peer.h"
#include "ueapp/app/testing/pdu_test_messages.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"
#include "ueapp/app/tunnel.h"
#include "ueapp/app/tunnel_recorder.h"
#include "ueapp/common/acl.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::LogCapture;
using testing::NasPeer;

class NasConcurrency : public testing::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    server.Set(srv_);
    dir_ = fs::temp_directory_path() / ("ueapp-nas-concurrency-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "certs");
    common::NasPrivCertsPath.Set((dir_ / "certs").string());
    VPNParameters.UEIPAddress.Set("192.168.125.7");
    VPNParameters.UPIPAddress.Set(kUserPlaneAddress);
    common::TalEdgeAddress.Set("10.200.0.1");  // private: no bypass check
    static std::once_flag privateList;
    std::call_once(privateList, common::PreparePrivarteIpList);
    daemon_->SetSas({"taledge"});
    common::TunMTU.Set(1252);
  }
  void TearDown() override {
    SessionFixture::TearDown();
    common::NasPrivCertsPath.Set("");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  testing::TunnelRecorder tunnels_;
  NasPeer peer_;
};

TEST_F(NasConcurrency, ReaderTimerLinkItemsDisconnectAndMtu) {
  constexpr int kFrames = 150;
  constexpr int kItems = 100;
  constexpr int kMtus = 100;
  // The network's end of an established session.
  UESessTesting::UEProfile(*sess_)->GuTi = "77572365086292761930";
  sess_->Run([&] {
    sess_->changeUeState(TCP_CONNECTING);
    ASSERT_TRUE(sess_->establishNASConnection(peer_.Endpoint()));
    ASSERT_TRUE(peer_.Accept());
    sess_->changeUeState(REGISTERED);
  });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(sess_->SendPDUEstReq());
  ASSERT_TRUE(peer_.Recv());
  peer_.Send(testing::Accept());
  auto connected = NextEvent();
  ASSERT_NE(connected, nullptr);
  ASSERT_EQ(connected->EventName, "SessionConnected");
  ASSERT_TRUE(Eventually([&] { return sess_->GetState() == PDU_ESTABLISHED; }));
  tunnels_.SetInterfaceName("lo-not-here");  // SetMtu fails on it: only TunMTU's reads race

  LogCapture logs;
  // The UE events are read as the core reads them, on a task of its own.
  std::atomic<int> released{0};
  std::vector<std::string> shown;
  std::mutex shownMu;
  std::thread events([&] {
    while (auto ev = config_->UeEvtRecv->Recv()) {
      std::lock_guard l(shownMu);
      shown.push_back(fmt::format("{} {}", (*ev)->EventName, (*ev)->Code));
    }
  });

  std::atomic<bool> go{false};
  // The network: modification commands, two frames at a time in one write
  // every so often.
  std::thread network([&] {
    while (!go) std::this_thread::yield();
    const auto one = *FrameNasPdu(testing::ModificationCommand());
    for (int i = 0; i < kFrames;) {
      if (i + 1 < kFrames && i % 5 == 0) {
        testing::Bytes two = one;
        two.insert(two.end(), one.begin(), one.end());
        peer_.Write(two);
        i += 2;
      } else {
        peer_.Write(one);
        ++i;
      }
    }
  });
  // The link: items for the receiver.
  std::thread link([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kItems; ++i) (void)Post(EapItem(250, "stress-" + std::to_string(i)));
  });
  // The core: MTU changes while connected.
  std::atomic<int> mtuFailures{0};
  std::thread mtu([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kMtus; ++i) {
      if (!SetTunMTU(1300 + i % 50)) ++mtuFailures;
    }
  });
  // The tunnel's status checker: its release report.
  std::thread reporter([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
      sess_->SendDataSessionReleaseEvent("No internet access");
      ++released;
    }
  });
  go = true;
  network.join();
  link.join();
  mtu.join();
  reporter.join();

  // Every frame reached the dispatcher whole, one at a time: each was an
  // unknown DL transport.
  const std::string unknown = "ProcessUENASMessage: doFailure(unknown DL Transport message cb";
  EXPECT_TRUE(logs.WaitFor(unknown, kFrames));
  EXPECT_EQ(logs.With(unknown).size(), static_cast<std::size_t>(kFrames));
  // Every link item was handled, in order.
  ASSERT_TRUE(Eventually([&] { return Pending().Calls("ProcessEAP5GMessage").size() >= kItems; }));
  auto calls = Pending().Calls("ProcessEAP5GMessage");
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(calls[i].detail, "250 stress-" + std::to_string(i));
  // Connected all along: each MTU change reached the adapter first and
  // failed there, so TunMTU kept its value.
  EXPECT_EQ(mtuFailures.load(), kMtus);
  EXPECT_EQ(common::TunMTU.Get(), 1252u);

  // Disconnect while frames still arrive; the network never answers the
  // release. A modification command handled while the release runs is a
  // failure of the release (404, then the deregistration), and one handled
  // during the deregistration fails that too (405) and closes the
  // connection, so the network's writes may then fail; otherwise the release
  // timer's expiry ends it (404).
  std::thread more([&] {
    for (int i = 0; i < 50; ++i) {
      if (!peer_.TryWrite(*FrameNasPdu(testing::ModificationCommand()))) break;
    }
  });
  std::thread disconnect([&] {
    UESessTesting::ReTrySession(*sess_) = false;
    srv_->SendPDURelReq();
  });
  disconnect.join();
  more.join();
  // The release timer, when it still runs, expires on another task.
  std::thread expiry([&] {
    (void)clock_->WaitForPending(1);
    clock_->Advance(base::Second * 6);
  });
  expiry.join();
  const std::string releaseFailed = "DataSessionReleasedFailed 404";
  ASSERT_TRUE(Eventually([&] {
    clock_->Advance(base::Second);
    std::lock_guard l(shownMu);
    return std::find(shown.begin(), shown.end(), releaseFailed) != shown.end();
  }));
  config_->UeEvtRecv->Close();
  events.join();
  {
    std::lock_guard l(shownMu);
    // The release reports of an established session, then the release's
    // failure, then at most the deregistration's.
    const auto released_n = static_cast<std::size_t>(released.load());
    ASSERT_GE(shown.size(), released_n + 1);
    ASSERT_LE(shown.size(), released_n + 2);
    for (std::size_t i = 0; i < released_n; ++i) EXPECT_EQ(shown[i], "DataSessionReleased 300") << i;
    EXPECT_EQ(shown[released_n], releaseFailed);
    if (shown.size() == released_n + 2) {
      EXPECT_EQ(shown.back(), "SessionDisconnectFailed 405");
    }
  }
  // Whatever was handled was handled whole.
  EXPECT_TRUE(logs.With("NAS stream broken").empty());
}

}  // namespace
}  // namespace app
