// The end-to-end harness: a user's computer as the service meets it, made of
// real pieces in network namespaces of their own.
//
//   ue namespace                                   edge namespace
//   talue (service mode, under its restart         the edge address (IKE trigger),
//     manager) with charon-svc started by it        the NAS listener, the data
//   the edge simulator's plug-in stand-in on        network (DNS, HTTP) of the
//     127.0.0.1:6000, its VICI pass-through          user plane, the probe host
//     in front of charon-svc's VICI (the
//     default unix socket in the data folder)
//   the fake cloud on 127.0.0.1:443 under the
//     cloud's names (/etc/netns/<ue>/hosts),
//     with the subscriber API (sign-in)
//   the virtual adapters talvo1 / talvo2
//   the UI client: commands to 127.0.0.1:9483, events on 127.0.0.1:9384
//     (with the event tap on a free port instead, passing every event on to
//     127.0.0.1:9384, where a window listens)
//
// Every port is the product's own default; they live inside the ue namespace,
// so harnesses of parallel tests never meet. The edge sits at a documentation
// address (203.0.113.5), so the tunnel pins a route to it through the
// physical gateway as it would toward a real edge.
//
//   auto h = e2e::Harness::Start({.scenario = "register-eaptls"});
//   ASSERT_TRUE(h) << h.error().Text();
//   auto ev = (*h)->ConnectAsUser();          // Init, Config, Connect
//   ASSERT_TRUE(ev) << (*h)->Diagnostics();
//
// The destructor stops talue (SIGTERM to its manager), ends whatever is still
// running in the ue namespace (charon-svc stays up when talue stops, as it
// does on a real machine), and removes the world, the hosts folder and the
// data and application folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "common/base/eventually.h"
#include "common/base/json.h"
#include "platform/process.h"
#include "tools/edgesim/edge.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/subscriber_api.h"
#include "tools/speedsrv/speedsrv.h"

namespace e2e {

using namespace std::chrono_literals;

// The names the harness gives the edge server and the cloud.
inline constexpr const char* kEdgeAddress = "203.0.113.5";
inline constexpr const char* kServerName = "edge1.corvanta.test";
inline constexpr const char* kServerTitle = "Edge One";
// Its flag and its place on the UI's world map (Frankfurt).
inline constexpr const char* kServerFlag = "de";
inline constexpr double kServerX = 0.262;
inline constexpr double kServerY = 0.111;
inline constexpr const char* kUserName = "edgeuser@corvanta.test";

// The client-configuration document of the world, which both programs read:
// the window (every key of its configuration client) and the service (its
// remote configuration takes "servers" and ignores the rest). The update
// record offers `appVersion`; the default is the window's own version, so no
// update shows.
inline constexpr const char* kWorldAppVersion = "1.0.0";
base::Json WorldConfigDocument(const std::string& pduAddress, const std::string& appVersion = kWorldAppVersion);

// A screen probe's answer: the first line of its output that is a JSON
// object (the screen may print lines of its own before it); empty if none.
inline std::string ProbeAnswerLine(const std::string& out) {
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with('{')) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

// The sign-in of the world's subscriber API (https://api.corvanta.cloud): a
// person types one of these workspaces and the scenario's user name
// ("edgeuser" unless the scenario says user:NAME); the user identity is
// that name + "@" + workspace + "." + the account domain. Every sign-in
// hands out the simulator's subscriber (user@realm of the scenario) as the
// "supi", so the certificate step and the connect that follow use it.
// A workspace signed in with a one-time code (ssotype 6):
inline constexpr const char* kCodeWorkspace = "edge";
inline constexpr const char* kSignInCode = "123456";
// The same with a name that is not ASCII (it travels percent-encoded from UTF-8).
inline constexpr const char* kUtf8Workspace = "Zoë";
// A browser sign-in (ssotype 9): its transaction is signed in once its
// "redirecturl" (on the fake cloud) is fetched; the activation poll then
// answers 3.
inline constexpr const char* kBrowserWorkspace = "edge-sso";

// A UI as the window is one: it reads the command token, sends one JSON
// request a datagram to 127.0.0.1:9483 from a socket of its own and reads the
// answer there, and listens for events on 127.0.0.1:9384, all inside the ue
// namespace.
class UiClient {
 public:
  // `tap`: listen on a free port instead of the event port and pass every
  // datagram on, unchanged, to 127.0.0.1:9384 (a window's default), where
  // nothing may listen: such a datagram is dropped.
  UiClient(std::string netns, std::string tokenFile, bool tap = false);
  ~UiClient();
  UiClient(const UiClient&) = delete;
  UiClient& operator=(const UiClient&) = delete;

  // Binds the event port, or a free one for the tap (before the service
  // sends anything).
  base::Status Listen();
  // The port the client listens on (the service's CORVANTA_EVENT_PORT).
  int Port() const { return port_; }
  // How many datagrams the tap passed on so far.
  std::size_t Relayed() const;

  // Sends {"action": action, ...fields, "token": token} and returns the
  // answer {"status","message"} with "message" decoded from Base64.
  base::Result<base::Json> Send(const std::string& action, base::Json fields = base::Json::object());

  // Every event so far ({"EventID","UserMsg","DevMsg","Code","Data"}), in
  // arrival order.
  std::vector<base::Json> Events() const;
  // The number of events so far: a mark to wait from.
  std::size_t Mark() const;
  // The first event named `id` (with `code`, when given) at or after `from`.
  std::optional<base::Json> WaitEvent(const std::string& id, std::optional<int> code = std::nullopt,
                                      std::size_t from = 0, std::chrono::milliseconds limit = 60s) const;
  // Waits until `n` events named `id` (with `code`, when given) arrived at
  // or after `from`; the number there is then.
  std::size_t WaitCount(const std::string& id, std::optional<int> code, std::size_t n, std::size_t from = 0,
                        std::chrono::milliseconds limit = 60s) const;
  // Whether an event named `id` arrived at or after `from`.
  bool Seen(const std::string& id, std::size_t from = 0) const;
  // The events at or after `from` as one line each, for failure messages.
  std::string EventText(std::size_t from = 0) const;

 private:
  void Read();

  std::string netns_, tokenFile_;
  bool tap_ = false;
  int port_ = 0;
  int eventFd_ = -1;
  int relayFd_ = -1;
  std::size_t relayed_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<base::Json> events_;
  bool stop_ = false;
};

struct Options {
  // The simulator's scenario: a preset with options and faults.
  std::string scenario = "register-eaptls";
  // CORVANTA_TIME_SCALE of talue: its waits pass this many times faster.
  double timeScale = 5;
  // A second uplink the default route can move to.
  bool secondUplink = false;
  // The kernel priority of the uplink's default route: 0 as a DHCP client
  // makes it (see edgeworld::WorldOptions).
  std::optional<uint32_t> uplinkPriority = 0;
  // The record talue finds at its first start.
  std::string conf = R"({"loglevel":4})";
  // The shared EAP-TLS certificate (data/certs/client.pem and .key) laid out
  // as an installer would; off for a user who enrols a certificate of their
  // own.
  bool sharedCert = true;
  // Restart delay of talue's manager after a failed service process.
  int restartDelayMs = 200;
  // More environment for talue.
  std::map<std::string, std::string> env;
  // The event tap (UiClient): talue sends its events to the harness's client
  // on a free port, which passes them on to a window's 127.0.0.1:9384.
  bool eventTap = false;
  // The update record's version in the configuration document; empty: the
  // window's own (no update). A newer one makes the window offer it.
  std::string offeredAppVersion;
};

// What a window program of the ue side gets (Harness::PrepareWindow).
struct WindowOptions {
  // The user the window runs as; 0: root, as the harness itself.
  uid_t uid = 0;
  // The token's group among the window's groups (with a uid other than 0).
  bool withGroup = true;
  // The UI's preferences of a user who signed in before.
  bool signedIn = false;
};

// The token's group of the window's users (CORVANTA_UI_GROUP, default
// "corvanta").
std::string UiGroup();


class Harness {
 public:
  static base::Result<std::unique_ptr<Harness>> Start(const Options& opts = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  const Options& Opts() const { return opts_; }
  edgesim::Edge& Edge() { return *edge_; }
  edgesim::Simulator& Sim() { return edge_->Sim(); }
  edgeworld::World& World() { return edge_->World(); }
  fakecloud::FakeCloud& Cloud() { return *cloud_; }
  // The subscriber API on the fake cloud, with the world's workspaces and user.
  fakecloud::SubscriberApi& Api() { return *api_; }
  // The subscriber the sign-in hands out: the scenario's user@realm.
  std::string Subscriber() const;
  // The user identity typed into `workspace` (the scenario's user name).
  std::string SignInUser(const std::string& workspace) const;
  UiClient& Ui() { return *ui_; }
  // The speed-test server in the data network (edge namespace), which the
  // speed-test service's server list names.
  speedsrv::Server& Speed() { return *speed_; }
  const std::string& UeNs() const { return ueNs_; }
  const std::string& Root() const { return root_; }
  std::string DataDir() const { return root_ + "/data"; }
  std::string AppDir() const { return root_ + "/app"; }
  std::string ConfFile() const { return DataDir() + "/conf/talclient.conf"; }
  // The ue side's /etc/resolv.conf (its /etc/netns file).
  std::string ResolvConf() const { return "/etc/netns/" + ueNs_ + "/resolv.conf"; }
  std::string WirePcap() const { return root_ + "/nas.pcap"; }
  // The window's own data folder (CORVANTA_UI_DATA), its runtime folder and home.
  std::string UiDir() const { return root_ + "/ui"; }
  std::string XdgDir() const { return root_ + "/xdg"; }
  std::string HomeDir() const { return root_ + "/home"; }
  // The fake cloud's CA (PEM): the window trusts it beside the system's roots.
  std::string CloudCaFile() const { return root_ + "/cloud/ca.pem"; }
  std::string PlainPcap() const { return root_ + "/nas.plain.pcap"; }
  // The simulator's operator CA (PEM), which also signs enrolled user certificates.
  const edgesim::Pki& SimPki() const { return *simPki_; }

  // talclient.conf as it stands.
  std::optional<base::Json> ReadConf() const;
  // talue's log file and its standard output.
  std::string Log() const;
  // ip(8) in the ue namespace; the output, or "" when it failed.
  std::string Ip(const std::vector<std::string>& args) const;
  // `ip -4 route show table all` and `ip -4 addr` in the ue namespace,
  // without what comes and goes by itself (link state flags, the tables of
  // local addresses of the adapters).
  std::string RouteDump() const;
  std::string AddrDump() const;

  // The manager (the `talue` the harness started), the service process it
  // runs and charon-svc; 0 when none runs.
  int ManagerPid() const;
  int ServicePid() const;
  int CharonPid() const;
  // Every process inside the ue namespace.
  std::vector<int> PidsInUe() const;
  // Once talue (the manager) has ended, as after a stop: starts it again as
  // a service manager's start does (same folders, same settings).
  base::Status StartTalueAgain(std::chrono::milliseconds limit = 30s);

  // What the UI does at the start and for a connect: Init (waits for
  // "UeInitSuccess"), then Config {"username","server","supi"} (waits for
  // "ConfigUpdated"). Retries Init until the command loop answers.
  base::Status InitAndConfig(std::chrono::milliseconds limit = 120s);
  // Waits until GetStatus reports the IKE daemon's service ready.
  base::Status WaitServicesReady(std::chrono::milliseconds limit = 120s);
  // Init, Config, services ready, then Connect; returns the event mark
  // from before the Connect.
  base::Result<std::size_t> RequestConnect(std::chrono::milliseconds limit = 120s);
  // RequestConnect, then waits for "SessionConnected" 200 and returns it.
  base::Result<base::Json> ConnectAsUser(std::chrono::milliseconds limit = 120s);
  // GetStatus's "GetStatusSuccess" data.
  base::Result<base::Json> Status(std::chrono::milliseconds limit = 30s);

  // Lays out what a window of the ue side needs: the UI's data folder, the
  // runtime folder and home (0700, owned by the window's user), the
  // deployment settings <data>/conf/ui_settings.json pointing at the fake
  // cloud, and, for a signed-in user, the UI's preferences. Returns the
  // command line that runs `program` in the ue namespace as that user with
  // that environment (the service's own settings, such as the event tap's
  // port, are not passed on).
  base::Result<std::vector<std::string>> PrepareWindow(const WindowOptions& w, const std::vector<std::string>& program);

  // The log, the events, the simulator's summary and the ue side's
  // addresses and routes: what a failed assertion should show.
  std::string Diagnostics() const;

 private:
  Harness() = default;
  base::Status Build();
  base::Status StartCloud();
  base::Status LayOut();
  base::Status StartTalue();
  void StopAll();

  Options opts_;
  std::string root_;
  std::string ueNs_, edgeNs_;
  std::string hostsDir_;
  std::shared_ptr<const edgesim::Pki> simPki_;
  std::unique_ptr<edgesim::Edge> edge_;
  fakecloud::TestPki cloudPki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<fakecloud::SubscriberApi> api_;
  std::unique_ptr<speedsrv::Server> speed_;
  std::vector<int> tunFds_;
  std::unique_ptr<platform::Process> talue_;
  std::unique_ptr<UiClient> ui_;
  mutable std::mutex outMu_;
  std::string out_;
};

// Polls `f` every 20 ms until it holds or `limit` (real time) passed.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 30s) {
  return base::Eventually(std::move(f), limit, 20ms);
}

}  // namespace e2e
