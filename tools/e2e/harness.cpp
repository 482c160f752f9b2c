#include "tools/e2e/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/base/base64.h"
#include "platform/fs.h"
#include "platform/netif/netif.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/vadapter/vadapter.h"
#include "tools/edgeworld/netns.h"
#include "tools/testpeers/hangreport.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

// The product's own endpoints inside the ue namespace.
constexpr int kCmdPort = 9483;
constexpr int kEventPort = 9384;
// The names the service reaches the cloud under; all of them are the fake
// cloud on the ue side's loopback.
constexpr const char* kCloudNames[] = {"client.corvanta.cloud", "tops.corvanta.cloud", "api.corvanta.cloud",
                                       "api.ipify.org"};
// The automatic server choice of the UI ("Smart Location"), which the edge
// server answers.
constexpr const char* kSmartLocationHost = "smart.corvanta.cloud";
// The speed-test service, under one of the cloud's names.
constexpr const char* kSpeedTestUrl = "https://client.corvanta.cloud";
// The subscriber API's address (the window's deployment settings).
constexpr const char* kSubscriberApi = "https://api.corvanta.cloud";
// The description of the world's workspaces, as the API hands it out.
constexpr const char* kWorkspaceDescription = "Edge simulator";

// The account domain of the window: the service's suffix of user names
// without its dot (the two must be equal).
std::string AccountDomain(const Options& opts) {
  std::string suffix = ".corvanta.cloud";
  if (auto it = opts.env.find("CORVANTA_DOMAIN_SUFFIX"); it != opts.env.end()) suffix = it->second;
  if (suffix.starts_with('.')) suffix.erase(0, 1);
  return suffix;
}

// The user's public address as the IP echo gives it.
constexpr const char* kPublicIp = "198.51.100.7";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Status WriteText(const std::string& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) return base::Failf("cannot write {}", path);
  return base::Ok();
}

// The inode of a network namespace (of a named one, or of a process's).
ino_t NsInode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::vector<std::string> CmdLine(int pid) {
  std::string raw = ReadText(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> out;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool Alive(int pid) {
  const auto st = platform::ReadProcStat(pid);
  return st && st->state != 'Z';
}

// The network of a /16 holding `address` ("10.45.0.0/16").
std::string Subnet16(const std::string& address) {
  auto a = address.find('.');
  auto b = address.find('.', a + 1);
  return address.substr(0, b) + ".0.0/16";
}

}  // namespace

base::Json WorldConfigDocument(const std::string& pduAddress, const std::string& appVersion) {
  // The edge server is a production server in Frankfurt: its flag, and its
  // place on the UI's world map (x = (longitude + 180) / 720, y = (90 -
  // latitude) / 360), written with a fraction part as the list requires.
  base::Json server = {{"id", 1},
                       {"name", kServerTitle},
                       {"addr", kServerName},
                       {"dnsiparr", kEdgeAddress},
                       {"status", "up"},
                       {"smf_v4_subnet", Subnet16(pduAddress)},
                       {"smf_v6_subnet", ""},
                       {"test", 0},
                       {"ic", kServerFlag},
                       {"x", kServerX},
                       {"y", kServerY}};
  return {{"location_info", {{"country_code", "DE"}}},
          {"servers", base::Json::array({server})},
          {"app_version",
           {{"version", appVersion},
            {"release_date", "2026-12-01"},
            {"dl_url", "https://www.corvanta.com/download"},
            {"min_supported", kWorldAppVersion},
            {"whats_new", base::Json::array({"Servers and map", "Configuration from the cloud"})}}},
          {"features", {{"speedtest", 1}, {"pingtest", 1}}},
          {"msg_codes", {{"auth_error_codes", base::Json::object()}}},
          {"global_params", {{"reset_service_countdown_secs", 60}, {"config_poll_interval", 10}}}};
}

// ---- UiClient ----

UiClient::UiClient(std::string netns, std::string tokenFile, bool tap)
    : netns_(std::move(netns)), tokenFile_(std::move(tokenFile)), tap_(tap) {}

UiClient::~UiClient() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  if (eventFd_ >= 0) ::shutdown(eventFd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (eventFd_ >= 0) ::close(eventFd_);
  if (relayFd_ >= 0) ::close(relayFd_);
}

base::Status UiClient::Listen() {
  auto fd = edgeworld::OpenSocketIn(netns_, AF_INET, SOCK_DGRAM);
  if (!fd) return base::Fail(fd.error());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(tap_ ? 0 : kEventPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(*fd);
    return base::Failf("bind 127.0.0.1:{}: {}", tap_ ? 0 : kEventPort, std::strerror(errno));
  }
  socklen_t len = sizeof sa;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  eventFd_ = *fd;
  if (tap_) {
    auto out = edgeworld::OpenSocketIn(netns_, AF_INET, SOCK_DGRAM);
    if (!out) return base::Fail(out.error());
    relayFd_ = *out;
  }
  reader_ = std::thread([this] { Read(); });
  return base::Ok();
}

void UiClient::Read() {
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::recv(eventFd_, buf.data(), buf.size(), 0);
    {
      std::lock_guard l(mu_);
      if (stop_) return;
    }
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    if (tap_) {
      // Every datagram as it came, whatever it holds; with no window
      // listening the kernel drops it.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kEventPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::sendto(relayFd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) == n) {
        std::lock_guard l(mu_);
        ++relayed_;
      }
    }
    auto j = base::ParseJson(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!j || !j->is_object()) continue;
    const base::Json* args = base::FindKey(*j, "args");
    const base::Json* ev = args && args->is_object() ? base::FindKey(*args, "event") : nullptr;
    if (!ev || !ev->is_object()) continue;  // speed-test progress and the like
    {
      std::lock_guard l(mu_);
      events_.push_back(*ev);
    }
    cv_.notify_all();
  }
}

base::Result<base::Json> UiClient::Send(const std::string& action, base::Json fields) {
  std::string token = ReadText(tokenFile_);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) return base::Failf("no command token at {}", tokenFile_);
  fields["action"] = action;
  fields["token"] = token;
  auto fd = edgeworld::OpenSocketIn(netns_, AF_INET, SOCK_DGRAM);
  if (!fd) return base::Fail(fd.error());
  timeval tv{30, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kCmdPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string req = fields.dump();
  if (::sendto(*fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    int err = errno;
    ::close(*fd);
    return base::Failf("send {}: {}", action, std::strerror(err));
  }
  std::vector<char> buf(65536);
  // A signal to the test process (a child it started ending, say) breaks
  // the wait; the answer is still coming, so wait again.
  ssize_t n;
  do {
    n = ::recv(*fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(*fd);
  if (n <= 0) return base::Failf("no answer to {}: {}", action, std::strerror(err));
  auto j = base::ParseJson(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  if (!j || !j->is_object()) return base::Failf("answer to {} is no JSON object", action);
  if (const base::Json* m = base::FindKey(*j, "message"); m && m->is_string()) {
    auto text = base::DecodeBase64(m->get<std::string>());
    (*j)["message"] = text ? *text : std::string();
  }
  return *j;
}

std::size_t UiClient::Relayed() const {
  std::lock_guard l(mu_);
  return relayed_;
}

std::vector<base::Json> UiClient::Events() const {
  std::lock_guard l(mu_);
  return events_;
}

std::size_t UiClient::Mark() const {
  std::lock_guard l(mu_);
  return events_.size();
}

std::optional<base::Json> UiClient::WaitEvent(const std::string& id, std::optional<int> code, std::size_t from,
                                              std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  std::optional<base::Json> found;
  cv_.wait_for(l, limit, [&] {
    for (std::size_t i = from; i < events_.size(); ++i) {
      const auto& e = events_[i];
      if (e.value("EventID", "") != id) continue;
      if (code && e.value("Code", -1) != *code) continue;
      found = e;
      return true;
    }
    return false;
  });
  return found;
}

std::size_t UiClient::WaitCount(const std::string& id, std::optional<int> code, std::size_t n, std::size_t from,
                                std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  std::size_t count = 0;
  cv_.wait_for(l, limit, [&] {
    count = 0;
    for (std::size_t i = from; i < events_.size(); ++i) {
      const auto& e = events_[i];
      if (e.value("EventID", "") == id && (!code || e.value("Code", -1) == *code)) ++count;
    }
    return count >= n;
  });
  return count;
}

bool UiClient::Seen(const std::string& id, std::size_t from) const {
  std::lock_guard l(mu_);
  for (std::size_t i = from; i < events_.size(); ++i)
    if (events_[i].value("EventID", "") == id) return true;
  return false;
}

std::string UiClient::EventText(std::size_t from) const {
  std::lock_guard l(mu_);
  std::string out;
  for (std::size_t i = from; i < events_.size(); ++i) out += events_[i].dump() + "\n";
  return out;
}

// ---- Harness ----

base::Result<std::unique_ptr<Harness>> Harness::Start(const Options& opts) {
  testpeers::ReportHangBeforeTimeout();
  std::unique_ptr<Harness> h(new Harness());
  h->opts_ = opts;
  if (auto st = h->Build(); !st) return base::Fail(st.error());
  return h;
}

Harness::~Harness() { StopAll(); }

base::Status Harness::Build() {
  char tmpl[] = "/tmp/corvanta-e2e-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::Failf("mkdtemp: {}", std::strerror(errno));
  root_ = tmpl;
  std::error_code ec;
  fs::create_directories(DataDir() + "/registry", ec);
  fs::create_directories(DataDir() + "/conf", ec);
  // The adapters' records go where talue reads them (its data folder's hive);
  // set before any thread of the harness starts.
  ::setenv("CORVANTA_REGISTRY", (DataDir() + "/registry/hive.json").c_str(), 1);

  auto sc = edgesim::ParseScenario(opts_.scenario);
  if (!sc) return base::Fail(sc.error());
  simPki_ = std::make_shared<const edgesim::Pki>(edgesim::MakePki(sc->subscriber.Supi()));
  edgesim::Settings st;
  st.wirePcap = WirePcap();
  st.plainPcap = PlainPcap();
  st.pki = simPki_;
  edgesim::EdgeOptions eo;
  eo.world.edge_address = kEdgeAddress;
  eo.world.second_uplink = opts_.secondUplink;
  eo.world.uplink_priority = opts_.uplinkPriority;
  // charon-svc's VICI is where the service puts it by default: a unix
  // socket in the data folder's root-only run folder. The pass-through the
  // service talks to listens on a unix socket of its own.
  eo.charonUri = "unix://" + DataDir() + "/run/charon.vici";
  eo.viciListen = "unix://" + root_ + "/vici.sock";
  eo.linkInUeNamespace = true;
  auto edge = edgesim::Edge::Make(*sc, st, eo);
  if (!edge) return base::Fail(edge.error());
  edge_ = std::move(*edge);
  ueNs_ = edge_->World().UeNs();
  edgeNs_ = edge_->World().EdgeNs();

  // The data network answers only through the tunnel: replies from its
  // addresses toward the uplinks' addresses (a ping from the ue side's
  // physical address) are refused in the edge namespace.
  const std::string dn = Subnet16(sc->pduAddress);
  if (auto r = edgeworld::Ip(edgeNs_, {"rule", "add", "from", dn, "to", Subnet16(eo.world.ue_address), "prohibit"}); !r)
    return base::Fail(r.error());

  // The virtual adapters as the driver's installation leaves them, held
  // open (carrier on) as the IKE daemon holds them on a real machine.
  base::Status made = base::Ok();
  (void)edgeworld::RunIn(ueNs_, [&] {
    namespace vad = platform::vadapter;
    for (int k : {1, 2}) {
      if (uint32_t rc = vad::CreateAdapter(fmt::format("talvo{}", k), fmt::format("TalvoVirtualAdapter-{}", k)))
        made = base::Failf("adapter talvo{}: {}", k, rc);
    }
  });
  // The uplinks stand for the machine's network cards: the adapter listing
  // counts them as physical adapters.
  (void)edgeworld::RunIn(ueNs_, [&] {
    for (int n = 0; n < edge_->World().Uplinks(); ++n) {
      uint32_t index = 0;
      if (platform::netif::IndexOfName(edgeworld::World::UeDevice(n), &index) != 0) {
        made = base::Failf("uplink {}: no interface", n);
        continue;
      }
      if (auto r = platform::registry::SetDword(platform::netif::InterfaceKey(platform::netif::AdapterName(index)),
                                                "PhysicalAdapter", 1);
          !r)
        made = base::Fail(r.error());
    }
  });
  if (!made) return made;
  for (const char* dev : {"talvo1", "talvo2"}) {
    auto fd = edgeworld::OpenTunIn(ueNs_, dev);
    if (!fd) return base::Fail(fd.error());
    tunFds_.push_back(*fd);
    if (auto r = edgeworld::Ip(ueNs_, {"link", "set", dev, "up"}); !r) return base::Fail(r.error());
  }

  // Names of the ue side: the cloud on its loopback, the edge server at the
  // edge address, the public probe host at the world's probe address.
  hostsDir_ = std::string("/etc/netns/") + ueNs_;
  std::string hosts = "127.0.0.1 localhost";
  for (const char* n : kCloudNames) hosts += std::string(" ") + n;
  hosts += fmt::format("\n{} {} {}\n{} connectivity.corvanta.cloud\n", kEdgeAddress, kServerName, kSmartLocationHost,
                       edge_->World().ProbeAddress());
  if (auto r = WriteText(hostsDir_ + "/hosts", hosts); !r) return r;
  // No resolver answers on the ue side's loopback: a name not in the hosts
  // file fails at once instead of after the system resolver's time-outs.
  // `ip netns exec` mounts this file over /etc/resolv.conf for talue, so the
  // service rewrites the system's resolver file as on a user's machine
  // (without it talue would reach this machine's own).
  if (auto r = WriteText(hostsDir_ + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"); !r)
    return r;

  if (auto r = StartCloud(); !r) return r;
  if (auto r = LayOut(); !r) return r;
  ui_ = std::make_unique<UiClient>(ueNs_, DataDir() + "/conf/cmd.token", opts_.eventTap);
  if (auto r = ui_->Listen(); !r) return r;
  return StartTalue();
}

base::Status Harness::StartCloud() {
  const std::string dir = root_ + "/cloud";
  std::error_code ec;
  fs::create_directories(dir + "/roots", ec);
  cloudPki_.dir = dir;
  cloudPki_.ca = testpki::MakeCA("Corvanta Cloud Test CA");
  std::string san = "IP:127.0.0.1,DNS:localhost";
  for (const char* n : kCloudNames) san += std::string(",DNS:") + n;
  cloudPki_.server = testpki::MakeCert(
      cloudPki_.ca, {.cn = "client.corvanta.cloud", .serial = 2, .serverAuth = true, .subjectAltName = san});
  cloudPki_.ca_file = dir + "/ca.pem";
  cloudPki_.cert_file = dir + "/server.pem";
  cloudPki_.key_file = dir + "/server.key";
  testpki::WritePem(cloudPki_.ca_file, cloudPki_.ca.certPem());
  testpki::WritePem(cloudPki_.cert_file, cloudPki_.server.certPem());
  testpki::WritePem(cloudPki_.key_file, cloudPki_.server.keyPem());
  // The system's trusted roots of talue (SSL_CERT_DIR): the cloud's CA only.
  testpki::WritePem(fmt::format("{}/roots/{:08x}.0", dir, X509_subject_name_hash(cloudPki_.ca.cert.get())),
                    cloudPki_.ca.certPem());

  cloud_ = std::make_unique<fakecloud::FakeCloud>(cloudPki_);
  auto json = [](base::Json j) { return fakecloud::Reply{200, j.dump(), "application/json"}; };
  const std::string pdu = edge_->Sim().GetScenario().pduAddress;
  base::Json config = WorldConfigDocument(
      pdu, opts_.offeredAppVersion.empty() ? std::string(kWorldAppVersion) : opts_.offeredAppVersion);
  const base::Json server = config["servers"][0];
  cloud_->Handle("POST", "/config/v2/windows", [=](const fakecloud::Request&) { return json(config); });
  cloud_->Handle("GET", "/config/windows", [=](const fakecloud::Request&) { return json(config); });
  cloud_->Handle("POST", "/clients/apprules", [=](const fakecloud::Request&) { return json(base::Json::object()); });
  cloud_->Handle("POST", "/ueaccess", [=](const fakecloud::Request&) { return json(base::Json::object()); });
  cloud_->Handle("POST", "/diag/event", [=](const fakecloud::Request&) { return json(base::Json::object()); });
  // The window's log upload (multipart: userInfo.json and the archive); the
  // cloud keeps each request with its parts, Cloud().Requests("/diag/upload").
  cloud_->Handle("POST", "/diag/upload", [](const fakecloud::Request&) { return fakecloud::Reply{200, "stored"}; });
  cloud_->Handle("GET", "/", [=](const fakecloud::Request&) { return json({{"ip", kPublicIp}}); });
  // The subscriber API: a user's certificate request is signed by the
  // operator CA, which the network trusts for EAP-TLS.
  auto serial = std::make_shared<std::atomic<long>>(100);
  cloud_->HandlePrefix("PUT", "/user/issuecert/", [this, serial](const fakecloud::Request& r) {
    std::string cert = testpki::IssueCertificate(simPki_->ca, r.body, ++*serial);
    if (cert.starts_with("error: ")) return fakecloud::Reply{400, cert};
    return fakecloud::Reply{200, cert, "application/x-pem-file"};
  });
  // The sign-in API: the world's workspaces, each with the scenario's user,
  // who signs in as the simulator's subscriber.
  api_ = std::make_unique<fakecloud::SubscriberApi>(*cloud_, kSubscriberApi);
  // The server master list ("/system/taledgeinfo"): the configuration's one server.
  api_->SetServerList(base::Json::array({server}));
  int n = 0;
  for (const std::string ws : {kCodeWorkspace, kUtf8Workspace, kBrowserWorkspace}) {
    const bool browser = ws == kBrowserWorkspace;
    const std::string user = SignInUser(ws);
    api_->AddWorkspace(ws, {.ssotype = browser ? 9 : 6,
                            .transid = fmt::format("edge-trans-{}", ++n),
                            .ssoUser = browser ? user : std::string()});
    api_->AddUser(user, {.status = 2,
                         .description = kWorkspaceDescription,
                         .sessionid = "edge-session",
                         .supi = Subscriber(),
                         .otp = kSignInCode});
  }
  // The speed-test service (the cloud's names) and its one test server in
  // the data network, at the session's DNS server address: reached only
  // through the tunnel.
  const auto& sc = edge_->Sim().GetScenario();
  const std::string speedAddress = sc.dns.empty() ? std::string("10.45.0.53") : sc.dns.front();
  speed_ = std::make_unique<speedsrv::Server>();
  std::string failed;
  (void)edgeworld::RunIn(edgeNs_, [&] {
    try {
      speed_->Start(speedAddress);
    } catch (const std::exception& e) {
      failed = e.what();
    }
  });
  if (!failed.empty()) return base::Failf("speed-test server: {}", failed);
  cloud_->Handle("GET", "/speedtest-config.php", [](const fakecloud::Request&) {
    return fakecloud::Reply{200, speedsrv::SettingsXml(kPublicIp, 0, 0, "Edge ISP", ""), "text/xml"};
  });
  const std::string list =
      speedsrv::ServersXml({{.id = 1, .name = "Edge data network", .host = speed_->HostPort()}});
  cloud_->Handle("GET", "/speedtest-servers-static.php",
                 [list](const fakecloud::Request&) { return fakecloud::Reply{200, list, "text/xml"}; });
  cloud_->Handle("POST", "/streport", [=](const fakecloud::Request&) { return json(base::Json::object()); });
  (void)edgeworld::RunIn(ueNs_, [&] {
    try {
      cloud_->StartOn(443);
    } catch (const std::exception& e) {
      failed = e.what();
    }
  });
  if (!failed.empty()) return base::Failf("fake cloud: {}", failed);
  return base::Ok();
}

base::Status Harness::LayOut() {
  // The data folder: the record of the first start and, unless the user
  // enrols one, the shared EAP-TLS certificate.
  if (auto r = WriteText(ConfFile(), opts_.conf); !r) return r;
  if (opts_.sharedCert) {
    if (auto r = WriteText(DataDir() + "/certs/client.pem", simPki_->user.certPem()); !r) return r;
    if (auto r = WriteText(DataDir() + "/certs/client.key", simPki_->user.keyPem()); !r) return r;
  }
  // The certificates the installer puts into the application folder: the
  // client service's CA, the operator CA (the IKE CA and the EAP-TLS
  // server's issuer) and the subscriber API's CA.
  const std::string certs = root_ + "/certsrc";
  if (auto r = WriteText(certs + "/client_ca.crt", cloudPki_.ca.certPem()); !r) return r;
  if (auto r = WriteText(certs + "/talvoSubCACert.pem", simPki_->ca.certPem()); !r) return r;
  if (auto r = WriteText(certs + "/api.corvanta.cloud/client.crt", cloudPki_.ca.certPem()); !r) return r;
  auto r = platform::Run("sh", {E2E_INSTALL_APP, AppDir(), certs}, {.merge_stderr = true});
  if (!r) return base::Fail(r.error());
  if (r->exit_code != 0) return base::Failf("install-app.sh: {}", r->out);
  return base::Ok();
}

base::Status Harness::StartTalue() {
  std::map<std::string, std::string> env = {
      {"TALVO_DATA", DataDir()},
      {"TALVO_APP", AppDir()},
      {"CORVANTA_TIME_SCALE", fmt::format("{}", opts_.timeScale)},
      {"CORVANTA_VICI_URI", edge_->Vici()->Uri()},
      {"CORVANTA_SPEEDTEST_URL", kSpeedTestUrl},
      {"CORVANTA_RESTART_DELAY_MS", std::to_string(opts_.restartDelayMs)},
      {"CORVANTA_REGISTRY", DataDir() + "/registry/hive.json"},
      {"SSL_CERT_DIR", root_ + "/cloud/roots"},
  };
  if (opts_.eventTap) env["CORVANTA_EVENT_PORT"] = std::to_string(ui_->Port());
  for (const auto& [k, v] : opts_.env) env[k] = v;
  auto sink = [this](std::string_view s) {
    std::lock_guard l(outMu_);
    out_.append(s);
  };
  // `ip netns exec` puts /etc/netns/<ue>/hosts in place of /etc/hosts and
  // then becomes talue: the manager's pid is the process's.
  auto p = platform::Process::Start("ip", {"netns", "exec", ueNs_, E2E_TALUE_PROGRAM},
                                    {.env = env, .merge_stderr = true}, sink, sink);
  if (!p) return base::Fail(p.error());
  talue_ = std::move(*p);
  return base::Ok();
}

base::Status Harness::StartTalueAgain(std::chrono::milliseconds limit) {
  if (talue_) {
    const int pid = talue_->Pid();
    if (!Eventually([&] { return !Alive(pid); }, limit)) return base::Failf("talue ({}) has not ended", pid);
    talue_->Wait();
    talue_.reset();
  }
  return StartTalue();
}

void Harness::StopAll() {
  if (talue_) {
    const int pid = talue_->Pid();
    (void)talue_->Signal(SIGTERM);
    if (!Eventually([&] { return !Alive(pid); }, 30s)) {
      std::fprintf(stderr, "harness: talue (%d) did not end within 30 s of SIGTERM; killed\n", pid);
      (void)talue_->Signal(SIGKILL);
      // What it started keeps its output open: end that too before waiting.
      for (int p : PidsInUe()) ::kill(p, SIGKILL);
    }
    talue_->Wait();
    talue_.reset();
  }
  // charon-svc and anything else the service left running.
  if (!ueNs_.empty()) {
    for (int pid : PidsInUe()) ::kill(pid, SIGKILL);
    Eventually([&] { return PidsInUe().empty(); }, 10s);
  }
  ui_.reset();
  for (int fd : tunFds_) ::close(fd);
  tunFds_.clear();
  if (cloud_) cloud_->Stop();
  api_.reset();
  cloud_.reset();
  if (speed_) speed_->Stop();
  speed_.reset();
  edge_.reset();
  std::error_code ec;
  if (!hostsDir_.empty()) fs::remove_all(hostsDir_, ec);
  if (!root_.empty() && !std::getenv("E2E_KEEP")) fs::remove_all(root_, ec);
  ::unsetenv("CORVANTA_REGISTRY");
}

std::string Harness::Subscriber() const {
  const auto& sub = edge_->Sim().GetScenario().subscriber;
  return sub.user + "@" + sub.realm;
}

std::string Harness::SignInUser(const std::string& workspace) const {
  return edge_->Sim().GetScenario().subscriber.user + "@" + workspace + "." + AccountDomain(opts_);
}

std::string UiGroup() {
  const char* g = std::getenv("CORVANTA_UI_GROUP");
  return g && *g ? g : "corvanta";
}

base::Result<std::vector<std::string>> Harness::PrepareWindow(const WindowOptions& w,
                                                              const std::vector<std::string>& program) {
  std::optional<gid_t> group;
  if (w.uid != 0 && w.withGroup) {
    group = platform::GroupId(UiGroup());
    if (!group) return base::Failf("no group {} for the window's user (the install step makes it)", UiGroup());
  }
  std::error_code ec;
  // Another user walks through the world's folder to the data folder (the
  // token, the settings) and to its own folders.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec, ec);
  fs::permissions(CloudCaFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read, ec);
  const gid_t userGid = static_cast<gid_t>(w.uid);
  for (const std::string& d : {UiDir(), XdgDir(), HomeDir()}) {
    fs::create_directories(d, ec);
    fs::permissions(d, fs::perms::owner_all, ec);
    if (auto r = platform::SetOwner(d, w.uid, userGid); !r) return base::Fail(r.error());
  }

  // The deployment settings: the cloud's names, which the hosts file gives
  // the fake cloud, and its CA.
  base::Json settings = base::Json::object();
  settings["subscriberApiHost"] = kSubscriberApi;
  settings["configApiBase"] = "https://client.corvanta.cloud/";
  settings["accountDomain"] = AccountDomain(opts_);
  settings["smartLocationHost"] = kSmartLocationHost;
  settings["extraCaFile"] = CloudCaFile();
  // The window's reachability check and ping target stay on the UE's own loopback.
  settings["reachabilityResolvers"] = base::Json::array({"127.0.0.1", "127.0.0.1", "127.0.0.1"});
  settings["pingTarget"] = "127.0.0.1";
  const std::string settingsFile = DataDir() + "/conf/ui_settings.json";
  if (auto r = WriteText(settingsFile, settings.dump(2) + "\n"); !r) return base::Fail(r.error());
  fs::permissions(settingsFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::others_read, ec);

  if (w.signedIn) {
    base::Json prefs = base::Json::object();
    // The user as the world's code workspace signs them in: the name carries
    // the workspace under the window's account domain, so the home screen's
    // periodic configuration fetch names that workspace and reaches the
    // cloud; the "supi" is the simulator's subscriber.
    prefs["username"] = SignInUser(kCodeWorkspace);
    prefs["supi"] = Subscriber();
    prefs["selected_server_ip"] = kServerName;
    prefs["is_verified_20210908"] = true;
    const std::string file = UiDir() + "/shared_preferences.json";
    if (auto r = WriteText(file, prefs.dump() + "\n"); !r) return base::Fail(r.error());
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (auto r = platform::SetOwner(file, w.uid, userGid); !r) return base::Fail(r.error());
  }

  std::vector<std::string> cmd = {"ip", "netns", "exec", ueNs_};
  if (w.uid != 0) {
    cmd.insert(cmd.end(), {"setpriv", fmt::format("--reuid={}", w.uid), fmt::format("--regid={}", userGid)});
    cmd.push_back(group ? fmt::format("--groups={}", *group) : std::string("--clear-groups"));
  }
  // The harness's own settings stay out of the window's environment.
  cmd.insert(cmd.end(), {"env", "-u", "CORVANTA_REGISTRY", "-u", "CORVANTA_EVENT_PORT", "TALVO_DATA=" + DataDir(),
                         "TALVO_APP=" + AppDir(), "CORVANTA_UI_DATA=" + UiDir(), "XDG_RUNTIME_DIR=" + XdgDir()});
  // root keeps its home, where a person's X authority file is.
  if (w.uid != 0) cmd.push_back("HOME=" + HomeDir());
  cmd.insert(cmd.end(), program.begin(), program.end());
  return cmd;
}

std::optional<base::Json> Harness::ReadConf() const {
  auto j = base::ParseJson(ReadText(ConfFile()));
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

std::string Harness::Log() const {
  std::string log = ReadText(DataDir() + "/log/talvo.log");
  std::lock_guard l(outMu_);
  return log + "---- output ----\n" + out_;
}

std::string Harness::Ip(const std::vector<std::string>& args) const {
  auto r = edgeworld::Ip(ueNs_, args);
  return r ? *r : "";
}

std::string Harness::RouteDump() const {
  // The kernel's local table lines of addresses that come and go with the
  // adapters' own state are kept: an address left behind shows there too.
  return Ip({"-4", "route", "show", "table", "all"});
}

std::string Harness::AddrDump() const {
  std::string out;
  std::istringstream in(Ip({"-4", "-o", "addr", "show"}));
  for (std::string line; std::getline(in, line);) {
    // "2: up0    inet 10.231.0.2/24 scope global up0\       valid_lft ..."
    std::istringstream f(line);
    std::string index, dev, family, cidr;
    f >> index >> dev >> family >> cidr;
    out += dev + " " + family + " " + cidr + "\n";
  }
  return out;
}

std::vector<int> Harness::PidsInUe() const {
  std::vector<int> out;
  const ino_t ns = NsInode(std::string(edgeworld::kNetnsDir) + "/" + ueNs_);
  if (ns == 0) return out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    if (NsInode(fmt::format("/proc/{}/ns/net", pid)) == ns && Alive(pid)) out.push_back(pid);
  }
  return out;
}

int Harness::ManagerPid() const { return talue_ && Alive(talue_->Pid()) ? talue_->Pid() : 0; }

int Harness::ServicePid() const {
  const int mgr = ManagerPid();
  if (mgr == 0) return 0;
  for (int pid : PidsInUe()) {
    const auto st = platform::ReadProcStat(pid);
    if (!st || st->ppid != mgr) continue;
    // Read once: the process can end between two reads.
    const auto cl = CmdLine(pid);
    if (!cl.empty() && cl[0].ends_with("talue")) return pid;
  }
  return 0;
}

int Harness::CharonPid() const {
  for (int pid : PidsInUe()) {
    auto cl = CmdLine(pid);
    if (!cl.empty() && cl[0].ends_with("charon-svc")) return pid;
  }
  return 0;
}

base::Status Harness::InitAndConfig(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const std::string token = DataDir() + "/conf/cmd.token";
  for (;;) {
    if (std::chrono::steady_clock::now() >= end) return base::Failf("Init: no \"UeInitSuccess\"");
    if (!fs::exists(token)) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    const std::size_t mark = ui_->Mark();
    auto a = ui_->Send("Init", {{"appversion", "1.0.0"}});
    if (a && ui_->WaitEvent("UeInitSuccess", 200, mark, 10s)) break;
  }
  const std::size_t mark = ui_->Mark();
  auto a = ui_->Send("Config", {{"username", kUserName}, {"server", kServerName}, {"supi", kUserName}});
  if (!a) return base::Fail(a.error());
  if (!ui_->WaitEvent("ConfigUpdated", 200, mark, 30s)) return base::Failf("Config: no \"ConfigUpdated\"");
  return base::Ok();
}

base::Result<base::Json> Harness::Status(std::chrono::milliseconds limit) {
  const std::size_t mark = ui_->Mark();
  auto a = ui_->Send("GetStatus");
  if (!a) return base::Fail(a.error());
  auto ev = ui_->WaitEvent("GetStatusSuccess", std::nullopt, mark, limit);
  if (!ev) return base::Failf("GetStatus: no \"GetStatusSuccess\"");
  return (*ev)["Data"];
}

base::Status Harness::WaitServicesReady(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto s = Status();
    if (s && s->value("servicesIsReady", false)) return base::Ok();
    std::this_thread::sleep_for(100ms);
  }
  return base::Failf("the IKE daemon's service never became ready");
}

base::Result<std::size_t> Harness::RequestConnect(std::chrono::milliseconds limit) {
  if (auto r = InitAndConfig(limit); !r) return base::Fail(r.error());
  if (auto r = WaitServicesReady(limit); !r) return base::Fail(r.error());
  const std::size_t mark = ui_->Mark();
  auto a = ui_->Send("Connect");
  if (!a) return base::Fail(a.error());
  return mark;
}

base::Result<base::Json> Harness::ConnectAsUser(std::chrono::milliseconds limit) {
  auto m = RequestConnect(limit);
  if (!m) return base::Fail(m.error());
  const std::size_t mark = *m;
  auto ev = ui_->WaitEvent("SessionConnected", 200, mark, limit);
  if (!ev) return base::Failf("Connect: no \"SessionConnected\" 200; events:\n{}", ui_->EventText(mark));
  return *ev;
}

std::string Harness::Diagnostics() const {
  std::string log = Log();
  // The last part of the log is what matters.
  if (log.size() > 60000) log = "...\n" + log.substr(log.size() - 60000);
  std::string out = "---- events ----\n" + (ui_ ? ui_->EventText() : "") + "---- simulator ----\n";
  if (edge_) out += edge_->Sim().Record().Summary() + "\n";
  out += "---- ue addresses ----\n" + AddrDump() + "---- ue routes ----\n" + RouteDump();
  out += "---- talue log ----\n" + log;
  return out;
}

}  // namespace e2e
