/*
 * Runs a Simulator against a scripted TestUe and judges the result from the transcript, the checks
 * recorded in it and the outcome the UE kept. StartRun ties the two together: the UE binds first,
 * because its ports go into the simulator's Settings, and the simulator is opened but not started.
 * RunToEnd adds parsing, starting and waiting, and hands back a simulator whose UE is already
 * gone, so tests that need the UE's outcome call StartRun and then Start, Wait and Join
 * themselves. Other tests use tshark, a bare TCP client or a real charon as the second opinion.
 */
#include "tools/edgesim/simulator.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/base/eventually.h"
#include "platform/process.h"
#include "tools/edgesim/link.h"
#include "tools/edgesim/test_ue.h"
#include "tools/edgeworld/netns.h"
#include "tools/edgeworld/test_util.h"
#include "tools/edgeworld/trigger.h"
#include "tools/edgeworld/world.h"
#include "tools/nascheck/nascheck.h"
#include "tools/testpeers/require.h"

namespace edgesim {
namespace {

using testing::TestUe;
using testing::UeOptions;

// One Pki for the suite: making it is the slow part of an EAP-TLS run.
std::shared_ptr<const Pki> SuitePki() {
  // A function-local static is initialised once, even with several threads, and the shared pointer
  // lets every run use the same keys. The user certificate is made for the SUPI of a default
  // Subscriber, whatever scenario runs later.
  static auto p = std::make_shared<const Pki>(MakePki(Subscriber{}.Supi()));
  return p;
}

// A simulator and a test UE on loopback, on free ports.
struct Run {
  // Members are destroyed in reverse order, so the UE's thread is joined while the simulator still
  // exists. Keep sim first.
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<TestUe> ue;
};

// Opens both ends but does not start the road; the caller calls sim->Start. The function returns a
// value, so it can use EXPECT but not ASSERT, which needs a void function.
Run StartRun(const Scenario& sc, UeOptions uo = {}, Settings st = {}) {
  Run r;
  // The scenario's subscriber and network name replace what the caller put in uo, since both ends
  // must derive the same keys from them.
  uo.subscriber = sc.subscriber;
  uo.snn = sc.snn;
  const auto pki = SuitePki();
  uo.userCertPem = pki->user.certPem();
  uo.userKeyPem = pki->user.keyPem();
  uo.caPem = pki->ca.certPem();
  // The UE has to be bound before the simulator is built: EapPort and ViciPort are known only
  // after Start and are passed on through st below.
  r.ue = std::make_unique<TestUe>(uo);
  EXPECT_TRUE(r.ue->Start());
  st.standInPort = 0;
  st.innerPort = 0;
  st.eapPort = r.ue->EapPort();
  st.viciPort = r.ue->ViciPort();
  // Without a namespace, NAS listens on loopback with a port of the kernel's choice. With one, the
  // caller's listen address and port stay, and the UE must connect from inside the test world.
  if (st.edgeNamespace.empty()) {
    st.nasListenAddress = "127.0.0.1";
    st.nasListenPort = 0;
  }
  st.pki = pki;
  r.sim = std::make_unique<Simulator>(sc, st);
  auto ok = r.sim->Open();
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text());
  // The inner port exists only after Open. The UE thread is already running, but it reads the port
  // only when a PDU accept arrives, which can't happen before Start.
  r.ue->SetInnerPort(r.sim->InnerPort());
  return r;
}

// Gives one line per transcript entry and then the summary, for use as the message of a failed
// expectation.
std::string Dump(const Simulator& s) {
  std::string out;
  for (const auto& e : s.Record().Entries())
    out += fmt::format("{} {} {} {} {}\n", e.step, e.dir == Dir::ToUe ? "->" : "<-", e.type, e.protection, e.note);
  return out + s.Record().Summary();
}

// Runs a scenario to its end with a test UE; the UE is stopped afterwards.
Run RunToEnd(const std::string& text, UeOptions uo = {}, Settings st = {}) {
  auto sc = ParseScenario(text);
  EXPECT_TRUE(sc) << (sc ? "" : sc.error().Text());
  // Shortens the wait for an answer only when the caller left the default. A caller who passes the
  // default value on purpose gets 3 s as well.
  if (st.answerTimeout == Settings{}.answerTimeout) st.answerTimeout = std::chrono::milliseconds(3000);
  // The UE's limit is overwritten in each run. Its 8 s, counted from the start of its thread,
  // leave room for the simulator to give up on an answer after 3 s and record that.
  uo.timeout = std::chrono::milliseconds(8000);
  auto r = StartRun(*sc, uo, st);
  EXPECT_TRUE(r.sim->Start(0xA1B2C3D4E5F60718ull));
  // Until either side is through; the UE's end closes its NAS connection,
  // which ends a road that waits for the client.
  EXPECT_TRUE(base::Eventually([&] { return !r.sim->Running() || r.ue->Ended(); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(20)))
      << "neither the road nor the UE ended";
  // Destroying the UE stops and joins its thread and closes its sockets, which lets a road waiting
  // on the connection finish. After this r.ue is null, so callers can look at r.sim only.
  r.ue.reset();
  EXPECT_TRUE(r.sim->Wait(std::chrono::seconds(60)));
  return r;
}

// Keeps the transcript's order but only three channels, so that back() in the tests below is a
// message to or from the UE and not an entry of another channel.
std::vector<std::string> Types(const Simulator& s, Dir dir) {
  std::vector<std::string> out;
  for (const auto& e : s.Record().Entries())
    if (e.dir == dir && (e.channel == "eap" || e.channel == "tcp" || e.channel == "link")) out.push_back(e.type);
  return out;
}

// Algorithm numbers in the order of the scenario text: {1, 2} becomes "smc:1/2", that is NEA1 with
// NIA2.
struct Pair {
  uint8_t nea, nia;
};
// Three ciphers times two integrity algorithms. They match what the test UE offers; NIA0 is absent
// because the UE does not offer it.
const Pair kPairs[] = {{0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 1}, {2, 2}};

// The whole road for every pair, with NAS over TCP at the NAS address inside
// a test world: the listener in the edge namespace, the UE's connection from
// the ue namespace.
TEST(EdgesimSelfTest, RegistersWithEveryAlgorithmPair) {
  REQUIRE_PEER(::geteuid() == 0, "root (for the test world)");
  auto world = edgeworld::World::Create({});
  ASSERT_TRUE(world) << world.error().Text();
  const std::string ueNs = (*world)->UeNs();
  for (const char* preset : {"register-aka", "register-eaptls"}) {
    for (const auto& p : kPairs) {
      SCOPED_TRACE(fmt::format("{} NEA{} NIA{}", preset, p.nea, p.nia));
      auto sc = ParseScenario(fmt::format("{} smc:{}/{}", preset, p.nea, p.nia));
      ASSERT_TRUE(sc) << sc.error().Text();
      UeOptions uo;
      // Called on the UE's thread when the completion arrives, so the namespace name is captured
      // by value. A socket that can't be opened becomes -1, which the UE then reports as a failed
      // connect.
      uo.tcpSocket = [ueNs] {
        auto fd = edgeworld::OpenSocketIn(ueNs, AF_INET, SOCK_STREAM);
        return fd ? *fd : -1;
      };
      Settings st;
      st.edgeNamespace = (*world)->EdgeNs();
      auto r = StartRun(*sc, uo, st);
      ASSERT_TRUE(r.sim->Start(0x1122334455667788ull));
      // The simulator is awaited first and the UE joined second. Only after Join is Result final,
      // as the UE may still be handling the last message when the road ends.
      ASSERT_TRUE(r.sim->Wait(std::chrono::seconds(60)));
      r.ue->Join();
      const auto out = r.ue->Result();
      EXPECT_EQ(out.errors, std::vector<std::string>{});
      EXPECT_TRUE(out.registered && out.pduEstablished && out.deregistered);
      // From here on the values are those the UE decoded itself: address and DNS server from the
      // PDU accept, user-plane address and child id from the child-created datagram, endpoint from
      // the completion.
      EXPECT_EQ(out.pduAddress, "10.45.3.77");
      EXPECT_EQ(out.dns, std::vector<std::string>{"10.45.0.53"});
      EXPECT_EQ(out.upAddress, "192.168.125.100");
      EXPECT_EQ(out.childId, 42u);
      EXPECT_EQ(out.nasEndpoint, "192.168.124.100:6002");
      EXPECT_EQ(r.sim->Step(), "done");
      // A reference to the simulator's own record, so the polling below sees entries that are
      // added after this line.
      const auto& rec = r.sim->Record();
      // The inner-address datagram arrives on a socket of its own.
      base::Eventually([&] { return rec.FindCheck("inner-address").has_value(); }, std::chrono::seconds(10),
                       std::chrono::milliseconds(20));
      // The result of the wait is not used; this lookup decides, and a check that never came fails
      // the assertion below.
      auto inner = rec.FindCheck("inner-address");
      ASSERT_TRUE(inner);
      EXPECT_TRUE(inner->ok) << inner->detail;
      EXPECT_EQ(rec.Failed(), std::vector<Check>{}) << Dump(*r.sim);
      auto key = rec.FindCheck("kn3iwf");
      ASSERT_TRUE(key);
      EXPECT_TRUE(key->ok);
      // The UE derives KN3IWF from the COUNT of its Security Mode Complete. That is its first
      // protected message, so the COUNT is 0, and the simulator's key for 0 must be equal.
      EXPECT_EQ(r.sim->Security()->Kn3iwf(0), out.kn3iwf);
      EXPECT_EQ(rec.Count("smc", Dir::ToUe), 1u);
      EXPECT_EQ(rec.Count("dereg-accept", Dir::ToUe), 1u);
      // All twelve runs share one world and one NAS endpoint, so a run is stopped before the next
      // one opens there.
      r.sim->Stop();
    }
  }
}

TEST(EdgesimSelfTest, WrongKeyIsAnsweredWithEapFailure) {
  for (const char* preset : {"register-aka", "register-eaptls"}) {
    SCOPED_TRACE(preset);
    UeOptions uo;
    // The UE registers normally up to the key exchange and then flips one bit of the KN3IWF it
    // returns, so the road gets as far as the key check before anything differs.
    uo.wrongKey = true;
    auto r = StartRun(*ParseScenario(preset), uo);
    ASSERT_TRUE(r.sim->Start(1));
    ASSERT_TRUE(r.sim->Wait(std::chrono::seconds(60)));
    r.ue->Join();
    EXPECT_TRUE(r.ue->Result().eapFailure);
    auto key = r.sim->Record().FindCheck("kn3iwf");
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->ok);
    EXPECT_EQ(r.sim->Record().Count("eap-failure", Dir::ToUe), 1u);
    // No completion means the UE never learns a NAS endpoint and never connects. The failure has
    // to come in its place, not in addition to it.
    EXPECT_EQ(r.sim->Record().Count("completion", Dir::ToUe), 0u);
  }
}

// Every NAS message the network sends, plain and as on the wire, is clean
// for tshark and carries the expected fields.
TEST(EdgesimTshark, MessagesAreClean) {
  REQUIRE_PEER(nascheck::Available(), "tshark");
  // Entries are copied, because each simulator and its record are destroyed at the end of a loop
  // pass. nea0 runs parallel to it: nea0[i] tells whether sent[i] came from a run with NEA0.
  std::vector<Entry> sent;
  std::vector<bool> nea0;
  // Together these roads send the message types looked up further down. The one with smc:0/2
  // stands first on purpose, since the field checks use the first message of each type.
  for (const char* text : {"register-aka smc:0/2 identity:1 modify", "register-eaptls", "register-aka reg-reject:3",
                           "register-aka pdu-reject:27", "register-aka nw-dereg:10", "register-aka auth-reject"}) {
    auto r = RunToEnd(text);
    // Roads whose text contains "reject" are not held to the step "done"; the others, the
    // network's deregistration included, must reach it.
    if (std::string(text).find("reject") == std::string::npos) {
      EXPECT_EQ(r.sim->Step(), "done") << text;
    }
    for (const auto& e : r.sim->Record().Entries())
      if (e.dir == Dir::ToUe && (e.channel == "eap" || e.channel == "tcp")) {
        sent.push_back(e);
        nea0.push_back(r.sim->GetScenario().nea == 0);
      }
  }
  // Plain messages, then the wire PDUs that tshark can read: those not
  // ciphered, or ciphered with NEA0.
  std::vector<Bytes> pdus;
  for (const auto& e : sent) pdus.push_back(e.plain);
  // The pointers go into sent, which must not grow from here on. wire is shorter than sent, since
  // ciphered messages that tshark can't read are left out.
  std::vector<const Entry*> wire;
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (sent[i].protection.find("ciphering") == std::string::npos || nea0[i]) wire.push_back(&sent[i]);
  for (const auto* e : wire) pdus.push_back(e->wire);
  // With null_decipher tshark reads the body of a message marked as ciphered as if it were plain,
  // which is right for NEA0 alone. That is why the other ciphered PDUs were filtered out above.
  auto pkts = nascheck::Dissect(pdus, nascheck::PcapPath("edgesim_sent"), {"-o", "nas-5gs.null_decipher:TRUE"});
  ASSERT_TRUE(pkts) << pkts.error().Text();
  ASSERT_EQ(pkts->size(), pdus.size());
  std::map<std::string, const nascheck::Packet*> first;
  for (std::size_t i = 0; i < pkts->size(); ++i) {
    // Maps a packet back to its entry: plain ones come first, wire ones after. With 10 sent and 6
    // readable entries there are 16 packets, and packet 12 is wire[2].
    const auto& e = i < sent.size() ? sent[i] : *wire[i - sent.size()];
    SCOPED_TRACE(fmt::format("{} {}", e.type, i < sent.size() ? "plain" : "wire"));
    EXPECT_EQ((*pkts)[i].Problems(), std::vector<std::string>{}) << (*pkts)[i].layers.dump();
    // Keeps the first plain packet of a type, so later roads don't replace the values checked
    // below. The pointers stay valid as long as pkts is not changed.
    if (i < sent.size() && !first.count(e.type)) first[e.type] = &(*pkts)[i];
  }
  // A type that was never sent gives "<no smc>" or the like instead of a null access, so the
  // failed comparison names what is missing.
  auto field = [&](const char* type, const char* f) {
    return first.count(type) ? first[type]->Value(f) : std::string("<no ") + type + ">";
  };
  // Identity type 2 is the 5G-GUTI. The Identity Request below asks for type 1, the SUCI.
  EXPECT_EQ(field("reg-accept", "nas_5gs.mm.type_id"), "2");
  EXPECT_EQ(field("reg-accept", "e212.guami.mcc"), "450");
  EXPECT_EQ(field("reg-accept", "e212.5gstai.mcc"), "450");
  EXPECT_EQ(field("reg-accept", "nas_5gs.mm.sst"), "1");
  EXPECT_EQ(field("reg-accept", "nas_5gs.mm.mm_sd"), "1");
  // Cipher 0 and integrity 2 come from smc:0/2 in the first road.
  EXPECT_EQ(field("smc", "nas_5gs.mm.nas_sec_algo_enc"), "0");
  EXPECT_EQ(field("smc", "nas_5gs.mm.nas_sec_algo_ip"), "2");
  EXPECT_EQ(field("smc", "nas_5gs.mm.5g_ea0"), "1");
  EXPECT_EQ(field("smc", "nas_5gs.mm.abba_contents"), "00:00");
  EXPECT_EQ(field("smc", "nas_eps.emm.imeisv_req"), "1");
  EXPECT_TRUE(first.count("auth-req") && first["auth-req"]->Has("gsm_a.dtap.rand"));
  EXPECT_TRUE(first.count("auth-req") && first["auth-req"]->Has("gsm_a.dtap.autn"));
  EXPECT_EQ(field("identity-req", "nas_5gs.mm.type_id"), "1");
  EXPECT_EQ(field("pdu-accept", "nas_5gs.sm.pdu_addr_inf_ipv4"), "10.45.3.77");
  EXPECT_EQ(field("pdu-accept", "gsm_a.gm.sm.pco.dns.ipv4"), "10.45.0.53");
  EXPECT_EQ(field("pdu-accept", "nas_5gs.sm.qos_rule_id"), "1");
  EXPECT_EQ(field("pdu-accept", "nas_5gs.cmn.dnn"), "dnn1");
  EXPECT_EQ(field("pdu-accept", "nas_5gs.mm.sst"), "1");
  // The three causes repeat the numbers in the scenario texts: reg-reject:3, pdu-reject:27 and
  // nw-dereg:10.
  EXPECT_EQ(field("reg-reject", "nas_5gs.mm.5gmm_cause"), "3");
  EXPECT_EQ(field("pdu-reject", "nas_5gs.sm.5gsm_cause"), "27");
  EXPECT_EQ(field("dereg-req", "nas_5gs.mm.5gmm_cause"), "10");
  // EAP-TLS inside the Authentication Request, EAP-Success in the command.
  bool eapTls = false, success = false;
  // Runs over the plain packets, where the indices of sent and pkts agree. In EAP, type 13 is
  // EAP-TLS and code 3 is Success.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].type == "auth-req" && (*pkts)[i].Value("eap.type") == "13") eapTls = true;
    if (sent[i].type == "smc" && (*pkts)[i].Value("eap.code") == "3") success = true;
  }
  EXPECT_TRUE(eapTls);
  EXPECT_TRUE(success);
}

// The pcaps: exported PDUs whose IPv4 source and destination tell the direction.
TEST(EdgesimTshark, PcapsCarryDirection) {
  REQUIRE_PEER(nascheck::Available(), "tshark");
  Settings st;
  st.wirePcap = nascheck::PcapPath("edgesim_wire");
  st.plainPcap = nascheck::PcapPath("edgesim_plain");
  auto r = RunToEnd("register-aka smc:0/2", {}, st);
  r.sim->Stop();
  // Returns tshark's output with one line per packet and tabs between source, destination, message
  // type and the malformed mark. Extra options are placed before the field list.
  auto fields = [](const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-r", path};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* f : {"-T", "fields", "-e", "exported_pdu.ipv4_src", "-e", "exported_pdu.ipv4_dst", "-e",
                          "nas_5gs.mm.message_type", "-e", "_ws.malformed"})
      args.push_back(f);
    auto out = platform::Run("tshark", args);
    EXPECT_TRUE(out && out->exit_code == 0);
    return out ? out->out : std::string();
  };
  const std::string plain = fields(st.plainPcap);
  EXPECT_NE(plain.find("10.0.0.1\t10.0.0.2\t0x41"), std::string::npos) << plain;  // Registration Request, uplink
  EXPECT_NE(plain.find("10.0.0.2\t10.0.0.1\t0x5d"), std::string::npos) << plain;  // Security Mode Command, downlink
  EXPECT_NE(plain.find("10.0.0.2\t10.0.0.1\t0x42"), std::string::npos) << plain;
  EXPECT_NE(plain.find("10.0.0.1\t10.0.0.2\t0x43"), std::string::npos) << plain;
  // With NEA0 the wire pcap shows the inner types under null deciphering.
  const std::string wire = fields(st.wirePcap, {"-o", "nas-5gs.null_decipher:TRUE"});
  EXPECT_NE(wire.find("0x42"), std::string::npos) << wire;
  // 0x46 is the accept of a deregistration begun by the UE, so the wire file covers the road up to
  // its last message.
  EXPECT_NE(wire.find("0x46"), std::string::npos) << wire;
  EXPECT_EQ(r.sim->Record().Entries().empty(), false);
}

TEST(EdgesimRoad, UntilStopsAfterTheStep) {
  // The step named by "until" is still carried out. For reg-request, an uplink message, the last
  // downlink is the 5G-Start that prompted it; the other steps are downlinks and so are themselves
  // the last.
  struct Case {
    const char* step;
    const char* lastDownlink;
  } cases[] = {{"reg-request", "5g-start"},
               {"smc", "smc"},
               {"completion", "completion"},
               {"reg-accept", "reg-accept"},
               {"pdu-accept", "pdu-accept"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto r = RunToEnd(fmt::format("register-aka until={}", c.step));
    const auto down = Types(*r.sim, Dir::ToUe);
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down.back(), c.lastDownlink) << Dump(*r.sim);
    EXPECT_EQ(r.sim->Record().Failed(), std::vector<Check>{}) << Dump(*r.sim);
  }
}

TEST(EdgesimRoad, RejectsAndFailures) {
  // The last downlink shows where a road broke off. With pdu-silent the PDU request gets no
  // answer, so the child-created datagram sent earlier remains the last one.
  struct Case {
    const char* scenario;
    const char* lastDownlink;
  } cases[] = {{"register-aka reg-reject:3", "reg-reject"},
               {"register-aka auth-reject", "auth-reject"},
               {"register-eaptls auth-reject:after-tls", "auth-reject"},
               {"register-eaptls eaptls-untrusted", "auth-reject"},
               {"register-aka eap-failure", "eap-failure"},
               {"register-aka eap-failure:smc", "eap-failure"},
               {"register-aka pdu-reject:27", "pdu-reject"},
               {"register-aka pdu-silent", "child-created"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto r = RunToEnd(c.scenario);
    const auto down = Types(*r.sim, Dir::ToUe);
    ASSERT_FALSE(down.empty());
    EXPECT_EQ(down.back(), c.lastDownlink) << Dump(*r.sim);
  }
}

TEST(EdgesimRoad, SynchronisationFailureResynchronisesSqn) {
  UeOptions uo;
  // An SQN of 0x000000000100. The UE answers the first challenge with this value in AUTS and
  // accepts the second only if its SQN is 0x101.
  uo.resyncSqn = {0, 0, 0, 0, 0x01, 0x00};
  auto r = RunToEnd("register-aka", uo);
  const auto& rec = r.sim->Record();
  EXPECT_EQ(rec.Failed(), std::vector<Check>{}) << Dump(*r.sim);
  // The challenge the UE refused and the one made from the resynchronised SQN.
  EXPECT_EQ(rec.Count("auth-req", Dir::ToUe), 2u);
  EXPECT_EQ(rec.Count("auth-failure", Dir::FromUe), 1u);
  ASSERT_TRUE(rec.FindCheck("auth.auts-mac"));
  EXPECT_EQ(r.sim->Step(), "done");
}

TEST(EdgesimRoad, FramingFaults) {
  // dup gives two identical frames; split and coalesce frames are read whole
  // by the UE; the modification and the release go out in one write.
  UeOptions uo;
  // Keeps the UE from asking for a release after the PDU accept, so that the release in this road
  // is the one the network starts.
  uo.release = false;
  auto r =
      RunToEnd("register-aka dup:reg-accept split:pdu-accept modify nw-release coalesce:modify-cmd,release-cmd", uo);
  const auto& rec = r.sim->Record();
  EXPECT_EQ(rec.Failed(), std::vector<Check>{}) << Dump(*r.sim);
  EXPECT_EQ(r.sim->Step(), "done");
  const auto acc = rec.Find("reg-accept", Dir::ToUe);
  ASSERT_EQ(acc.size(), 2u);
  // Equal bytes mean the same sequence number and MAC: the frame was repeated, not protected anew
  // under the next COUNT.
  EXPECT_EQ(acc[0].wire, acc[1].wire);
  EXPECT_EQ(acc[0].note, "dup");
  EXPECT_EQ(rec.Find("pdu-accept", Dir::ToUe).at(0).note, "split in two writes");
  EXPECT_EQ(rec.Find("modify-cmd", Dir::ToUe).at(0).note, "coalesced with release-cmd");
  EXPECT_EQ(rec.Count("modify-complete", Dir::FromUe), 1u);
  EXPECT_EQ(rec.Count("release-complete", Dir::FromUe), 1u);

  // A zero length closes the connection.
  UeOptions zero;
  // The UE writes two zero bytes right after connecting, which the simulator reads as a frame
  // length of 0.
  zero.zeroFrame = true;
  auto z = RunToEnd("register-aka", zero);
  auto bad = z.sim->Record().FindCheck("tcp.frame-length");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
}

// nas-silent: a connect to the NAS endpoint is never answered (its SYN is
// sent again and it stays pending); without it the handshake completes.
TEST(EdgesimRoad, SilentNasEndpointNeverAnswersTheHandshake) {
  struct Case {
    const char* scenario;
    uint8_t state;  // the client socket's TCP state once the SYN was sent again or the handshake done
  } cases[] = {{"register-aka nas-silent", TCP_SYN_SENT}, {"register-aka", TCP_ESTABLISHED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto sc = ParseScenario(c.scenario);
    ASSERT_TRUE(sc);
    Settings st;
    st.standInPort = 0;
    st.innerPort = 0;
    st.nasListenAddress = "127.0.0.1";
    st.nasListenPort = 0;
    st.pki = SuitePki();
    // No UE and no Start here: opening the simulator is enough, since this test looks only at the
    // TCP handshake with its listener.
    Simulator sim(*sc, st);
    ASSERT_TRUE(sim.Open());
    // Non-blocking, because a blocking connect would hang on the silent endpoint. The usual result
    // is therefore -1 with EINPROGRESS, accepted below along with an immediate success.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(sim.NasPort());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS);
    tcp_info info{};
    // Refreshes info at each poll. The last reading stays in it and is compared after the wait.
    auto read = [&] {
      socklen_t len = sizeof info;
      return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
    };
    // Either the SYN went out again unanswered, or the connection stands.
    EXPECT_TRUE(
        base::Eventually([&] { return read() && (info.tcpi_state == TCP_ESTABLISHED || info.tcpi_retransmits > 0); },
                         std::chrono::seconds(20)));
    // In the silent case the wait ended through a retransmission, so the state must still be
    // SYN_SENT; in the other it ended through the finished handshake.
    EXPECT_EQ(info.tcpi_state, c.state);
    ::close(fd);
  }
}

// Each fault shows in the transcript.
TEST(EdgesimRoad, FaultsShowInTheTranscript) {
  // An empty note means the fault leaves no remark on the entry. The plain and malformed cases are
  // therefore looked at more closely after the note.
  struct Case {
    const char* scenario;
    const char* type;
    const char* note;  // of the first entry of `type`
  } cases[] = {
      {"register-aka drop:reg-accept", "reg-accept", "dropped"},
      {"register-aka plain:reg-accept", "reg-accept", ""},
      {"register-aka malformed:pdu-accept", "pdu-accept", ""},
      {"register-aka tcp-reset:after=reg-accept", "tcp-reset", "connection reset after reg-accept"},
      {"register-aka silent:after=smc-complete", "silent", "the network goes silent after smc-complete"},
      {"register-aka modify nw-release reorder:modify-cmd,release-cmd", "modify-cmd", "held until release-cmd"},
      {"register-aka malformed-link:tlv-count", "malformed-link", "tlv-count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    UeOptions uo;
    // As in the framing test, the UE must not start a release of its own where the network does.
    uo.release = std::string(c.scenario).find("nw-release") == std::string::npos;
    auto r = RunToEnd(c.scenario, uo);
    const auto found = r.sim->Record().Find(c.type);
    ASSERT_FALSE(found.empty()) << Dump(*r.sim);
    EXPECT_EQ(found[0].note, c.note) << Dump(*r.sim);
    if (std::string(c.scenario).find("plain:") != std::string::npos) {
      EXPECT_EQ(found[0].protection, "plain");
    }
    if (std::string(c.scenario).find("malformed:") != std::string::npos) {
      // Bounds the malformed PDU accept by the length of the same run's Registration Accept plus
      // 20 bytes.
      EXPECT_LT(found[0].plain.size(), r.sim->Record().Find("reg-accept").at(0).plain.size() + 20);
    }
  }
  // A malformed link datagram is dropped by the UE and the road goes on.
  auto m = RunToEnd("register-aka malformed-link:short malformed-link:tlv-length");
  EXPECT_EQ(m.sim->Step(), "done") << Dump(*m.sim);
  EXPECT_EQ(m.sim->Record().Count("malformed-link"), 2u);
}

TEST(EdgesimRoad, BadMacIsDroppedByTheUe) {
  // The UE can't verify the accept, drops it without an answer and waits on. The simulator's 3 s
  // wait then runs out, which leaves the failed check read below.
  auto r = RunToEnd("register-aka bad-mac:reg-accept");
  EXPECT_EQ(r.sim->Record().Count("reg-complete", Dir::FromUe), 0u);
  auto miss = r.sim->Record().FindCheck("reg-complete.received");
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->ok);
}

// Hooks hold the road: the PDU accept goes out only once the test saw the
// child SA's user-plane address at the UE; a delay runs on the injected clock.
TEST(EdgesimRoad, HooksAndManualClock) {
  auto clock = std::make_shared<base::ManualClock>();
  Settings st;
  st.clock = clock;
  std::atomic<bool> sawUp{false};
  // The hook has to be in Settings before the UE exists, so it reaches the UE through this
  // pointer, which is set between StartRun and Start.
  TestUe* ue = nullptr;
  std::vector<std::string> order;
  std::mutex mu;
  st.beforeSend = [&](const StepInfo& i) {
    {
      // The lock covers the push alone. Held across the wait below, it would block the other hook
      // for up to 5 s.
      std::lock_guard l(mu);
      order.push_back("send " + i.type);
    }
    // Other messages go out at once. A PDU accept is held here until the UE shows its user-plane
    // address; after 5 s without one sawUp stays false and the message goes out anyway.
    if (i.type != "pdu-accept") return;
    sawUp = base::Eventually([&] { return ue && !ue->Result().upAddress.empty(); }, std::chrono::seconds(5),
                             std::chrono::milliseconds(20));
  };
  st.afterReceive = [&](const StepInfo& i) {
    std::lock_guard l(mu);
    order.push_back("recv " + i.type);
  };
  // This goes through StartRun and not RunToEnd, because the clock has to be advanced while the
  // road is running.
  auto sc = ParseScenario("register-aka delay:reg-accept:5000");
  auto r = StartRun(*sc, {}, st);
  ue = r.ue.get();
  ASSERT_TRUE(r.sim->Start(9));
  // The road sleeps 5 s of the manual clock before the accept.
  ASSERT_TRUE(clock->WaitForPending(1, std::chrono::milliseconds(10000)));
  // The road is now asleep on a clock that only this test moves, so the accept can't have been
  // sent yet.
  EXPECT_EQ(r.sim->Record().Count("reg-accept", Dir::ToUe), 0u);
  clock->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(r.sim->Wait(std::chrono::seconds(30)));
  r.ue->Join();
  EXPECT_TRUE(sawUp.load());
  EXPECT_EQ(r.sim->Record().Failed(), std::vector<Check>{}) << Dump(*r.sim);
  EXPECT_EQ(r.sim->Record().Find("reg-accept", Dir::ToUe).at(0).note, "delayed 5000 ms");
  std::lock_guard l(mu);
  // Gives the index of the first occurrence. A text that never occurred gives order.size(), which
  // is larger than any real index.
  const auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  EXPECT_LT(at("recv reg-request"), at("send smc"));
  EXPECT_LT(at("recv key"), at("send completion"));
  EXPECT_LT(at("send child-created"), at("send pdu-accept"));
  EXPECT_LT(at("recv pdu-request"), at("send pdu-accept"));
}

// A real charon in the ue namespace loads "taledge" and initiates toward the
// edge address: the trigger reports its IKE_SA_INIT, and the simulator sends
// one 5G-Start whose context id is the daemon's initiator SPI.
TEST(EdgesimWorld, CharonStartsOneRegistration) {
  EDGEWORLD_REQUIRE_CHARON();
  using namespace std::chrono_literals;
  auto w = edgeworld::World::Create({});
  ASSERT_TRUE(w) << w.error().Text();
  auto& world = **w;
  // The road ends at the Registration Request, as charon supplies only the IKE side here; the test
  // UE answers the 5G-Start.
  auto sc = ParseScenario("register-aka until=reg-request");
  UeOptions uo;
  Settings st;
  st.edgeNamespace = world.EdgeNs();
  auto r = StartRun(*sc, uo, st);
  // The trigger has to listen before charon initiates, or the first IKE_SA_INIT would be missed.
  // Its callback uses r.sim, so r must outlive it.
  auto trig = edgeworld::Trigger::Start({world.EdgeNs(), world.EdgeAddress()},
                                        [&](const std::string& spi) { r.sim->OnIkeSaInit(spi); });
  ASSERT_TRUE(trig) << trig.error().Text();
  auto peer = edgeworld::testing::StartCharon(world);
  ASSERT_TRUE(peer) << "charon did not start";
  auto vici = edgeworld::testing::SessionIn(world.UeNs(), peer->Uri());
  ASSERT_TRUE(vici);
  ASSERT_TRUE(vici->CommandRequest("load-conn", edgeworld::testing::TaledgeConn(world.EdgeAddress())));
  ASSERT_TRUE(vici->CommandRequest("initiate", edgeworld::testing::InitiateTaledge()));
  ASSERT_TRUE((*trig)->WaitSpis(1, 10s)) << peer->Log();
  const std::string spi = (*trig)->Spis().front();
  ASSERT_TRUE((*trig)->WaitPackets(spi, 2, 10s)) << peer->Log();  // a retransmission came too
  ASSERT_TRUE(r.sim->Wait(std::chrono::seconds(20)));
  // Asks charon for its own list of SAs, so the SPI is compared with the daemon's view and not
  // just with what the trigger saw.
  auto sas = vici->StreamedCommandRequest("list-sas", "list-sa", {});
  ASSERT_TRUE(sas) << sas.error().Text();
  const vici::Message* sa = edgeworld::testing::FindSa(*sas);
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->Text("initiator-spi"), spi);

  const auto& rec = r.sim->Record();
  // At least two packets with this SPI were seen, yet the simulator was told of it once.
  EXPECT_EQ(rec.Count("ike-sa-init"), 1u);
  const auto starts = rec.Find("5g-start", Dir::ToUe);
  ASSERT_EQ(starts.size(), 1u);
  auto m = link::Decode(starts[0].wire);
  ASSERT_TRUE(m);
  // The first TLV of a link message holds the context id. It is compared as text, in the same form
  // in which the trigger reports the SPI.
  EXPECT_EQ(std::string(m->tlvs[0].value.begin(), m->tlvs[0].value.end()), spi);
  EXPECT_EQ(rec.Failed(), std::vector<Check>{}) << Dump(*r.sim);
  EXPECT_EQ(rec.Count("reg-request", Dir::FromUe), 1u);
  // Retransmissions of a known SPI reach the simulator as well and start nothing.
  r.sim->OnIkeSaInit(spi);
  // The repeated call is recorded as a second sighting, while the number of 5G-Starts stays at
  // one.
  EXPECT_EQ(rec.Count("ike-sa-init"), 2u);
  EXPECT_EQ(rec.Count("5g-start", Dir::ToUe), 1u);
  // Ends the trigger while the simulator its callback refers to is still there.
  trig->reset();
}

}  // namespace
}  // namespace edgesim
