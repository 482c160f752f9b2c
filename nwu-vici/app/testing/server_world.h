// The session server's tests run it among real peers: redis-server for the
// checkpoints and route entries, a fake session manager made of the router's
// server and client with the "n3iwf-sess" certificate, an NWu peer on a UDP
// socket of 127.0.0.1 and the scripted IKE daemon. The process clock is a
// ManualClock; the gauges 38..48 are registered and read back.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/eventually.h"
#include "nwu-vici/app/testing/scripted_daemon.h"
#include "nwu-vici/app/testing/test_util.h"
#include "nwu-vici/app/viciserver.h"
#include "tale-common/app-proto/taledge/taledgeproto.h"
#include "talmw/metrics/metrics.h"
#include "talmw/msgrouter/testing/routertest.h"
#include "talmw/sessdb/sessdb.h"
#include "talmw/timer/taltimer.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testpeers.h"

namespace vici::testing {

// The session manager: records every request it is sent and answers a bi
// request with the answer set (none: it does not answer).
class FakeManager {
 public:
  explicit FakeManager(const routertest::Pki& pki) {
    msgrouter::Options opts;
    opts.Tls = pki.Tls("n3iwf-sess");
    server_ = std::make_unique<routertest::RunningServer>(opts, [this](msgrouter::Message m) -> base::Status {
      std::optional<msgrouter::StreamRsp> answer;
      auto stream = m.BiStream;
      {
        // Recorded before the answer, which ends the sender's wait.
        std::lock_guard l(mu_);
        msgs_.push_back(m.Msg);
        answer = answer_;
        cv_.notify_all();
      }
      if (answer && stream) msgrouter::SendRespOnBiStream(stream, *answer);
      return {};
    });
  }
  int port() const { return server_->port(); }
  void SetAnswer(std::optional<msgrouter::StreamRsp> a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  static msgrouter::StreamRsp Answer(msgrouter::Status st) {
    msgrouter::StreamRsp r;
    r.set_status(st);
    return r;
  }
  std::vector<msgrouter::StreamReq> Msgs() {
    std::lock_guard l(mu_);
    return msgs_;
  }
  // Waits (at most 10 s) until `n` requests came; the requests so far.
  std::vector<msgrouter::StreamReq> WaitFor(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return msgs_.size() >= n; });
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<msgrouter::StreamReq> msgs_;
  std::optional<msgrouter::StreamRsp> answer_;
  std::unique_ptr<routertest::RunningServer> server_;  // last: its tasks use the members above
};

// The NWu side: a UDP socket on 127.0.0.1.
class NwuPeer {
 public:
  NwuPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NwuPeer() { ::close(fd_); }
  NwuPeer(const NwuPeer&) = delete;
  NwuPeer& operator=(const NwuPeer&) = delete;

  bool Send(const UDPAddr& to, const std::vector<uint8_t>& data) {
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to.sa), sizeof to.sa) ==
           static_cast<ssize_t>(data.size());
  }
  // One datagram, waiting at most `limit`; none when nothing came.
  std::optional<std::vector<uint8_t>> Recv(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
};

// A 104 (child SA result) of a context: status, child id, UP address.
inline std::vector<uint8_t> ChildResult104(uint64_t ctxt, uint8_t status, uint32_t childID) {
  return EncodeVICIUDPMsg(
      NewVICIUDPMsg(104, ctxt, MarshalChildResult(NWuChildResult{static_cast<NWuStatus>(status), childID, 0})));
}

inline IKEStatusMsg IkeEvent(const std::string& status, uint64_t id, const std::string& remote = "ue1") {
  IKEStatusMsg m;
  m.IkeStatus = IKENetStatus{"taledge", status, id, remote};
  return m;
}

// The whole world of one test.
class ServerWorld {
 public:
  // Skips (outside CI) when redis-server is missing; check ok().
  ServerWorld(std::size_t workers = 4) {
    if (testpeers::PeerMissing(platform::HaveProgram("redis-server"), "redis-server")) return;
    redis_ = std::make_unique<testpeers::RedisServer>();
    if (!redis_->ok()) return;
    auto db = sessdb::RedisClient::Connect("127.0.0.1", redis_->port(), 0, "n3iwf-ike.127.0.0.1", "n3iwf-ike");
    auto reader = sessdb::RedisClient::Connect("127.0.0.1", redis_->port(), 0, "n3iwf-sess.127.0.0.1", "n3iwf-sess");
    if (!db || !reader) return;
    db_ = *db;
    Reader = *reader;
    manager_ = std::make_unique<FakeManager>(pki_);

    Collector = std::make_shared<routertest::RecordingCollector>();
    Poster = std::make_shared<logevt::TalLogEvt>();
    Poster->FluentLog = Collector;
    Metrics = std::make_shared<metrics::TalMetrics>();
    for (int id = 38; id <= 48; ++id) Metrics->GaugeMap[id] = std::make_shared<metrics::Gauge>();

    mwmain::MWComps comps;
    comps.Sessdb = db_;
    comps.Timer = std::make_shared<taltimer::TalTimer>();
    comps.Metrics = Metrics;
    comps.LogEvt = Poster;

    auto router = std::make_shared<msgrouter::Client>();
    router->Tls = pki_.Tls("n3iwf-ike");
    router->Sessdb = db_;
    router->LBAddress = "127.0.0.1";
    router->SvcPortLBMap = std::map<std::string, std::string>{{"n3iwf-sess", ":" + std::to_string(manager_->port())}};
    Router = router;

    Cmd = std::make_shared<VICIIKECmd>();
    Cmd->ViciUri = Vici.Uri();

    VICIServerSettings settings;
    settings.Workers = workers;
    settings.RouterOptions.Tls = pki_.Tls("n3iwf-ike");
    settings.RouterOptions.Shutdown = stop_;
    std::promise<int> bound;
    auto port = bound.get_future();
    settings.RouterOptions.OnListen = [&bound](int p) { bound.set_value(p); };
    Server = std::make_unique<VICIServer>(comps, router, Cmd, settings);
    serving_ = std::thread([this, &bound] {
      auto st = Server->StartServer("127.0.0.1:0");
      if (!st && !listened_) bound.set_value(0);
    });
    serverPort_ = port.get();
    listened_ = true;
    udp_ = std::thread([this] { (void)Server->UDPSrv->StartUdpServer(); });
    if (serverPort_ == 0 || !Server->UDPSrv->WaitListening(std::chrono::seconds(10))) return;
    NwuAddr = Server->UDPSrv->LocalAddr();

    // The session manager's client: a context's route entry names the pod,
    // whose address is in its name; a context without one goes by service.
    auto mc = std::make_shared<msgrouter::Client>();
    mc->Tls = pki_.Tls("n3iwf-sess");
    mc->Sessdb = Reader;
    mc->UsePodIP = true;
    mc->SvcPortMap = {{"n3iwf-ike", ":" + std::to_string(serverPort_)}};
    mc->LBAddress = "127.0.0.1";
    mc->SvcPortLBMap = std::map<std::string, std::string>{{"n3iwf-ike", ":" + std::to_string(serverPort_)}};
    ManagerClient = mc;
    ok_ = true;
  }
  ~ServerWorld() {
    stop_->Shutdown();
    if (serving_.joinable()) serving_.join();
    if (Server) Server->UDPSrv->Close();
    if (udp_.joinable()) udp_.join();
    Server.reset();
  }
  ServerWorld(const ServerWorld&) = delete;
  ServerWorld& operator=(const ServerWorld&) = delete;

  bool ok() const { return ok_; }
  FakeManager& Manager() { return *manager_; }
  int ServerPort() const { return serverPort_; }

  double Gauge(int id) { return Metrics->GaugeMap.at(id)->Value(); }

  // A request of the session manager to the server: from manager context
  // `src` to context `dst`.
  base::Result<msgrouter::StreamRsp> Request(uint32_t code, const std::string& src, const std::string& dst,
                                             const std::string& appInfo = "",
                                             msgrouter::StreamType type = msgrouter::UniStreamReq) {
    msgrouter::StreamReq r;
    r.set_type(type);
    r.mutable_src()->set_svcname("n3iwf-sess");
    r.mutable_src()->set_svcctxtid(src);
    r.mutable_dst()->set_svcname("n3iwf-ike");
    r.mutable_dst()->set_svcctxtid(dst);
    r.set_appmsgtype(code);
    r.set_appinfolen(static_cast<uint32_t>(appInfo.size()));
    r.set_appinfo(appInfo);
    return ManagerClient->SendMessage(r);
  }

  // The checkpoint of a context, or none.
  std::optional<base::Json> Checkpoint(uint64_t ctxt) {
    auto v = Reader->GetKeyValue(VICISessKey(ctxt));
    if (!v) return std::nullopt;
    return base::Json::parse(*v, nullptr, false);
  }

  // Waits until the session of `ctxt` is in `state`.
  bool WaitState(uint64_t ctxt, VICIState state) {
    return base::Eventually([&] {
      auto s = Server->getCtxtSessFromMap(ctxt);
      return s && s->CurState() == state;
    });
  }
  bool WaitGone(uint64_t ctxt) {
    return base::Eventually([&] { return !Server->getCtxtSessFromMap(ctxt) && !Checkpoint(ctxt); });
  }

  // The event poster's posts under `tag`.
  std::vector<base::Json> Posts(const std::string& tag) {
    std::vector<base::Json> out;
    for (auto& [t, m] : Collector->Posts())
      if (t == tag) out.push_back(m);
    return out;
  }

  ManualClockScope Clock;  // first: every timer of the world runs on it
  testing::Daemon Vici;
  std::shared_ptr<sessdb::RedisClient> Reader;
  std::shared_ptr<routertest::RecordingCollector> Collector;
  std::shared_ptr<logevt::TalLogEvt> Poster;
  std::shared_ptr<metrics::TalMetrics> Metrics;
  std::shared_ptr<msgrouter::Client> Router;
  std::shared_ptr<msgrouter::Client> ManagerClient;
  std::shared_ptr<VICIIKECmd> Cmd;
  std::unique_ptr<VICIServer> Server;
  UDPAddr NwuAddr;
  NwuPeer Nwu;

 private:
  routertest::Pki pki_;
  std::unique_ptr<testpeers::RedisServer> redis_;
  std::shared_ptr<sessdb::RedisClient> db_;
  std::unique_ptr<FakeManager> manager_;
  std::shared_ptr<msgrouter::ServerShutdown> stop_ = std::make_shared<msgrouter::ServerShutdown>();
  std::thread serving_;
  std::thread udp_;
  int serverPort_ = 0;
  std::atomic<bool> listened_{false};
  bool ok_ = false;
};

}  // namespace vici::testing
