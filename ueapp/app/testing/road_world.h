// The whole road for tests: the UE client of this process against the edge
// simulator in its test world. The client runs in the world's ue namespace
// (every task it starts is born there), talks VICI to the real charon through
// the simulator's pass-through, speaks the local EAP-5G link with the
// simulator's plug-in stand-in and NAS over TCP with its N3IWF, and brings
// the real tunnel up on two TUNs aliased "TalvoVirtualAdapter-1" and "-2"
// that the test makes in the ue namespace. The process clock is a PauseClock:
// a test passes each of the client's fixed pauses exactly and moves the
// procedure timers itself.
//
//   RoadWorld w;                                     // in a test's SetUp
//   ASSERT_TRUE(w.Open({.scenario = "register-aka"}));
//   w.InUe([&] { w.StartConnect(); });               // Connect as the service core does
//   ASSERT_TRUE(w.clock->Pass(base::Second));        // the pause before the initiation
//   ...
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TalvoVirtualAdapter/TalvoDriverInterface.h"
#include "common/base/clock.h"
#include "nwu-vici/app/events.h"
#include "nwu-vici/app/session.h"
#include "platform/vadapter/vadapter.h"
#include "tools/charon/charon_peer.h"
#include "tools/edgesim/edge.h"
#include "tools/edgesim/pki.h"
#include "tools/edgeworld/netns.h"
#include "tools/edgeworld/test_util.h"
#include "tools/fakecloud/fakecloud.h"
#include "ueapp/app/registration.h"
#include "ueapp/app/server.h"
#include "ueapp/app/session.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/tunnel.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/secrets.h"
#include "ueapp/common/state.h"

namespace app::testing {

// A manual clock whose sleeps are seen: a test waits until a task sleeps for
// exactly `d` and moves the clock by that much (Pass), so each fixed pause of
// the client is passed on purpose and the procedure timers move only when
// the test moves them. Every sleep taken is listed in order.
class PauseClock final : public base::Clock {
 public:
  base::TimePoint Now() override { return m_.Now(); }
  // Timers are seen as well: a test waits until the client armed one of a
  // given length before it moves the clock past it.
  uint64_t Schedule(base::Duration d, std::function<void()> fn) override {
    auto id = std::make_shared<uint64_t>(0);
    std::unique_lock l(mu_);
    *id = m_.Schedule(d, [this, id, fn = std::move(fn)] {
      {
        std::lock_guard g(mu_);
        armed_.erase(*id);
      }
      fn();
    });
    armed_[*id] = d;
    cv_.notify_all();
    return *id;
  }
  bool Cancel(uint64_t id) override {
    {
      std::lock_guard l(mu_);
      armed_.erase(id);
    }
    return m_.Cancel(id);
  }
  // Waits (real time) until a timer of exactly `d` is armed and has not run.
  bool WaitArmed(base::Duration d, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& [id, len] : armed_)
        if (len == d) return true;
      return false;
    });
  }
  void Sleep(base::Duration d) override {
    auto done = std::make_shared<bool>(false);
    // Scheduled before it is listed: a listed sleep always has its wake-up.
    m_.Schedule(d, [this, done] {
      std::lock_guard l(mu_);
      *done = true;
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    auto it = sleepers_.insert(sleepers_.end(), {d, m_.Now() + d, done});
    taken_.push_back(d);
    cv_.notify_all();
    cv_.wait(l, [&] { return *done; });
    sleepers_.erase(it);
  }
  // Waits (real time) until a task sleeps for `d`, then moves the clock by
  // `d`; false when no such sleep came.
  bool Pass(base::Duration d, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, limit, [&] {
            for (const auto& s : sleepers_)
              if (s.d == d && !*s.done) return true;
            return false;
          }))
        return false;
    }
    m_.Advance(d);
    return true;
  }
  // Waits (real time) for any sleep and moves the clock to the end of the
  // one that ends first; false when none came.
  bool PassAny(std::chrono::milliseconds limit = std::chrono::milliseconds(50)) {
    base::TimePoint until;
    {
      std::unique_lock l(mu_);
      auto first = [&] {
        const Sleeper* f = nullptr;
        for (const auto& s : sleepers_)
          if (!*s.done && (!f || s.until < f->until)) f = &s;
        return f;
      };
      if (!cv_.wait_for(l, limit, [&] { return first() != nullptr; })) return false;
      until = first()->until;
    }
    const base::TimePoint now = m_.Now();
    m_.Advance(until > now ? until - now : base::Millisecond);
    return true;
  }
  void Advance(base::Duration d) { m_.Advance(d); }
  bool WaitForPending(std::size_t n) { return m_.WaitForPending(n, std::chrono::seconds(20)); }
  std::size_t Pending() { return m_.Pending(); }
  // Every sleep taken so far, in the order they began, in seconds.
  std::vector<double> Sleeps() {
    std::lock_guard l(mu_);
    std::vector<double> out;
    for (auto d : taken_) out.push_back(std::chrono::duration<double>(d).count());
    return out;
  }
  void ClearSleeps() {
    std::lock_guard l(mu_);
    taken_.clear();
  }

 private:
  struct Sleeper {
    base::Duration d;
    base::TimePoint until;
    std::shared_ptr<bool> done;
  };
  base::ManualClock m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Sleeper> sleepers_;
  std::vector<base::Duration> taken_;
  std::map<uint64_t, base::Duration> armed_;
};

// TS 35.208 test set 1 (the simulator's default subscriber).
inline constexpr const char* kRoadK = "465b5ce8b199b49faa5f0a2ee238a6bc";
inline constexpr const char* kRoadOPc = "cd63cb71954a9f4e48a5994e37a02baf";
inline constexpr const char* kRoadAmf = "b9b9";

struct RoadOptions {
  std::string scenario = "register-eaptls";
  // The client's VICI goes through the pass-through; false: straight to
  // charon, which never shows the IKE SA established.
  bool passThrough = true;
  // Installs the client's IKE event listeners (as the service core does).
  bool events = false;
  // charon's IKE_SA_INIT at the edge address starts the simulator's road;
  // false: only a call of Sim().Start does.
  bool trigger = true;
  // The pcaps' names (under NASCHECK_DIR); empty: no pcaps.
  std::string pcap;
  // The test world's edge address (a public one starts the bypass check).
  std::string edgeAddress = "10.231.100.1";
  // Runs on the simulator's task after each message it sent, holding the
  // road (a test waits there for the client's state).
  edgesim::StepHook afterSend;
  // The same after each message (or event) it received.
  edgesim::StepHook afterReceive;
};

// The client keeps a data folder, a registry hive and the host's resolver
// file. A road's client runs in this process, in the host's mount namespace:
// without its own three it would write the machine's /etc/resolv.conf and
// /var/lib/corvanta, and the roads of one binary, run as processes at once,
// would save and put back each other's resolver file. Set once per process,
// before the first road starts a thread; removed when the process ends.
inline void UseOwnMachineFiles() {
  struct Files {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ueapp-road-machine-" + std::to_string(::getpid()));
    Files() {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir / "data");
      std::ofstream(dir / "resolv.conf", std::ios::binary) << "# resolver file of the road\nnameserver 192.0.2.53\n";
      ::setenv("TALVO_DATA", (dir / "data").c_str(), 1);
      ::setenv("CORVANTA_REGISTRY", (dir / "hive.json").c_str(), 1);
      ::setenv("CORVANTA_RESOLV_CONF", (dir / "resolv.conf").c_str(), 1);
    }
    ~Files() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static Files files;
}

class RoadWorld {
 public:
  std::shared_ptr<PauseClock> clock = std::make_shared<PauseClock>();
  std::unique_ptr<edgesim::Edge> edge;
  std::unique_ptr<charon::Peer> charonPeer;
  std::shared_ptr<edgesim::Pki> pki;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
  fakecloud::TestPki cloudPki;
  std::shared_ptr<UEConfig> config;
  std::shared_ptr<UEUDPServer> srv;
  std::unique_ptr<vici::ViciEventManager> events;
  std::filesystem::path dir;
  std::string wirePcap, plainPcap;
  edgesim::Scenario sc;

  // `processClock` replaces the PauseClock as the process clock (a
  // benchmark's); `clock` is then not the client's.
  explicit RoadWorld(std::shared_ptr<base::Clock> processClock = nullptr) {
    UseOwnMachineFiles();
    // Tasks of a finished road may still read the process clock.
    static auto* keep = new std::vector<std::shared_ptr<base::Clock>>();
    if (processClock) {
      keep->push_back(processClock);
      base::SetClock(processClock);
    } else {
      keep->push_back(clock);
      base::SetClock(clock);
    }
  }
  ~RoadWorld() { Close(); }

  const std::string& UeNs() const { return edge->World().UeNs(); }

  // Runs `fn` on a new thread in the ue namespace and waits for it.
  void InUe(const std::function<void()>& fn) { ASSERT_TRUE(edgeworld::RunIn(UeNs(), fn)); }
  // Starts `fn` on a thread in the ue namespace (joined at Close).
  void GoUe(std::function<void()> fn) { tasks_.push_back(edgeworld::StartThreadIn(UeNs(), std::move(fn))); }

  // Makes the world, charon, the cloud, the adapters and the client.
  bool Open(const RoadOptions& o) {
    opts_ = o;
    auto parsed = edgesim::ParseScenario(o.scenario);
    if (!parsed) {
      ADD_FAILURE() << parsed.error().Text();
      return false;
    }
    sc = *parsed;
    dir = std::filesystem::temp_directory_path() /
          ("ueapp-road-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "certs");
    pki = std::make_shared<edgesim::Pki>(edgesim::MakePki(sc.subscriber.Supi()));

    edgesim::Settings st;
    st.standInPort = 6000;  // the ue namespace is the world's own: the defaults are free
    st.eapPort = 6001;
    st.viciPort = 6011;
    st.innerPort = 6030;
    st.clock = std::make_shared<base::RealClock>();
    st.answerTimeout = std::chrono::seconds(30);
    st.pki = pki;
    st.afterSend = o.afterSend;
    st.afterReceive = o.afterReceive;
    if (!o.pcap.empty()) {
      wirePcap = PcapPathFor(o.pcap + "_wire");
      plainPcap = PcapPathFor(o.pcap + "_plain");
      st.wirePcap = wirePcap;
      st.plainPcap = plainPcap;
    }
    edgesim::EdgeOptions eo;
    eo.world.edge_address = o.edgeAddress;
    eo.charonUri = "tcp://127.0.0.1:4502";  // charon's VICI in the ue namespace
    eo.linkInUeNamespace = true;
    eo.trigger = o.trigger;
    auto made = edgesim::Edge::Make(sc, st, eo);
    if (!made) {
      ADD_FAILURE() << "edge: " << made.error().Text();
      return false;
    }
    edge = std::move(*made);
    charonPeer = edgeworld::testing::StartCharon(edge->World());
    if (!charonPeer) {
      ADD_FAILURE() << "charon did not start";
      return false;
    }
    bool ok = false;
    InUe([&] { ok = OpenUeSide(); });
    return ok;
  }

  // The session the controller holds now.
  std::shared_ptr<UESess> Sess() { return srv ? srv->GetDefUeSess() : nullptr; }
  UEState State() {
    auto s = Sess();
    return s ? s->GetState() : IDLE;
  }

  // Connect as the service core does it (configuration, retry flag, start);
  // the start runs on a task of its own in the ue namespace, since it pauses
  // 1 s on the clock. The subscriber's keys go into the new profile.
  void StartConnect() {
    PrepareConnect();
    GoUe([srv = srv] { srv->StartRegisterSessionWithIKE(); });
  }
  // Everything of StartConnect but the start itself.
  void PrepareConnect() {
    srv->PopulateNaiUE();
    auto s = Sess();
    UESessTesting::UEProfile(*s)->PermanentKey = kRoadK;
    UESessTesting::UEProfile(*s)->OPc = kRoadOPc;
    UESessTesting::UEProfile(*s)->AuthenticationManagementField = kRoadAmf;
    srv->LoadIPSecConfig(edge->World().EdgeAddress(), config->Supi, srv->EdgeIdentity, {});
    UESessTesting::ReTrySession(*s) = true;
  }
  // Disconnect as the service core does it.
  void Disconnect() {
    if (auto s = Sess()) UESessTesting::ReTrySession(*s) = false;
    srv->SendPDURelReq();
  }

  // ---- the UE events, read as the service core reads them ----
  std::vector<UeEvent> Events() {
    std::lock_guard l(evMu_);
    return events_;
  }
  // Waits (real time) for the n-th event (1-based).
  bool WaitEvents(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(evMu_);
    return evCv_.wait_for(l, limit, [&] { return events_.size() >= n; });
  }
  static std::string Show(const UeEvent& e) {
    return fmt::format("{} {} {} / {} {}", e.EventName, e.Code, e.UserMsg, e.DevMsg, e.Data);
  }

  // Waits (real time) until `pred` holds.
  template <typename P>
  static bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  // Passes every pause of the client (not its timers) until `pred` holds.
  bool DriveUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      clock->PassAny();
    }
    return pred();
  }

  // `ip` in the ue namespace.
  std::string Ip(const std::vector<std::string>& args) {
    auto r = edgeworld::Ip(UeNs(), args);
    return r ? *r : "ip failed: " + r.error().Text();
  }

  // The simulator's messages of one direction, as their short names.
  std::vector<std::string> Types(edgesim::Dir d) {
    std::vector<std::string> out;
    for (const auto& e : edge->Sim().Record().Entries())
      if (e.dir == d && (e.channel == "tcp" || e.channel == "link")) out.push_back(e.type);
    return out;
  }
  bool Sent(const std::string& type) { return edge->Sim().Record().Count(type, edgesim::Dir::ToUe) > 0; }
  bool Received(const std::string& type) { return edge->Sim().Record().Count(type, edgesim::Dir::FromUe) > 0; }

  // Runs `fn`, which may wait for a task that pauses on the clock, while
  // every pause taken meanwhile is passed.
  void PassingPauses(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      fn();
      done = true;
    });
    while (!done.load()) clock->PassAny(std::chrono::milliseconds(10));
    t.join();
  }
  void Close() {
    if (closed_) return;
    closed_ = true;
    // Tasks waiting on the clock let go; a pause a task takes later is
    // passed while the shutdown and the joins wait: a start on a task of its
    // own (its pause before the initiation), the IKE event sink's error
    // handler (its pause before the next daemon check), the background
    // tests' loops. The session's own pauses let go of its lock, so the
    // clean-up itself never waits for one.
    for (int i = 0; i < 3; ++i) clock->Advance(base::Hour);
    if (srv && edge) {
      PassingPauses([&] {
        (void)edgeworld::RunIn(UeNs(), [&] {
          if (auto s = Sess()) s->Cleanup();
          srv->StopUDPServers();
          if (events) events->Shutdown();
        });
      });
    }
    PassingPauses([&] {
      for (auto& t : listeners_)
        if (t.joinable()) t.join();
    });
    for (int i = 0; i < 3; ++i) clock->Advance(base::Hour);
    PassingPauses([&] {
      for (auto& t : tasks_)
        if (t.joinable()) t.join();
    });
    if (config) config->UeEvtRecv->Close();
    if (reader_.joinable()) reader_.join();
    if (edge) {
      (void)edgeworld::RunIn(UeNs(), [&] {
        if (ctl_) TunDestroy(&ctl_);
        if (data_) TunDestroy(&data_);
        platform::vadapter::DeleteAdapter("talvo1");
        platform::vadapter::DeleteAdapter("talvo2");
      });
    }
    events.reset();
    server.Set(nullptr);
    srv.reset();
    if (cloud) cloud->Stop();
    charonPeer.reset();
    edge.reset();
    vici::SetViciUri(vici::kDefaultViciUri);
    common::IpEchoServices.Set({});
    common::TalClServer.Set(common::kDefaultTalClServer);
    common::TalClClientCACertPath.Set("");
    common::IpEchoCACertPath.Set("");
    common::NasPrivCertsPath.Set("");
    common::TalEdgeAddress.Set("");
    common::VpnConnected.Set(false);
    EapTlsOperatorCACert.Set("");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

 private:
  static int& Counter() {
    static int n = 0;
    return n;
  }
  static std::string PcapPathFor(const std::string& name) {
    const char* d = std::getenv("NASCHECK_DIR");
    std::filesystem::path base = d && *d ? d : std::filesystem::temp_directory_path() / "nascheck";
    std::filesystem::create_directories(base);
    return (base / (name + ".pcap")).string();
  }

  // On a ue-namespace thread: the cloud, the adapters, the credentials, the
  // client and its listeners.
  bool OpenUeSide() {
    cloudPki = fakecloud::TestPki::Make((dir / "cloud").string());
    cloud = std::make_unique<fakecloud::FakeCloud>(cloudPki);
    cloud->Handle("GET", "/ip", [](const fakecloud::Request&) { return fakecloud::Reply{200, "198.51.100.7"}; });
    for (const char* p : {"/diag/event", "/ptreport", "/streport"})
      cloud->Handle("POST", p, [](const fakecloud::Request&) { return fakecloud::Reply{200, ""}; });
    cloud->Start();
    common::TalClServer.Set(cloud->HostUrl(""));
    common::TalClClientCACertPath.Set(cloudPki.ca_file);
    common::IpEchoCACertPath.Set(cloudPki.ca_file);
    common::IpEchoServices.Set({{cloud->HostUrl("/ip"), 1}});
    common::TunMTU.Set(1252);  // as the service core's start sets it for IPv4
    static std::once_flag privateList;
    std::call_once(privateList, common::PreparePrivarteIpList);

    namespace vad = platform::vadapter;
    if (vad::CreateAdapter("talvo1", "TalvoVirtualAdapter-1") != 0 ||
        vad::CreateAdapter("talvo2", "TalvoVirtualAdapter-2") != 0) {
      ADD_FAILURE() << "adapters not made";
      return false;
    }
    if (TunCreate("\\\\.\\TalvoVirtualAdapter-1", &ctl_) != 0 ||
        TunCreate("\\\\.\\TalvoVirtualAdapter-2", &data_) != 0 || TunUp(ctl_) != 0 || TunUp(data_) != 0) {
      ADD_FAILURE() << "adapters not opened";
      return false;
    }

    // EAP-TLS: the machine certificate with a plain key, the operator CA.
    common::NasPrivCertsPath.Set((dir / "certs").string());
    std::filesystem::create_directories(std::filesystem::path(common::GetNasCertPemPath("")).parent_path());
    std::ofstream(common::GetNasCertPemPath("")) << pki->user.certPem();
    std::ofstream(common::GetNasCertKeyPath("")) << pki->user.keyPem();
    std::ofstream(dir / "operator-ca.pem") << pki->ca.certPem();
    EapTlsOperatorCACert.Set((dir / "operator-ca.pem").string());

    vici::SetViciUri(opts_.passThrough ? edge->Vici()->Uri() : charonPeer->Uri());
    config = std::make_shared<UEConfig>();
    config->Supi = sc.subscriber.user + "@" + sc.subscriber.realm;
    srv = NewUDPServer(config, "6001", "6011", "127.0.0.1:6000");
    srv->EdgeIdentity = "edge.corvanta.test";
    for (const char* name : {"eap5G", "vici"})
      listeners_.push_back(std::thread([srv = srv, n = std::string(name)] {
        base::IgnoreError(srv->StartUDPServer(false, n), "a listener that did not start fails WaitListening");
      }));
    if (!srv->WaitListening("eap5G", std::chrono::seconds(5)) || !srv->WaitListening("vici", std::chrono::seconds(5))) {
      ADD_FAILURE() << "listeners not up";
      return false;
    }
    reader_ = std::thread([this, q = config->UeEvtRecv] {
      while (auto ev = q->Recv()) {
        std::lock_guard l(evMu_);
        events_.push_back(**ev);
        evCv_.notify_all();
      }
    });
    if (opts_.events) {
      events = std::make_unique<vici::ViciEventManager>(srv);
      events->ListenAllEvents();
    }
    return true;
  }

  RoadOptions opts_;
  bool closed_ = false;
  PTUN_DEVICE ctl_ = nullptr;
  PTUN_DEVICE data_ = nullptr;
  std::vector<std::thread> listeners_;
  std::vector<std::thread> tasks_;
  std::thread reader_;
  std::mutex evMu_;
  std::condition_variable evCv_;
  std::vector<UeEvent> events_;
};

}  // namespace app::testing
