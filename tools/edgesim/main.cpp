// edgesim: the network side of a registration, for trying the client by
// hand. See --help.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/edgesim/edge.h"
#include "tools/edgesim/simulator.h"

namespace {

// Set by the signal handler and polled by the loop in main. The handler does nothing else, since
// little more is allowed inside a signal handler.
std::atomic<bool> g_interrupted{false};
void onSignal(int) { g_interrupted = true; }

constexpr const char* kHelp = R"(usage: edgesim [options]

The network side of a registration: the IKE daemon's EAP-5G plug-in on the
local link, the N3IWF, AMF and SMF behind it, NAS over TCP at the NAS address.

  --help                     this text
  --list-scenarios           the presets, options and faults a scenario may name
  --scenario TEXT            a preset and options, e.g. "register-aka until=smc drop:reg-accept"
                             (default: register-eaptls)
  --trigger ike|now          start on the first IKE_SA_INIT at the edge address (needs the
                             test world), or at once (default: now)
  --spi HEX                  the IKE initiator SPI that names the registration with --trigger now
  --context-id TEXT          the context id to use instead of the SPI's 16 hexadecimal characters
  --pki DIR                  write the operator CA, server and user certificates and keys there
  --pcap FILE                NAS PDUs as on the wire; the plain messages go to FILE with
                             ".plain" before its extension
  --make-world               make the test world's namespaces, print their names and settings,
                             run the network there (NAS listener in the edge namespace, the
                             plug-in on the ue side's loopback) and remove them on Ctrl-C
  --edge-address ADDR        the world's edge address (default 10.231.100.1)
  --vici-upstream URI        with --make-world: the IKE daemon's VICI endpoint in the ue namespace;
                             a VICI pass-through in front of it shows "taledge" ESTABLISHED after
                             the EAP completion
  --vici-listen URI          the pass-through's endpoint (default tcp://127.0.0.1:0, ue namespace)
  --user NAME --realm NAME   the subscriber (SUPI nai-NAME@REALM)
  --k HEX --opc HEX --sqn HEX --amf HEX
                             5G-AKA credentials (default: TS 35.208 test set 1)
  --nea N --nia N            the algorithms of the Security Mode Command (default 2 and 2)
  --stand-in-port N          the plug-in's socket on 127.0.0.1 (default 6000)
  --eap-port N --vici-port N the service's endpoints (default 6001 and 6011)
  --inner-port N             where the inner-address datagram arrives (default 6030)
  --nas-listen ADDR:PORT     where the NAS listener binds (default: the scenario's NAS endpoint)
  --timeout SECONDS          longest wait for the client's next message (default 20)

Prints every check on exit; the exit status is 1 when one failed.
)";

// Prints the reason and returns 2, which main passes on as its exit status. That keeps a bad
// command line apart from status 1, a run with a failed check.
int usage(const std::string& why) {
  std::fprintf(stderr, "edgesim: %s\n(see edgesim --help)\n", why.c_str());
  return 2;
}

// Puts ".plain" before the extension: "/tmp/run.pcap" gives "/tmp/run.plain.pcap". A dot before
// the last slash belongs to a directory, so "/tmp/a.b/run" gives "/tmp/a.b/run.plain".
std::string plainPath(const std::string& wire) {
  const auto dot = wire.rfind('.');
  const auto slash = wire.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return wire + ".plain";
  return wire.substr(0, dot) + ".plain" + wire.substr(dot);
}

}  // namespace

// Reads all flags first, then builds the scenario, the PKI and the simulator in that order, since
// each needs the one before. Then it starts the run or leaves that to the edge, waits, and turns
// the recorded checks into the exit status: 0 when none failed, 1 when one did, 2 when the run
// could not be set up.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string scenarioText;
  // Option words made from flags. They are kept until the scenario text has been parsed, so that a
  // flag wins over the text wherever it stands on the command line.
  std::vector<std::string> extra;
  std::string trigger = "now", pkiDir, pcap, contextId;
  uint64_t spi = 0x0102030405060708ull;
  bool makeWorld = false;
  edgesim::Settings st;
  edgesim::EdgeOptions edgeOpts;
  edgeOpts.linkInUeNamespace = true;
  std::string nea = "2", nia = "2";
  // Flags that are only another spelling of a scenario option. Their values are checked by
  // ApplyOption, not here.
  const std::map<std::string, std::string> toOption = {{"--user", "user"}, {"--realm", "realm"}, {"--k", "k"},
                                                       {"--opc", "opc"},   {"--sqn", "sqn"},     {"--amf", "amf"}};
  // Accepts a whole decimal number up to 65535 and leaves `out` alone otherwise: "6000" passes,
  // "6000x", "70000" and "" fail. 0 passes as well; the tests use it for the plug-in socket and
  // the NAS listener.
  auto port = [](const std::string& v, uint16_t& out) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n > 65535) return false;
    out = static_cast<uint16_t>(n);
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves `i` past it, so the loop does not read a value as an
    // option. Null means the option was the last word.
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "--list-scenarios") {
      for (const auto& p : edgesim::Presets()) std::printf("%-34s %s\n", p.name.c_str(), p.what.c_str());
      std::printf("\noptions and faults (words after the preset):\n");
      for (const auto& p : edgesim::OptionForms()) std::printf("  %-44s %s\n", p.name.c_str(), p.what.c_str());
      return 0;
    }
    // Options without a value must be handled above the call of value(), which would otherwise
    // swallow the word after them.
    if (a == "--make-world") {
      makeWorld = true;
      continue;
    }
    const std::string* v = value();
    if (!v) return usage(a + " wants a value");
    if (a == "--scenario") {
      scenarioText = *v;
    } else if (a == "--trigger") {
      trigger = *v;
      if (trigger != "ike" && trigger != "now") return usage("--trigger is ike or now");
    } else if (a == "--spi") {
      char* end = nullptr;
      spi = std::strtoull(v->c_str(), &end, 16);
      // An empty text also leaves `end` at the terminator, so it needs a test of its own.
      if (v->empty() || *end != '\0') return usage("--spi wants hexadecimal");
    } else if (a == "--context-id") {
      contextId = *v;
    } else if (a == "--pki") {
      pkiDir = *v;
    } else if (a == "--pcap") {
      pcap = *v;
    } else if (toOption.count(a)) {
      // "--user bob" becomes the word "user:bob".
      extra.push_back(toOption.at(a) + ":" + *v);
    } else if (a == "--nea") {
      nea = *v;
    } else if (a == "--nia") {
      nia = *v;
    } else if (a == "--stand-in-port") {
      if (!port(*v, st.standInPort)) return usage("bad port " + *v);
    } else if (a == "--eap-port") {
      if (!port(*v, st.eapPort)) return usage("bad port " + *v);
    } else if (a == "--vici-port") {
      if (!port(*v, st.viciPort)) return usage("bad port " + *v);
    } else if (a == "--inner-port") {
      if (!port(*v, st.innerPort)) return usage("bad port " + *v);
    } else if (a == "--nas-listen") {
      // The last colon splits address and port. The port goes into `p` first, so the settings
      // change only when the whole value is good.
      const auto c = v->rfind(':');
      uint16_t p = 0;
      if (c == std::string::npos || !port(v->substr(c + 1), p)) return usage("--nas-listen wants ADDR:PORT");
      st.nasListenAddress = v->substr(0, c);
      st.nasListenPort = p;
    } else if (a == "--edge-address") {
      edgeOpts.world.edge_address = *v;
    } else if (a == "--vici-upstream") {
      edgeOpts.charonUri = *v;
    } else if (a == "--vici-listen") {
      edgeOpts.viciListen = *v;
    } else if (a == "--timeout") {
      st.answerTimeout = std::chrono::milliseconds(std::strtoul(v->c_str(), nullptr, 10) * 1000);
    } else {
      return usage("unknown option " + a);
    }
  }
  // Checked after the loop because --make-world may come after --trigger.
  if (trigger == "ike" && !makeWorld) return usage("--trigger ike needs --make-world (the edge address lives there)");

  // With no --scenario the text is empty, which ParseScenario reads as the default preset.
  auto sc = edgesim::ParseScenario(scenarioText);
  if (!sc) return usage(sc.error().Text());
  // Added only when a flag differs from the default, so that an smc: word in the scenario text
  // survives when neither is given. "--nea 1" alone becomes "smc:1/2" and replaces such a word.
  if (nea != "2" || nia != "2") extra.push_back("smc:" + nea + "/" + nia);
  for (const auto& w : extra)
    if (auto r = edgesim::ApplyOption(*sc, w); !r) return usage(r.error().Text());

  st.contextId = contextId;
  if (!pcap.empty()) {
    st.wirePcap = pcap;
    st.plainPcap = plainPath(pcap);
  }
  // Made after the options are applied: the user's certificate carries the SUPI, which --user and
  // --realm change.
  auto pki = std::make_shared<const edgesim::Pki>(edgesim::MakePki(sc->subscriber.Supi()));
  if (!pkiDir.empty()) {
    if (auto r = edgesim::WritePki(*pki, pkiDir); !r) return usage(r.error().Text());
    std::printf("PKI written to %s (ca.pem, server.pem, server.key, user.pem, user.key)\n", pkiDir.c_str());
  }
  st.pki = pki;

  // Installed before the world is made. A Ctrl-C during setup then only sets the flag, and the
  // program still gets to the cleanup at its end instead of dying with namespaces left over.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::unique_ptr<edgesim::Edge> edge;
  std::unique_ptr<edgesim::Simulator> alone;
  // Points into whichever of `edge` and `alone` owns the simulator, so it must not be used once
  // that owner is gone.
  edgesim::Simulator* sim = nullptr;
  if (makeWorld) {
    edgeOpts.trigger = trigger == "ike";
    auto e = edgesim::Edge::Make(*sc, st, edgeOpts);
    if (!e) {
      std::fprintf(stderr, "edgesim: cannot make the world: %s\n", e.error().Text().c_str());
      return 2;
    }
    edge = std::move(*e);
    sim = &edge->Sim();
    auto& w = edge->World();
    std::printf("world: ue namespace %s, edge namespace %s\n", w.UeNs().c_str(), w.EdgeNs().c_str());
    std::printf("  edge address %s (IKE), NAS %s:%u, user plane %s, probe host %s\n", w.EdgeAddress().c_str(),
                sc->nasAddress.c_str(), sc->nasPort, sc->upAddress.c_str(), w.ProbeAddress().c_str());
    std::printf("  PDU address %s, DNS %s\n", sc->pduAddress.c_str(), sc->dns.empty() ? "-" : sc->dns[0].c_str());
    if (edge->Vici()) std::printf("  VICI pass-through %s (in the ue namespace)\n", edge->Vici()->Uri().c_str());
    std::printf("  run the client with: ip netns exec %s <program>  (edge server address %s)\n", w.UeNs().c_str(),
                w.EdgeAddress().c_str());
  } else {
    // Without a world the simulator runs in the caller's own network namespace, and main has to
    // open its sockets itself.
    alone = std::make_unique<edgesim::Simulator>(*sc, st);
    if (auto r = alone->Open(); !r) {
      std::fprintf(stderr, "edgesim: %s\n", r.error().Text().c_str());
      return 2;
    }
    sim = alone.get();
  }
  std::printf("edgesim: scenario %s, plug-in 127.0.0.1:%u -> service :%u/:%u, NAS listener port %u\n",
              sc->preset.c_str(), sim->StandInPort(), st.eapPort, st.viciPort, sim->NasPort());
  // With "ike" nothing is started here: the edge was told through edgeOpts.trigger to start on the
  // first packet. Otherwise the run begins now, under the SPI given or the default one.
  if (trigger == "ike") {
    std::printf("waiting for the first IKE_SA_INIT at %s\n", edge->World().EdgeAddress().c_str());
  } else {
    sim->Start(spi);
  }
  // A piped stdout is buffered in blocks, and a program reading it, as the program test does,
  // would wait in vain for the lines above.
  std::fflush(stdout);
  // Without a world the run ends with the road; with one it stays until
  // Ctrl-C, so that a person may connect again and look around.
  while (!g_interrupted.load()) {
    // Waits in slices of 200 ms, so that an interrupt is noticed soon even when the run has not
    // ended.
    if (!edge && sim->Wait(std::chrono::milliseconds(200))) break;
    if (edge) ::usleep(200000);
  }
  sim->Stop();
  std::fputs(sim->Record().Summary().c_str(), stdout);
  // Read before edge.reset(), because the record belongs to the simulator the edge owns.
  const bool ok = sim->Record().Failed().empty();
  // Takes the world down before the exit status is returned; the program test expects no namespace
  // to be left by then.
  edge.reset();
  return ok ? 0 : 1;
}
