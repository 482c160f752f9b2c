// A connection made as a new user makes it: talue in service mode in the ue
// namespace, charon-svc under its supervisor, the edge simulator on the
// network side, the fake cloud, and a client that speaks as the UI does.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/process.h"
#include "tools/e2e/harness.h"
#include "tools/charon/charon_peer.h"
#include "tools/edgeworld/dns.h"
#include "tools/edgeworld/netns.h"
#include "tools/testpeers/require.h"
#include "tools/testpeers/testpki.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The "nameserver" lines of a resolver file.
std::vector<std::string> Nameservers(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string key, value;
    if (f >> key >> value && key == "nameserver") out.push_back(value);
  }
  return out;
}

bool Ping(const std::string& ns, const std::string& addr) {
  auto r = platform::Run("ip", {"netns", "exec", ns, "ping", "-n", "-c", "1", "-W", "2", addr},
                         {.timeout = std::chrono::seconds(20)});
  return r && r->exit_code == 0;
}

// A query for `name` to `server` port 53 from the ue namespace; the A
// records' addresses, or nothing.
std::vector<std::string> Lookup(const std::string& ns, const std::string& server, const std::string& name) {
  auto r = edgeworld::dns::Ask(ns, server, name);
  return r ? r->addresses : std::vector<std::string>{};
}

// The body of GET http://host/ from the ue namespace, "" when it failed.
std::string Fetch(const std::string& ns, const std::string& host) {
  std::string body;
  (void)edgeworld::RunIn(ns, [&] {
    httplib::Client cli(host, 80);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(2, 0);
    if (auto r = cli.Get("/"); r && r->status == 200) body = r->body;
  });
  return body;
}

// The first address `getent hosts` gives for `name` in the ue namespace:
// the system's resolver there (its /etc/netns resolver file); "" when none.
std::string SystemLookup(const std::string& ns, const std::string& name) {
  auto r = platform::Run("ip", {"netns", "exec", ns, "getent", "hosts", name}, {.timeout = std::chrono::seconds(10)});
  if (!r || r->exit_code != 0) return "";
  std::istringstream in(r->out);
  std::string addr;
  in >> addr;
  return addr;
}

// `ip route get` of an address in the ue namespace: the route the kernel
// takes toward it, with the source address.
std::string RouteGet(const Harness& h, const std::string& addr) { return h.Ip({"-4", "route", "get", addr}); }

// The lines of `dump` that hold `needle`.
std::string Lines(const std::string& dump, const std::string& needle) {
  std::string out;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out += line + "\n";
  return out;
}

TEST(EndToEnd, EapTlsConnectCarriesTrafficAndDisconnectRestoresTheMachine) {
  REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
  auto made = Harness::Start({.scenario = "register-eaptls"});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  const auto& sc = h.Sim().GetScenario();
  const std::string dns = sc.dns.front();
  const std::string ns = h.UeNs();

  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
  const std::string routesBefore = h.RouteDump();
  const std::string addrBefore = h.AddrDump();
  const std::string resolvBefore = ReadFile(h.ResolvConf());
  // Nothing of the data network is reachable before the connect; a host
  // outside it (the probe host) is reached through the physical uplink.
  EXPECT_FALSE(Ping(ns, dns));
  const std::string outside = h.World().ProbeAddress();
  EXPECT_NE(RouteGet(h, outside).find("dev up0"), std::string::npos) << RouteGet(h, outside);

  // Connect: the event carries the PDU address.
  std::size_t mark = h.Ui().Mark();
  auto answer = h.Ui().Send("Connect");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ((*answer)["status"], "OK");
  auto connected = h.Ui().WaitEvent("SessionConnected", 200, mark, 120s);
  ASSERT_TRUE(connected) << h.Diagnostics();
  EXPECT_EQ((*connected)["Data"]["SMFUEIPAddr"], sc.pduAddress);
  EXPECT_FALSE(h.Ui().Seen("SessionConnectFailed", mark)) << h.Ui().EventText(mark);

  // The data adapter holds the PDU address; the default route (its two
  // halves) and the DNS host route go through it; the edge is pinned through the physical
  // gateway.
  const std::string world = h.World().Gateway(0);
  EXPECT_NE(h.AddrDump().find("talvo2 inet " + sc.pduAddress + "/"), std::string::npos) << h.AddrDump();
  const std::string routes = h.RouteDump();
  EXPECT_NE(Lines(routes, "0.0.0.0/1 ").find("dev talvo2"), std::string::npos) << routes;
  EXPECT_NE(Lines(routes, "128.0.0.0/1 ").find("dev talvo2"), std::string::npos) << routes;
  EXPECT_NE(Lines(routes, dns + " ").find("dev talvo2"), std::string::npos) << routes;
  EXPECT_NE(Lines(routes, std::string(kEdgeAddress) + " ").find("via " + world + " dev up0"), std::string::npos)
      << routes;
  // The system's resolver file (talue was given no other) holds the
  // session's DNS servers, first, and the original lines after them.
  auto servers = Nameservers(ReadFile(h.ResolvConf()));
  ASSERT_FALSE(servers.empty()) << ReadFile(h.ResolvConf());
  EXPECT_EQ(servers.front(), dns);
  EXPECT_NE(ReadFile(h.ResolvConf()).find(resolvBefore), std::string::npos) << ReadFile(h.ResolvConf());

  // GetStatus as the home screen polls it.
  auto status = h.Status();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ((*status)["State"], "SessionConnected");
  EXPECT_EQ((*status)["SmfIp"], sc.pduAddress);
  EXPECT_EQ((*status)["selected_server_addr"], kServerName);
  EXPECT_EQ((*status)["selected_server_name"], kServerTitle);
  EXPECT_EQ((*status)["connected_server_name"], kServerTitle);
  // The record on disk, as the service writes it on the event. ("connected"
  // alone can be there from the service's start, which sets it for a user
  // who did not disconnect.)
  EXPECT_TRUE(Eventually([&] {
    auto c = h.ReadConf();
    return c && (*c)["connected"] == true && (*c)["last_connected_server"] == kServerName;
  })) << ReadFile(h.ConfFile());

  // User traffic through the tunnel: ping of the DNS server, a lookup
  // through the session's resolver, an HTTP fetch from the edge's service.
  // The user plane takes the data adapter once it holds the PDU address;
  // on a loaded machine that can come a moment after the event.
  EXPECT_TRUE(Eventually([&] { return h.Edge().UserPlane()->Attached(); })) << h.Sim().Record().Summary();
  EXPECT_TRUE(Eventually([&] { return Ping(ns, dns); }));
  const std::vector<std::string> want = {sc.names.at("edge.corvanta.test")};
  EXPECT_TRUE(Eventually([&] { return Lookup(ns, servers.front(), "edge.corvanta.test") == want; }));
  // A name through the system's resolver, as any program asks: the
  // session's server answers, through the tunnel.
  const uint64_t asked = h.Edge().UserPlane()->DnsQueries();
  EXPECT_TRUE(Eventually([&] { return SystemLookup(ns, "edge.corvanta.test") == want.front(); }));
  EXPECT_GT(h.Edge().UserPlane()->DnsQueries(), asked);
  const std::string body = h.Edge().UserPlane()->Options().http_body;
  EXPECT_TRUE(Eventually([&] { return Fetch(ns, dns) == body; }));
  // Full tunnel: the data adapter's default route wins over the physical
  // one, so general traffic, to a host outside the data network, leaves
  // through the tunnel from the PDU address, and the user plane carries it.
  const std::string viaTunnel = RouteGet(h, outside);
  EXPECT_NE(viaTunnel.find("dev talvo2"), std::string::npos) << viaTunnel << h.RouteDump();
  EXPECT_NE(viaTunnel.find("src " + sc.pduAddress), std::string::npos) << viaTunnel;
  const uint64_t carried = h.Edge().UserPlane()->Uplink();
  EXPECT_TRUE(Eventually([&] { return Ping(ns, outside); }));
  EXPECT_GT(h.Edge().UserPlane()->Uplink(), carried);

  // The speed test as the window asks for its report: the service measures
  // against the speed-test server in the data network, through the tunnel,
  // and posts real figures.
  const uint64_t upBefore = h.Edge().UserPlane()->Uplink();
  ASSERT_TRUE(h.Ui().Send("SpeedtestReport"));
  ASSERT_TRUE(h.Cloud().WaitForRequests("/streport", 1, 120s)) << h.Diagnostics();
  auto report = base::ParseJson(h.Cloud().Requests("/streport").front().body);
  ASSERT_TRUE(report && report->is_object());
  auto number = [&](const char* k) {
    const auto& v = (*report)[k];
    return v.is_number() ? v.get<double>() : v.is_string() ? std::stod(v.get<std::string>()) : -1.0;
  };
  EXPECT_GT(number("DownloadSpeed"), 0) << report->dump();
  EXPECT_GT(number("UploadSpeed"), 0) << report->dump();
  EXPECT_GT(h.Speed().DownloadBytes(), 0u);
  EXPECT_GT(h.Speed().PayloadBytes(), 0u);
  EXPECT_GT(h.Edge().UserPlane()->Uplink(), upBefore);

  // Disconnect: the machine is as it was before the connect.
  mark = h.Ui().Mark();
  answer = h.Ui().Send("Disconnect");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ((*answer)["status"], "OK");
  ASSERT_TRUE(h.Ui().WaitEvent("SessionDisconnected", 200, mark, 120s)) << h.Diagnostics();
  EXPECT_TRUE(Eventually([&] { return h.RouteDump() == routesBefore; })) << "before:\n"
                                                                         << routesBefore << "after:\n"
                                                                         << h.RouteDump();
  EXPECT_TRUE(Eventually([&] { return h.AddrDump() == addrBefore; })) << "before:\n"
                                                                      << addrBefore << "after:\n"
                                                                      << h.AddrDump();
  EXPECT_TRUE(Eventually([&] {
    auto c = h.ReadConf();
    return c && (*c)["connected"] == false;
  })) << ReadFile(h.ConfFile());
  EXPECT_EQ(ReadFile(h.ResolvConf()), resolvBefore);  // byte for byte
  EXPECT_EQ(SystemLookup(ns, "edge.corvanta.test"), "");
  EXPECT_FALSE(Ping(ns, dns));
  EXPECT_TRUE(Lookup(ns, dns, "edge.corvanta.test").empty());
  EXPECT_EQ(Fetch(ns, dns), "");
  EXPECT_NE(RouteGet(h, outside).find("dev up0"), std::string::npos) << RouteGet(h, outside);

  // The network side saw a whole registration and session, the key check
  // included, and nothing failed there.
  EXPECT_TRUE(h.Sim().Record().Failed().empty()) << h.Sim().Record().Summary();

  // tshark reads the conversation from the simulator's pcap of the plain
  // messages: registration, authentication, security mode, registration
  // accept and complete, then the PDU session's establishment, in order,
  // and nothing malformed.
  if (testpeers::PeerMissing(platform::HaveProgram("tshark"), "tshark")) return;
  auto t = platform::Run("tshark", {"-r", h.PlainPcap(), "-T", "fields", "-e", "nas_5gs.mm.message_type", "-e",
                                    "nas_5gs.sm.message_type", "-e", "_ws.malformed"});
  ASSERT_TRUE(t && t->exit_code == 0) << (t ? t->err : t.error().Text());
  std::vector<std::string> seen;
  std::istringstream lines(t->out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream cols(line);
    for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
    f.resize(3);
    EXPECT_TRUE(f[2].empty()) << "malformed: " << line;
    seen.push_back(f[1].empty() ? f[0] : f[0] + "/" + f[1]);
  }
  const std::vector<std::string> road = {"0x41", "0x56", "0x57",      "0x5d",     "0x5e",
                                         "0x42", "0x43", "0x67/0xc1", "0x68/0xc2"};
  std::size_t at = 0;
  for (const auto& m : seen)
    if (at < road.size() && m == road[at]) ++at;
  EXPECT_EQ(at, road.size()) << "messages: " << ::testing::PrintToString(seen);
}

// A full tunnel takes all general traffic whatever priority the machine's
// default route was made with (dhclient 0, NetworkManager's wired 100,
// systemd-networkd 1024), while the user's LAN route stays on the uplink;
// the disconnect leaves `ip route` and `ip rule` exactly as they were.
TEST(EndToEnd, FullTunnelTakesGeneralTrafficWhateverTheUplinkPriority) {
  REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
  for (uint32_t prio : {0u, 100u, 1024u}) {
    SCOPED_TRACE(prio);
    auto made = Harness::Start({.scenario = "register-eaptls", .uplinkPriority = prio});
    ASSERT_TRUE(made) << made.error().Text();
    Harness& h = **made;
    const std::string ns = h.UeNs();
    const std::string probe = h.World().ProbeAddress();
    (void)h.Ip({"route", "add", "10.231.7.0/24", "via", h.World().Gateway(0), "dev", "up0"});  // the user's LAN
    ASSERT_NE(h.Ip({"-4", "route", "show"}).find("10.231.7.0/24 via"), std::string::npos) << h.RouteDump();
    EXPECT_NE(h.Ip({"-4", "route", "show"}).find(fmt::format("default via {} dev up0", h.World().Gateway(0))),
              std::string::npos);
    ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
    ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
    const std::string routesBefore = h.RouteDump();
    const std::string rulesBefore = h.Ip({"rule", "show"});
    const std::size_t mark = h.Ui().Mark();
    ASSERT_TRUE(h.Ui().Send("Connect"));
    ASSERT_TRUE(h.Ui().WaitEvent("SessionConnected", 200, mark, 120s)) << h.Diagnostics();
    EXPECT_TRUE(Eventually([&] { return h.Edge().UserPlane()->Attached(); }));
    EXPECT_NE(RouteGet(h, probe).find("dev talvo2"), std::string::npos) << RouteGet(h, probe) << h.RouteDump();
    EXPECT_NE(RouteGet(h, "10.231.7.9").find("dev up0"), std::string::npos) << RouteGet(h, "10.231.7.9");
    const uint64_t carried = h.Edge().UserPlane()->Uplink();
    EXPECT_TRUE(Eventually([&] { return Ping(ns, probe); }));
    EXPECT_GT(h.Edge().UserPlane()->Uplink(), carried);

    const std::size_t off = h.Ui().Mark();
    ASSERT_TRUE(h.Ui().Send("Disconnect"));
    ASSERT_TRUE(h.Ui().WaitEvent("SessionDisconnected", 200, off, 120s)) << h.Diagnostics();
    EXPECT_TRUE(Eventually([&] { return h.RouteDump() == routesBefore; })) << "before:\n"
                                                                           << routesBefore << "after:\n"
                                                                           << h.RouteDump();
    EXPECT_EQ(h.Ip({"rule", "show"}), rulesBefore);
    EXPECT_NE(RouteGet(h, probe).find("dev up0"), std::string::npos) << RouteGet(h, probe);
  }
}

// The service killed while connected (kill -9: no teardown runs): the
// manager starts it again, and that start puts the system's resolver file
// back byte for byte and removes the tunnel's routes before it connects
// again (as the service does after a crash).
TEST(EndToEnd, AServiceKilledWhileConnectedIsCleanedUpAfterByItsNextStart) {
  REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
  auto made = Harness::Start({.scenario = "register-eaptls"});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  const auto& sc = h.Sim().GetScenario();
  const std::string resolvBefore = ReadFile(h.ResolvConf());
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();
  // The main table (the data adapter's address, which the next connect
  // replaces, stays in the local table).
  const std::string routesBefore = h.Ip({"-4", "route", "show", "table", "main"});
  const std::string rulesBefore = h.Ip({"rule", "show"});
  auto connected = h.ConnectAsUser();
  ASSERT_TRUE(connected) << h.Diagnostics();
  ASSERT_EQ(Nameservers(ReadFile(h.ResolvConf())).front(), sc.dns.front()) << ReadFile(h.ResolvConf());
  ASSERT_NE(RouteGet(h, h.World().ProbeAddress()).find("dev talvo2"), std::string::npos) << h.RouteDump();

  const int killed = h.ServicePid();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return h.ServicePid() > 0 && h.ServicePid() != killed; }, 60s)) << h.Diagnostics();
  // The restarted service connects again after a crash, as it should; the
  // resolver file and the routes are seen as before between its clean-up at
  // the start and that connect.
  auto mainTable = [&] { return h.Ip({"-4", "route", "show", "table", "main"}); };
  EXPECT_TRUE(Eventually([&] { return ReadFile(h.ResolvConf()) == resolvBefore && mainTable() == routesBefore; }, 60s))
      << "before:\n"
      << resolvBefore << routesBefore << "now:\n"
      << ReadFile(h.ResolvConf()) << mainTable() << h.Diagnostics();
  EXPECT_NE(h.Log().find("DNS: putting back /etc/resolv.conf as a former run found it"), std::string::npos);
  // charon-svc's own rule (table 220) comes back once the restarted service
  // has started it again.
  EXPECT_TRUE(Eventually([&] { return h.Ip({"rule", "show"}) == rulesBefore; }, 60s))
      << "before:\n"
      << rulesBefore << "now:\n"
      << h.Ip({"rule", "show"});
}

// A user who enrols a certificate of their own: no shared certificate is
// laid out; GetUserCertificate has the subscriber API sign the service's
// request, and the connect authenticates with that certificate.
TEST(EndToEnd, EapTlsWithAnEnrolledUserCertificateConnects) {
  REQUIRE_PEER(charon::Available(), "charon-systemd/swanctl");
  auto made = Harness::Start({.scenario = "register-eaptls", .sharedCert = false});
  ASSERT_TRUE(made) << made.error().Text();
  Harness& h = **made;
  const auto& sc = h.Sim().GetScenario();
  ASSERT_TRUE(h.InitAndConfig()) << h.Diagnostics();
  ASSERT_TRUE(h.WaitServicesReady()) << h.Diagnostics();

  std::size_t mark = h.Ui().Mark();
  ASSERT_TRUE(h.Ui().Send("EnableUserCerts", {{"enable", true}}));
  ASSERT_TRUE(h.Ui().Send("GetUserCertificate", {{"supi", kUserName}, {"transId", "enrol-1"}}));
  ASSERT_TRUE(h.Ui().WaitEvent("GetUserCertificateSuccess", 200, mark, 60s))
      << h.Ui().EventText(mark) << h.Diagnostics();
  // The certificate on disk is the operator CA's, for the user.
  const fs::path certs = h.DataDir() + "/certs";
  std::vector<fs::path> pems;
  for (const auto& e : fs::recursive_directory_iterator(certs))
    if (e.path().filename() == "client.pem") pems.push_back(e.path());
  ASSERT_EQ(pems.size(), 1u) << "one enrolled certificate, none shared";
  EXPECT_NE(pems.front().parent_path(), certs);
  const std::string caFile = h.Root() + "/operator-ca.pem";
  testpki::WritePem(caFile, h.SimPki().ca.certPem());
  auto verify = platform::Run("openssl", {"verify", "-CAfile", caFile, pems.front().string()}, {.merge_stderr = true});
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->exit_code, 0) << verify->out;
  auto subject = platform::Run("openssl", {"x509", "-noout", "-subject", "-in", pems.front().string()});
  ASSERT_TRUE(subject);
  EXPECT_NE(subject->out.find(std::string("CN = ") + kUserName), std::string::npos) << subject->out;

  mark = h.Ui().Mark();
  ASSERT_TRUE(h.Ui().Send("Connect"));
  auto connected = h.Ui().WaitEvent("SessionConnected", 200, mark, 120s);
  ASSERT_TRUE(connected) << h.Ui().EventText(mark) << h.Diagnostics();
  EXPECT_EQ((*connected)["Data"]["SMFUEIPAddr"], sc.pduAddress);
  EXPECT_TRUE(h.Sim().Record().Failed().empty()) << h.Sim().Record().Summary();

  mark = h.Ui().Mark();
  ASSERT_TRUE(h.Ui().Send("Disconnect"));
  ASSERT_TRUE(h.Ui().WaitEvent("SessionDisconnected", 200, mark, 120s)) << h.Diagnostics();
}

}  // namespace
}  // namespace e2e
