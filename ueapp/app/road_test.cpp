// The whole road: the UE client against the edge simulator in its test
// world, charon reached through the VICI pass-through, the real tunnel on
// two TUNs in the ue namespace (`ip` tells what it did), the user plane
// carrying ping, DNS and HTTP, the release and the deregistration; then the
// simulator's options one row each.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tools/edgeworld/dns.h"
#include "tools/nascheck/nascheck.h"
#include "tools/testpeers/foreignudp.h"
#include "tools/testpeers/require.h"
#include "ueapp/app/nas_tcp.h"
#include "ueapp/app/testing/road_world.h"
#include "ueapp/app/testing/session_testing.h"
#include "ueapp/app/testing/test_util.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using edgesim::Dir;
using testing::LogCapture;
using testing::RoadOptions;
using testing::RoadWorld;
using Strings = std::vector<std::string>;

#define ROAD_REQUIRE_PEERS()                                         \
  do {                                                               \
    EDGEWORLD_REQUIRE_CHARON();                                      \
    REQUIRE_PEER(::access("/dev/net/tun", R_OK | W_OK) == 0, "TUN"); \
  } while (0)

// The states the log shows the sessions passing through, in order.
Strings States(LogCapture& logs) {
  Strings out;
  for (const auto& l : logs.With("changeUeState: CurrentState[")) {
    auto p = l.find("NewState[");
    if (p == std::string::npos) continue;
    p += 9;
    out.push_back(l.substr(p, l.find(']', p) - p));
  }
  return out;
}

// `names` appear in `all` in this order (others may come between).
bool InOrder(const Strings& all, const Strings& names) {
  std::size_t i = 0;
  for (const auto& a : all)
    if (i < names.size() && a == names[i]) ++i;
  return i == names.size();
}

// The device in the ue namespace whose alias is `alias`.
std::string DeviceAliased(RoadWorld& w, const std::string& alias) {
  std::istringstream in(w.Ip({"-o", "link", "show"}));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("alias " + alias) == std::string::npos) continue;
    // "7: talvo2: <...> ... alias TalvoVirtualAdapter-2"
    auto a = line.find(": ");
    auto b = line.find(':', a + 2);
    if (a != std::string::npos && b != std::string::npos) return line.substr(a + 2, b - a - 2);
  }
  return "";
}

// The addresses the DNS server at `server` gives for `name`, asked from the
// ue namespace.
Strings Resolve(const std::string& ns, const std::string& server, const std::string& name) {
  auto r = edgeworld::dns::Ask(ns, server, name, 5);
  return r ? r->addresses : Strings{r.error().Text()};
}

// What tshark reads in a pcap of the simulator: each packet as "up 0x41" or
// "down 0x68/0xc2" (5GMM type, then the 5GSM type inside), and every
// malformed packet or expert item of warning level or above.
struct Dissection {
  Strings types;
  Strings problems;
};
Dissection Dissected(const std::string& pcap, std::vector<std::string> extra = {}) {
  Dissection d;
  std::vector<std::string> args = {"-r", pcap};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const char* f :
       {"-T", "fields", "-E", "separator=|", "-e", "frame.number", "-e", "exported_pdu.ipv4_src", "-e",
        "nas_5gs.mm.message_type", "-e", "nas_5gs.sm.message_type", "-e", "_ws.malformed", "-e", "_ws.expert.severity"})
    args.push_back(f);
  auto out = platform::Run("tshark", args);
  if (!out || out->exit_code != 0) {
    d.problems.push_back("tshark failed on " + pcap);
    return d;
  }
  std::istringstream in(out->out);
  std::string line;
  while (std::getline(in, line)) {
    Strings f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '|');) f.push_back(x);
    f.resize(6);
    std::string t = (f[1] == edgesim::kUeTag ? "up " : "down ") + f[2].substr(0, f[2].find(','));
    if (!f[3].empty()) t += "/" + f[3].substr(0, f[3].find(','));
    d.types.push_back(t);
    if (!f[4].empty()) d.problems.push_back("frame " + f[0] + " malformed");
    std::istringstream sev(f[5]);
    for (std::string v; std::getline(sev, v, ',');) {
      if (!v.empty() && std::stoul(v) >= 0x600000) d.problems.push_back("frame " + f[0] + " expert " + v);
    }
  }
  return d;
}

class Road : public ::testing::Test {
 protected:
  void TearDown() override { w_.reset(); }
  RoadWorld& Open(RoadOptions o) {
    w_ = std::make_unique<RoadWorld>();
    EXPECT_TRUE(w_->Open(o));
    return *w_;
  }
  // From the connect to PDU-ESTABLISHED, passing the client's pauses: 1 s
  // before the initiation, 1 s after the EAP completion, PDUEST_WAIT_TIMER.
  void Connect(RoadWorld& w) {
    w.InUe([&] { w.StartConnect(); });
    ASSERT_TRUE(w.clock->Pass(base::Second)) << "no pause before the initiation";
    ASSERT_TRUE(w.clock->Pass(base::Second)) << "no pause after the EAP completion\n"
                                             << w.edge->Sim().Record().Summary();
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.State() == REGISTERED || w.State() == PDU_ESTABLISHING; }))
        << String(w.State()) << "\n"
        << w.edge->Sim().Record().Summary();
    ASSERT_TRUE(w.clock->Pass(base::Second * w.config->PduEstWaitTimer)) << "no PDUEST_WAIT_TIMER pause";
  }
  std::unique_ptr<RoadWorld> w_;
};

// The road of each method, with the real tunnel and the user plane.
TEST_F(Road, WholeRoadWithTheRealTunnel) {
  ROAD_REQUIRE_PEERS();
  for (const char* method : {"register-eaptls", "register-aka"}) {
    SCOPED_TRACE(method);
    LogCapture logs;
    RoadWorld& w = Open({.scenario = method, .pcap = std::string("road_") + method});
    ASSERT_FALSE(HasFatalFailure());
    Connect(w);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(w.WaitEvents(1)) << w.edge->Sim().Record().Summary();
    auto ev = w.Events()[0];
    if (ev.Code != 200) {
      for (const auto& l : logs.Lines()) std::cerr << l << "\n";
    }
    EXPECT_EQ(ev.EventName, "SessionConnected");
    EXPECT_EQ(ev.Code, 200u);
    EXPECT_EQ(ev.UserMsg, "connection setup done");
    EXPECT_EQ(ev.DevMsg, "PDU setup success");
    EXPECT_EQ(nlohmann::json::parse(ev.Data), nlohmann::json({{"SMFUEIPAddr", "10.45.3.77"}}));
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.State() == PDU_ESTABLISHED; }));
    EXPECT_TRUE(RoadWorld::Eventually([] { return common::VpnConnected.Get(); }));
    EXPECT_TRUE(
        InOrder(States(logs), {"REGISTERING", "TCP-CONNECTED", "REGISTERED", "PDU-ESTABLISHING", "PDU-ESTABLISHED"}))
        << fmt::format("{}", fmt::join(States(logs), " "));
    // The trigger was charon's IKE_SA_INIT toward the edge address.
    ASSERT_NE(w.edge->Trigger(), nullptr);
    EXPECT_EQ(w.edge->Trigger()->Spis().size(), 1u);
    // The tunnel: the address on the TUN aliased "TalvoVirtualAdapter-2",
    // the inner-address datagram at the simulator, the tunnel's arguments in
    // the log.
    const std::string data = DeviceAliased(w, "TalvoVirtualAdapter-2");
    ASSERT_FALSE(data.empty()) << w.Ip({"-o", "link", "show"});
    EXPECT_NE(w.Ip({"-4", "addr", "show", "dev", data}).find("10.45.3.77"), std::string::npos)
        << w.Ip({"-4", "addr", "show"});
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.Received("inner-address"); }));
    auto inner = w.edge->Sim().Record().Find("inner-address");
    ASSERT_FALSE(inner.empty());
    EXPECT_EQ(std::string(inner[0].wire.begin(), inner[0].wire.end()), "10.45.3.77");
    // The child SA's status (with the user-plane address) comes over the
    // local link and the accept over NAS: on a loaded machine the accept can
    // be handled first, and the line then shows the user-plane address empty.
    // The address is the session's once the status is handled.
    EXPECT_EQ(logs.With("UE_LOG: DATA IPSec Tunnel [SMF-UE-IP: 10.45.3.77, UE-IP: 192.168.1.5, UP-IP: ").size(), 1u)
        << fmt::format("{}", fmt::join(logs.With("DATA IPSec Tunnel"), "\n"));
    EXPECT_TRUE(RoadWorld::Eventually([&] { return VPNParameters.UPIPAddress.Get() == "192.168.125.100"; }))
        << VPNParameters.UPIPAddress.Get();
    EXPECT_EQ(w.config->DNS, Strings{"10.45.0.53"});
    // The user plane carries ping, DNS and HTTP through the data adapter.
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.edge->UserPlane()->Attached(); }))
        << w.edge->Sim().Record().Summary();
    EXPECT_EQ(w.edge->UserPlane()->DataDevice(), data);
    EXPECT_TRUE(edgeworld::testing::Ping(w.UeNs(), "10.45.0.53"));
    std::string body;
    w.InUe([&] {
      httplib::Client cli("10.45.0.53", 80);
      cli.set_connection_timeout(5, 0);
      cli.set_read_timeout(5, 0);
      if (auto r = cli.Get("/"); r && r->status == 200) body = r->body;
    });
    EXPECT_EQ(body, w.edge->UserPlane()->Options().http_body);
    EXPECT_EQ(Resolve(w.UeNs(), "10.45.0.53", "edge.corvanta.test"), Strings{"10.45.0.80"});
    EXPECT_GT(w.edge->UserPlane()->DnsQueries(), 0u);

    // The tunnel's route clean-up task: 15 s, then 1 s.
    ASSERT_TRUE(w.clock->Pass(base::Second * 15));
    ASSERT_TRUE(w.clock->Pass(base::Second));
    ASSERT_TRUE(RoadWorld::Eventually([&] { return !logs.With("Controlidx").empty(); }));
    // Disconnect: release, the network's command, complete, deregistration
    // after DEREG_WAIT_TIMER, the accept, 10 s, the event, IDLE.
    logs.Clear();
    w.clock->ClearSleeps();
    w.InUe([&] { w.Disconnect(); });
    EXPECT_TRUE(InOrder(States(logs), {"PDU-RELEASING"}));
    ASSERT_TRUE(w.clock->Pass(base::Second * w.config->DeregWaitTimer)) << w.edge->Sim().Record().Summary();
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.State() == DE_REGISTERED; })) << String(w.State());
    ASSERT_TRUE(w.clock->Pass(base::Second * 10));
    ASSERT_TRUE(w.WaitEvents(2));
    EXPECT_EQ(RoadWorld::Show(w.Events()[1]),
              "SessionDisconnected 200 connection released / user deregistered successfully {}");
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.State() == IDLE; }));
    EXPECT_TRUE(InOrder(States(logs), {"PDU-RELEASING", "PDU-RELEASED", "DE-REGISTERING", "DE-REGISTERED", "IDLE"}))
        << fmt::format("{}", fmt::join(States(logs), " "));
    EXPECT_EQ(w.clock->Sleeps(), (std::vector<double>{1, 10}));
    // The tunnel went: the address is gone from the data adapter.
    EXPECT_EQ(w.Ip({"-4", "addr", "show", "dev", data}).find("10.45.3.77"), std::string::npos);
    EXPECT_FALSE(common::VpnConnected.Get());
    EXPECT_EQ(w.edge->Sim().Record().Failed(), std::vector<edgesim::Check>{}) << w.edge->Sim().Record().Summary();
    // Both pcaps are clean for tshark; the plain one holds the messages in
    // the road's order, from the Registration Accept on exactly.
    if (!testpeers::PeerMissing(nascheck::Available(), "tshark")) {
      auto wire = Dissected(w.wirePcap);
      EXPECT_EQ(wire.problems, Strings{});
      auto plain = Dissected(w.plainPcap);
      EXPECT_EQ(plain.problems, Strings{});
      ASSERT_GE(plain.types.size(), 9u);
      EXPECT_EQ(plain.types.front(), "up 0x41");
      EXPECT_TRUE(InOrder(plain.types, {"up 0x41", "down 0x56", "up 0x57", "down 0x5d", "up 0x5e", "down 0x42"}));
      const Strings tail(plain.types.end() - 9, plain.types.end());
      EXPECT_EQ(tail, (Strings{"down 0x42", "up 0x43", "up 0x67/0xc1", "down 0x68/0xc2", "up 0x67/0xd1",
                               "down 0x68/0xd3", "up 0x67/0xd4", "up 0x45", "down 0x46"}))
          << fmt::format("{}", fmt::join(plain.types, ", "));
    }
    w_.reset();
  }
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The rows below each run a road of their own; each waits on the client's
// pauses and timers as the row needs them.
class RoadRows : public Road {
 protected:
  // Connects and waits for the first event.
  UeEvent Connected(RoadWorld& w) {
    Connect(w);
    EXPECT_FALSE(HasFatalFailure());
    if (HasFatalFailure() || !w.WaitEvents(1)) {
      ADD_FAILURE() << "no event\n" << w.edge->Sim().Record().Summary();
      return {};
    }
    return w.Events()[0];
  }
  // The last event once there are `n`, passing the client's pauses.
  std::string EventAfterPauses(RoadWorld& w, std::size_t n) {
    if (!w.DriveUntil([&] { return w.Events().size() >= n; }))
      return "no event " + std::to_string(n) + "\n" + w.edge->Sim().Record().Summary();
    return RoadWorld::Show(w.Events()[n - 1]);
  }
};

TEST_F(RoadRows, NetworkReleaseAndDeregistration) {
  ROAD_REQUIRE_PEERS();
  struct Row {
    std::string scenario;
    std::string event;
    Strings states;     // passed through after the connection, in order
    bool certsRemoved;  // the machine certificate is gone
    std::vector<double> pauses;
  };
  const Row rows[] = {
      {"nw-release",
       "DataSessionReleased 300 trying to reconnect / User DeRegistered Post NW PDU Release {}",
       {"NW-INITIATED-PDU-RELEASE", "DE-REGISTER-POST-NW-PDU-RELEASE", "DE-REGISTERED", "IDLE"},
       false,
       {1, 10}},
      {"nw-dereg:10",
       "DataSessionReleased 300 connection is released / Nw Initiated Data Session Release.ImplDeRegister {}",
       {"NW-INITIATED-DE-REGISTER", "IDLE"},
       false,
       {5}},
      {"nw-dereg:3",
       "DataSessionReleased 414 connection is released / Nw Initiated Data Session Release {}",
       {"NW-INITIATED-DE-REGISTER", "IDLE"},
       true,
       {5}},
      {"nw-dereg:none",
       "DataSessionReleased 414 connection is released / Nw Initiated Data Session Release {}",
       {"IDLE"},
       true,
       {5}},
      {"nw-dereg:unknown",
       "DataSessionReleased 414 connection is released / Nw Initiated Data Session Release {}",
       {"IDLE"},
       true,
       {5}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.scenario);
    RoadWorld& w = Open({.scenario = "register-aka " + r.scenario});
    ASSERT_FALSE(HasFatalFailure());
    const auto userCerts = w.dir / "certs" / "user";
    std::filesystem::create_directories(userCerts);
    LogCapture logs;
    auto ev = Connected(w);
    ASSERT_EQ(ev.Code, 200u) << RoadWorld::Show(ev);
    EXPECT_EQ(EventAfterPauses(w, 2), r.event);
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.State() == IDLE; })) << String(w.State());
    EXPECT_TRUE(InOrder(States(logs), r.states)) << fmt::format("{}", fmt::join(States(logs), " "));
    // The row's pauses beside the registration's three and the tunnel's route
    // clean-up (15 s, 1 s), which run at the same time.
    while (w.clock->PassAny(std::chrono::milliseconds(300))) {
    }
    std::vector<double> want = {1, 1, 1, 15, 1};
    want.insert(want.end(), r.pauses.begin(), r.pauses.end());
    auto got = w.clock->Sleeps();
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::filesystem::exists(userCerts), !r.certsRemoved);
    if (r.scenario.starts_with("nw-dereg")) {
      // The plain Deregistration Accept, the IKE SAs terminated.
      auto acc = w.edge->Sim().Record().Find("dereg-accept-ue", Dir::FromUe);
      ASSERT_EQ(acc.size(), 1u);
      EXPECT_EQ(acc[0].wire, (edgesim::Bytes{0x7E, 0x00, 0x48}));
      EXPECT_EQ(logs.With("list-sas len = [1]").size(), 1u);
      auto sas = w.charonPeer->Swanctl({"--list-sas"});
      EXPECT_EQ(sas.out.find("taledge"), std::string::npos) << sas.out;
    }
    EXPECT_FALSE(common::VpnConnected.Get());
    w_.reset();
  }
}

TEST_F(RoadRows, SetupFailures) {
  ROAD_REQUIRE_PEERS();
  struct Row {
    std::string scenario;
    bool passThrough;
    base::Duration timer;  // moved once the request is out
    std::string event;
    std::string later;  // the event after a silent deregistration
  };
  const std::string failed = "SessionConnectFailed 403 data connection setup failed / PDU Setup Failed {}";
  const Row rows[] = {
      {"pdu-reject:27", true, {}, failed, ""},
      {"pdu-no-address", true, {}, failed, ""},
      {"pdu-silent", true, base::Second * 40, failed, ""},
      {"pdu-silent dereg-silent", true, base::Second * 40, failed, "405"},
      // Straight to charon: list-sas never shows the IKE SA established, so
      // the tunnel gets no edge host and refuses.
      {"", false, {}, failed, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.scenario.empty() ? "charon without the pass-through" : r.scenario);
    RoadWorld& w = Open({.scenario = "register-aka " + r.scenario, .passThrough = r.passThrough});
    ASSERT_FALSE(HasFatalFailure());
    LogCapture logs;
    Connect(w);
    ASSERT_FALSE(HasFatalFailure());
    if (r.timer.count()) {
      ASSERT_TRUE(RoadWorld::Eventually([&] { return w.Received("pdu-request"); }));
      ASSERT_TRUE(RoadWorld::Eventually([&] { return w.State() == PDU_ESTABLISHING; }));
      // The request goes out and its timer is armed in one piece of session
      // work, after the state changed: once the session's strand takes work
      // of ours, the timer runs.
      {
        auto s = w.Sess();
        ASSERT_NE(s, nullptr);
        s->Run([] {});
      }
      w.clock->Advance(r.timer);
    }
    ASSERT_TRUE(w.WaitEvents(1)) << w.edge->Sim().Record().Summary();
    EXPECT_EQ(RoadWorld::Show(w.Events()[0]), r.event);
    // The Deregistration Request goes out (the simulator's road ends at the
    // refusal, so the client's own account is the witness here).
    ASSERT_TRUE(logs.WaitFor("UE_LOG: DEREGISTRATION REQUEST sent")) << w.edge->Sim().Record().Summary();
    EXPECT_TRUE(logs.With("SendDeregReq: Failed").empty());
    EXPECT_FALSE(common::VpnConnected.Get());
    if (!r.passThrough) {
      EXPECT_FALSE(logs.With("Failed to Start VPN Connection").empty());
    }
    if (!r.later.empty()) {
      ASSERT_TRUE(RoadWorld::Eventually([&] { return w.State() == DE_REGISTERING; }));
      w.clock->Advance(base::Second * w.config->DeregTimerVal);
      ASSERT_TRUE(w.WaitEvents(2));
      EXPECT_EQ(std::to_string(w.Events()[1].Code), r.later) << RoadWorld::Show(w.Events()[1]);
    }
    w_.reset();
  }
}

TEST_F(RoadRows, DnsServersOfTheAccept) {
  ROAD_REQUIRE_PEERS();
  struct Row {
    std::string form;
    Strings dns;
  };
  const Row rows[] = {
      {"none", {"192.0.2.53"}},  // kept
      {"empty", {}},
      {"v4", {"10.45.0.53"}},
      {"v4v6", {"10.45.0.53", "fd00:45::53"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.form);
    RoadWorld& w = Open({.scenario = "register-aka pdu-dns:" + r.form});
    ASSERT_FALSE(HasFatalFailure());
    w.config->DNS = {"192.0.2.53"};
    auto ev = Connected(w);
    EXPECT_EQ(ev.Code, 200u) << RoadWorld::Show(ev);
    std::lock_guard l(w.config->lock);
    EXPECT_EQ(w.config->DNS, r.dns);
    w_.reset();
  }
}

TEST_F(RoadRows, MessagesTheSessionIgnores) {
  ROAD_REQUIRE_PEERS();
  const std::string late = "USE_LOG: PDUEstReq is not sent yet or has already expired. Ignoring...";
  {
    SCOPED_TRACE("modification command");
    RoadWorld& w = Open({.scenario = "register-aka modify"});
    ASSERT_FALSE(HasFatalFailure());
    LogCapture logs;
    EXPECT_EQ(Connected(w).Code, 200u);
    ASSERT_TRUE(logs.WaitFor("unknown DL Transport message cb"));
    EXPECT_EQ(w.State(), PDU_ESTABLISHED);
    EXPECT_EQ(w.Events().size(), 1u);
    w_.reset();
  }
  {
    // The network's duplicate carries the same downlink COUNT: the NAS
    // security drops it as a replay before any handler sees it.
    SCOPED_TRACE("a second accept");
    RoadWorld& w = Open({.scenario = "register-aka dup:pdu-accept"});
    ASSERT_FALSE(HasFatalFailure());
    LogCapture logs;
    EXPECT_EQ(Connected(w).Code, 200u);
    ASSERT_TRUE(logs.WaitFor("already used"));
    EXPECT_EQ(w.State(), PDU_ESTABLISHED);
    EXPECT_EQ(w.Events().size(), 1u);
    EXPECT_EQ(logs.With("StartSvcVPNConn").size(), 1u);
    w_.reset();
  }
}

// Faults of the NAS connection before the registration is through: refused,
// never answered (the connect's 10 s limit on the clock), and reset once
// connected (the reader ends, nothing dials again, the registration timer
// ends the attempt).
TEST_F(RoadRows, NasConnectionFaults) {
  ROAD_REQUIRE_PEERS();
  struct Row {
    std::string scenario;
    std::string witness;   // a line of the client's log the row shows first
    base::Duration timer;  // armed by the client, then the clock moves by this much; zero: none
    std::string event;
  };
  const std::string tcpFailed =
      "SessionConnectFailed 415 User Registration Failed due to TCP connection failure / User Registration Failed due "
      "to TCP connection failure {}";
  const Row rows[] = {
      {"nas-refused", "Connection refused", {}, tcpFailed},
      {"nas-silent", "UE_LOG: TCP CONNECTION", base::Second * 10, tcpFailed},
      {"tcp-reset:after=connect", "reEstablishTCP ERROR: Ignoring reEstablishTCP in current state[TCP-CONNECTED]",
       base::Second * 40, "SessionConnectFailed 402 User Registration Failed / User Registration Failed {}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.scenario);
    RoadOptions o{.scenario = "register-aka " + r.scenario};
    if (r.scenario.starts_with("tcp-reset")) {
      // The reset follows the client's connect, not its completion: the road
      // waits for TCP-CONNECTED, else the reset could fail the connect itself.
      o.afterReceive = [this](const edgesim::StepInfo& i) {
        if (i.type == "connect") {
          EXPECT_TRUE(RoadWorld::Eventually([&] { return w_->State() == TCP_CONNECTED; })) << String(w_->State());
        }
      };
    }
    RoadWorld& w = Open(o);
    ASSERT_FALSE(HasFatalFailure());
    LogCapture logs;
    w.InUe([&] { w.StartConnect(); });
    ASSERT_TRUE(w.clock->Pass(base::Second));
    ASSERT_TRUE(w.clock->Pass(base::Second)) << w.edge->Sim().Record().Summary();
    if (r.scenario == "nas-silent") {
      // The connect is pending: its limit is the only timer of 10 s.
      ASSERT_TRUE(w.clock->WaitArmed(r.timer)) << String(w.State());
      EXPECT_EQ(w.State(), TCP_CONNECTING);
      EXPECT_TRUE(w.Events().empty()) << RoadWorld::Show(w.Events()[0]);
      EXPECT_TRUE(logs.With(r.witness).empty());
      w.clock->Advance(r.timer);
      ASSERT_TRUE(logs.WaitFor("i/o timeout"));
    } else {
      ASSERT_TRUE(logs.WaitFor(r.witness)) << w.edge->Sim().Record().Summary();
      if (r.timer.count()) {
        EXPECT_TRUE(w.Events().empty()) << RoadWorld::Show(w.Events()[0]);
        EXPECT_EQ(w.State(), TCP_CONNECTED);
        ASSERT_TRUE(w.clock->WaitArmed(r.timer));
        w.clock->Advance(r.timer);
      }
    }
    ASSERT_TRUE(w.WaitEvents(1)) << w.edge->Sim().Record().Summary();
    EXPECT_EQ(RoadWorld::Show(w.Events()[0]), r.event);
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.State() == IDLE; })) << String(w.State());
    // One connection at most, never a second one.
    EXPECT_LE(w.edge->Sim().Record().Count("connect", Dir::FromUe), 1u);
    EXPECT_TRUE(logs.With("TCP Conn Reestablished").empty());
    w_.reset();
  }
}

// Faults of the NAS connection in an established session: a connection reset
// after the accept is dialled again to the same endpoint and the session goes
// on (its release works on the new connection); a release the network never
// answers ends by the release timer in a deregistration and 404.
TEST_F(RoadRows, EstablishedSessionConnectionFaults) {
  ROAD_REQUIRE_PEERS();
  const std::string released = "SessionDisconnected 200 connection released / user deregistered successfully {}";
  // Connects and passes the tunnel's route clean-up (15 s, then 1 s), so
  // that only the release's own timers are on the clock afterwards.
  auto settled = [&](RoadWorld& w) {
    EXPECT_EQ(Connected(w).Code, 200u);
    EXPECT_TRUE(w.clock->Pass(base::Second * 15));
    EXPECT_TRUE(w.clock->Pass(base::Second));
  };
  // After the Deregistration Accept: DE-REGISTERED, 10 s, the n-th event.
  auto deregistered = [&](RoadWorld& w, std::size_t n) {
    EXPECT_TRUE(RoadWorld::Eventually([&] { return w.State() == DE_REGISTERED; })) << String(w.State());
    EXPECT_TRUE(w.clock->Pass(base::Second * 10));
    if (!w.WaitEvents(n)) return std::string("no event ") + std::to_string(n);
    EXPECT_TRUE(RoadWorld::Eventually([&] { return w.State() == IDLE; })) << String(w.State());
    return RoadWorld::Show(w.Events()[n - 1]);
  };
  {
    SCOPED_TRACE("tcp-reset:after=pdu-accept");
    RoadWorld& w = Open({.scenario = "register-aka tcp-reset:after=pdu-accept"});
    ASSERT_FALSE(HasFatalFailure());
    LogCapture logs;
    settled(w);
    ASSERT_FALSE(HasFatalFailure());
    // The re-dial waits its first pause on the clock.
    ASSERT_TRUE(RoadWorld::Eventually([&] {
      if (!logs.With("TCP Conn Reestablished").empty()) return true;
      if (w.clock->WaitArmed(kNasRedialFirstWait, std::chrono::milliseconds(10))) w.clock->Advance(kNasRedialFirstWait);
      return false;
    })) << w.edge->Sim().Record().Summary();
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.edge->Sim().Record().Count("connect", Dir::FromUe) == 2; }))
        << w.edge->Sim().Record().Summary();
    EXPECT_EQ(w.State(), PDU_ESTABLISHED);
    // Both connections went to the endpoint of the EAP completion.
    const auto dials = logs.With("UE_LOG: TCP CONNECTION ESTABLSIHED For NAS Messages: ");
    ASSERT_EQ(dials.size(), 1u);
    const auto conns = w.edge->Sim().Record().Find("connect", Dir::FromUe);
    for (const auto& c : conns) EXPECT_TRUE(c.checks.size() == 1 && c.checks[0].ok) << c.note;
    EXPECT_EQ(w.Events().size(), 1u);
    w.InUe([&] { w.Disconnect(); });
    ASSERT_TRUE(w.clock->Pass(base::Second * w.config->DeregWaitTimer)) << w.edge->Sim().Record().Summary();
    EXPECT_EQ(deregistered(w, 2), released);
    EXPECT_TRUE(w.Received("release-request"));
    EXPECT_TRUE(w.Received("release-complete"));
    EXPECT_TRUE(w.Received("dereg-request"));
    EXPECT_EQ(w.edge->Sim().Record().Failed(), std::vector<edgesim::Check>{}) << w.edge->Sim().Record().Summary();
    w_.reset();
  }
  {
    SCOPED_TRACE("release-silent");
    RoadWorld& w = Open({.scenario = "register-aka release-silent"});
    ASSERT_FALSE(HasFatalFailure());
    LogCapture logs;
    settled(w);
    ASSERT_FALSE(HasFatalFailure());
    w.InUe([&] { w.Disconnect(); });
    EXPECT_EQ(w.State(), PDU_RELEASING);
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.Received("release-request"); }));
    // The release timer is armed before the Disconnect returns.
    ASSERT_TRUE(w.clock->WaitArmed(base::Second * w.config->PduRelTimerVal));
    w.clock->Advance(base::Second * w.config->PduRelTimerVal);
    ASSERT_TRUE(w.WaitEvents(2)) << w.edge->Sim().Record().Summary();
    EXPECT_EQ(RoadWorld::Show(w.Events()[1]),
              "DataSessionReleasedFailed 404 data connection release failed / PDU release failed {}");
    ASSERT_TRUE(RoadWorld::Eventually([&] { return w.Received("dereg-request"); })) << w.edge->Sim().Record().Summary();
    EXPECT_EQ(deregistered(w, 3), released);
    EXPECT_FALSE(w.Received("release-complete"));
    EXPECT_FALSE(common::VpnConnected.Get());
    w_.reset();
  }
}

TEST_F(RoadRows, SplitAndCoalescedFrames) {
  ROAD_REQUIRE_PEERS();
  {
    SCOPED_TRACE("split");
    RoadWorld& w = Open({.scenario = "register-aka split:reg-accept split:pdu-accept"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Connected(w).Code, 200u);
    EXPECT_EQ(w.edge->Sim().Record().Failed(), std::vector<edgesim::Check>{});
    w_.reset();
  }
  {
    SCOPED_TRACE("coalesced");
    RoadWorld& w = Open({.scenario = "register-aka modify nw-release coalesce:modify-cmd,release-cmd"});
    ASSERT_FALSE(HasFatalFailure());
    LogCapture logs;
    EXPECT_EQ(Connected(w).Code, 200u);
    EXPECT_EQ(EventAfterPauses(w, 2),
              "DataSessionReleased 300 trying to reconnect / User DeRegistered Post NW PDU Release {}");
    EXPECT_EQ(logs.With("ProcessUENASMessage: doFailure(unknown DL Transport message cb").size(), 1u);
    w_.reset();
  }
}

// While connected, link datagrams from anyone but the plug-in (another
// user, root at another port) change nothing: the session, its events and
// the route to the probe host stay as they were.
TEST_F(RoadRows, LocalSendersOtherThanThePluginLeaveTheTunnelAlone) {
  ROAD_REQUIRE_PEERS();
  RoadWorld& w = Open({.scenario = "register-aka"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Connected(w).Code, 200u);
  ASSERT_TRUE(w.clock->Pass(base::Second * 15));
  ASSERT_TRUE(w.clock->Pass(base::Second));
  auto srv = server.Get();
  ASSERT_NE(srv, nullptr);
  std::string ctx;
  {
    auto s = srv->GetDefUeSess();
    ASSERT_NE(s, nullptr);
    ctx = s->Run([&] { return UESessTesting::contextID(*s).identifier; });
  }
  ASSERT_FALSE(ctx.empty());
  const std::string probe = "10.45.0.53";
  const std::string route = w.Ip({"route", "get", probe});
  ASSERT_NE(route.find("dev"), std::string::npos) << route;
  auto datagram = [&](uint8_t type, std::vector<uint8_t> value) {
    ByteWriter b;
    EXPECT_TRUE(marshalUDPMsg(b, NewTwoTlvMsg(type, ctx, TlvEap, std::move(value))));
    return b.Take();
  };
  // EAP failure, 5G-Start, an EAP completion naming a local listener, and
  // the child SA's deletion: the messages that would end or move the session.
  // Each to both of the service's ports.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> forged;
  for (uint16_t port : {6001, 6011}) {
    forged.emplace_back(port, datagram(Eap5gMsgEapFailure, {}));
    forged.emplace_back(port, datagram(Eap5gMsgEapRequest, *base::Unhex("0101000dfe28af000000030100")));
    forged.emplace_back(port, datagram(Eap5gMsgIkeSaComplete, *base::Unhex("00000007C0A801050100007F72170000")));
    forged.emplace_back(port, datagram(Eap5gMsgChildSaDeleted, *base::Unhex("000000002A647DA8C0")));
  }
  const uint64_t before = srv->RefusedDatagrams();
  w.InUe([&] {
    testpeers::ForeignUdp nobody(65534, 65534, {});
    ASSERT_NE(nobody.Port(), 0);
    for (const auto& [port, d] : forged) nobody.Send(port, d);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    for (const auto& [port, d] : forged) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    EXPECT_TRUE(RoadWorld::Eventually([&] { return srv->RefusedDatagrams() == before + 2 * forged.size(); }))
        << srv->RefusedDatagrams() - before;
    EXPECT_EQ(nobody.Finish(), 0);
  });
  EXPECT_EQ(w.State(), PDU_ESTABLISHED);
  EXPECT_EQ(w.Events().size(), 1u);
  EXPECT_TRUE(common::VpnConnected.Get());
  EXPECT_EQ(w.Ip({"route", "get", probe}), route);
  EXPECT_TRUE(edgeworld::testing::Ping(w.UeNs(), probe));
  w_.reset();
}

// The child SA's down event through the pass-through, in an established
// session whose core asked for retries: 6 s, the clean-up, 5 s, the event.
TEST_F(RoadRows, ChildSaDown) {
  ROAD_REQUIRE_PEERS();
  RoadWorld& w = Open({.scenario = "register-aka vici:child-down:up-child", .events = true});
  ASSERT_FALSE(HasFatalFailure());
  LogCapture logs;
  Connect(w);
  ASSERT_FALSE(HasFatalFailure());
  // Now and then on a loaded machine the down takes another path: the
  // session's own lines say which.
  EXPECT_EQ(EventAfterPauses(w, 2), "DataSessionReleased 300 connection is released / IKE connection is DOWN {}")
      << fmt::format("{}", fmt::join(logs.Lines(), "\n"));
  EXPECT_EQ(RoadWorld::Show(w.Events()[0]).substr(0, 20), "SessionConnected 200");
  ASSERT_TRUE(RoadWorld::Eventually([&] { return w.State() == IDLE; }));
  // 6 s and 5 s beside the registration's pauses and the route clean-up's.
  while (w.clock->PassAny(std::chrono::milliseconds(300))) {
  }
  auto got = w.clock->Sleeps();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<double>{1, 1, 1, 1, 5, 6, 15}));
  const std::string data = DeviceAliased(w, "TalvoVirtualAdapter-2");
  EXPECT_EQ(w.Ip({"-4", "addr", "show", "dev", data}).find("10.45.3.77"), std::string::npos);
}

}  // namespace
}  // namespace app
