// The registration client against the edge simulator: the controller's two
// link listeners on free ports, the simulator's plug-in stand-in on another,
// and what a whole registration needs besides (the user's EAP-TLS
// credentials, a reader of the UE events that behaves as the service core).
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/base/gofmt.h"
#include "tools/edgesim/link.h"
#include "tools/edgesim/pki.h"
#include "tools/edgesim/simulator.h"
#include "ueapp/app/registration.h"
#include "ueapp/app/server.h"
#include "ueapp/app/testing/test_util.h"
#include "ueapp/common/secrets.h"

namespace app::testing {

// One link datagram (two TLVs) as hexadecimal text.
inline std::string HexMsg(uint8_t msgID, const std::string& ctx, uint8_t type2, std::vector<uint8_t> value) {
  ByteWriter w;
  if (auto s = marshalUDPMsg(w, NewTwoTlvMsg(msgID, ctx, type2, std::move(value))); !s)
    ADD_FAILURE() << s.error().Text();
  return base::Hex(w.Bytes());
}

// A UDP port on 127.0.0.1 that was free a moment ago, for the simulator to
// bind later. Taken from below the ports the kernel gives to sockets that
// name none: there only a server naming its port binds, where a client of a
// test run at the same time could otherwise take the port in between.
inline uint16_t FreeUdpPort() {
  asio::io_context io;
  const auto loopback = asio::ip::make_address_v4("127.0.0.1");
  int low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low)) low = 32768;
  }
  if (low > 12000) {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> dist(10000, low - 1);
    for (int attempt = 0; attempt < 50; ++attempt) {
      const auto port = static_cast<uint16_t>(dist(rng));
      asio::ip::udp::socket s(io);
      asio::error_code ec;
      s.open(asio::ip::udp::v4(), ec);
      if (!ec) s.bind(asio::ip::udp::endpoint(loopback, port), ec);
      if (!ec) return port;
    }
  }
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(loopback, 0));
  return s.local_endpoint().port();
}

// Both listeners of the controller started, answering a plug-in stand-in
// at 127.0.0.1:standIn_.
class UeEdgeLink : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    sess_->Cleanup();
    standIn_ = FreeUdpPort();
    srv_ = NewUDPServer(config_, "0", "0", "127.0.0.1:" + std::to_string(standIn_));
    sess_ = NewUESess(srv_.get(), "", std::make_shared<UEProfile>());
    srv_->SetDefUeSess(sess_);
    eap_ = std::thread([this] {
      base::IgnoreError(srv_->StartUDPServer(false, "eap5G"), "a listener that did not start fails WaitListening");
    });
    vici_ = std::thread([this] {
      base::IgnoreError(srv_->StartUDPServer(false, "vici"), "a listener that did not start fails WaitListening");
    });
    ASSERT_TRUE(srv_->WaitListening("eap5G", std::chrono::milliseconds(3000)));
    ASSERT_TRUE(srv_->WaitListening("vici", std::chrono::milliseconds(3000)));
  }
  void TearDown() override {
    srv_->StopUDPServers();
    if (eap_.joinable()) eap_.join();
    if (vici_.joinable()) vici_.join();
    SessionFixture::TearDown();
  }
  edgesim::Settings SimSettings() {
    edgesim::Settings st;
    st.standInPort = standIn_;
    st.eapPort = static_cast<uint16_t>(std::stoi(srv_->GetPort("eap5G")->Port()));
    st.viciPort = static_cast<uint16_t>(std::stoi(srv_->GetPort("vici")->Port()));
    st.listenInner = false;
    st.answerTimeout = std::chrono::milliseconds(3000);
    return st;
  }

  uint16_t standIn_ = 0;
  std::thread eap_, vici_;
};

// The user's EAP-TLS certificate and key where the session looks for them
// (under the configured identity `supi`, the key sealed under its pass, with
// user certificates on; a plain file otherwise) and the operator CA in `dir`.
inline void PutEapTlsCredentials(const edgesim::Pki& pki, bool userCerts, const std::string& supi,
                                 const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::string user = userCerts ? supi : "";
  fs::create_directories(fs::path(common::GetNasCertPemPath(user)).parent_path());
  std::ofstream(common::GetNasCertPemPath(user)) << pki.user.certPem();
  std::string key = pki.user.keyPem();
  if (userCerts) {
    ASSERT_TRUE(common::PersistSecret(common::GetProtectedPasscode(supi), common::GetNasCertKeyPath(user),
                                      common::SecretBytes(key.begin(), key.end())));
  } else {
    std::ofstream(common::GetNasCertKeyPath(user)) << key;
  }
  std::ofstream(dir / "operator-ca.pem") << pki.ca.certPem();
  EapTlsOperatorCACert.Set((dir / "operator-ca.pem").string());
}

// Reads the UE events as the service core does: every event is kept, and on
// code 414 (log-out) the session is cleaned up from a task of its own, while
// the handler that sent the event may still run on the session's strand.
class EventReader {
 public:
  EventReader(std::shared_ptr<UEConfig> config, std::function<std::shared_ptr<UESess>()> current)
      : config_(std::move(config)), current_(std::move(current)) {
    task_ = std::thread([this] { run(); });
  }
  ~EventReader() { Stop(); }
  void Stop() {
    stop_ = true;
    if (task_.joinable()) task_.join();
    std::lock_guard l(mu_);
    for (auto& t : cleanups_) t.join();
    cleanups_.clear();
  }
  std::vector<std::shared_ptr<UeEvent>> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    return Eventually([&] { return Events().size() >= n; }, limit);
  }

 private:
  void run() {
    while (!stop_) {
      auto ev = config_->UeEvtRecv->RecvFor(std::chrono::milliseconds(20));
      if (!ev || !*ev) {
        if (config_->UeEvtRecv->Closed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard l(mu_);
      events_.push_back(*ev);
      if ((*ev)->Code == UeEventCodeLogout) {
        if (auto s = current_()) cleanups_.emplace_back([s] { s->Cleanup(); });
      }
    }
  }

  std::shared_ptr<UEConfig> config_;
  std::function<std::shared_ptr<UESess>()> current_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<UeEvent>> events_;
  std::vector<std::thread> cleanups_;
  std::thread task_;
};

// "SessionConnectFailed 402 [user message] [developer message] {}".
inline std::string Show(const UeEvent& e) {
  return fmt::format("{} {} [{}] [{}] {}", e.EventName, e.Code, e.UserMsg, e.DevMsg, e.Data);
}

}  // namespace app::testing
