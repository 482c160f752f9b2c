/*
 * Brings the tunnel up on the host and watches its connectivity afterwards. NewTalVPN builds the
 * object, hooks it to the access lists and publishes it as the current tunnel; Configure then does
 * the numbered steps, each relying on addresses and adapter indexes stored by earlier ones. A
 * checker task started at the end polls the data adapter and reports lost internet access through
 * the handler given to Configure. The tunnel's mutex guards its gateway and DNS list, while
 * checkerMu guards the handler, stop channel and ticker.
 */
#include "ueapp/tun/tun.h"

#include <arpa/inet.h>

#include <asio.hpp>
#include <mutex>

#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/logger/log.h"
#include "platform/hostcmd/hostcmd.h"
#include "ueapp/common/acl.h"
#include "ueapp/common/cloud.h"
#include "ueapp/tun/binding.h"
#include "ueapp/tun/gateway.h"
#include "ueapp/tun/routes.h"

namespace tun {

namespace hostcmd = platform::hostcmd;

// Loopback UDP port on which the IKE daemon is told the inner address; read anew at each send.
common::Shared<uint16_t> SmfNoticePort{6030};
// A DNS server equal to this address gets no host route of its own in Configure; while it is
// empty, no server is skipped.
common::Shared<std::string> PublicResolverAddress;

namespace {

std::mutex g_vpn_mu;  // the current tunnel is read and replaced whole
std::shared_ptr<TalVPN> g_talVpn;
common::Shared<std::string> g_tEAddr;

// An address text as the tunnel keeps it: "" when it is no address.
std::string AddressText(const std::string& s) {
  auto a = common::ParseIP(s);
  return a ? common::IPNetString(*a, false) : "";
}

// The report runs on its own task, so a slow or unreachable cloud does not delay the failure
// returned to the caller.
void PostFailedEvent(const std::string& reason) {
  base::Go([reason] {
    base::IgnoreError(common::LogEventUpdate("UeEvent", "Failed", reason, "", "Received Index 0", "", ""),
                      "a report to the cloud is best effort");
  });
}

}  // namespace

// ---- package state ----

void SetTEAddr(const std::string& addr) {
  std::string old = g_tEAddr.Get();
  logger::Infof("SetTEAddr: current[{}], new[{}]", old, addr);
  g_tEAddr.Set(addr);
}

std::string GetTEAddr() { return g_tEAddr.Get(); }

std::shared_ptr<TalVPN> CurrentTalVPN() {
  std::lock_guard l(g_vpn_mu);
  return g_talVpn;
}

void SetTalVPN(const std::shared_ptr<TalVPN>& t) {
  // Null is ignored, so the current tunnel cannot be cleared this way; UnSetTalVpn does that.
  if (!t) return;
  std::lock_guard l(g_vpn_mu);
  g_talVpn = t;
}

void TalVPN::SetTalVPN() { tun::SetTalVPN(shared_from_this()); }

// Drops only the global reference. A running checker task or another holder of the shared pointer
// keeps the tunnel object alive.
void TalVPN::UnSetTalVpn() {
  std::lock_guard l(g_vpn_mu);
  g_talVpn.reset();
}

// Routes later MTU changes to the data adapter. It only sets a function, so running it both at
// start-up and from NewTalVPN does no harm.
void Init() {
  common::SetMtuFun.Set([](uint32_t mtu) { return setMtuWinDataAdaptor(mtu); });
}

namespace {
struct InitAtStart {
  InitAtStart() { Init(); }
} g_init;
}  // namespace

// ---- the tunnel ----

std::shared_ptr<TalVPN> NewTalVPN(const std::string& localIP, const std::string& remoteIP, const std::string& privateIP,
                                  const std::string& n3iwfHost) {
  static std::once_flag installed;  // also here: the start-up order of the packages is not fixed
  std::call_once(installed, Init);
  auto t = std::make_shared<TalVPN>();
  t->localIP = AddressText(localIP);
  t->remoteIP = AddressText(remoteIP);
  t->privateIP = AddressText(privateIP);
  t->TalEdgeAddr = AddressText(n3iwfHost);
  // The original text is kept beside the parsed address, because TalEdgeAddr is empty when parsing
  // fails and the error in Configure has to name what was given.
  t->edgeText = n3iwfHost;
  t->mtuControl = 1252;
  t->mtuData = common::TunMTU.Get();
  t->VirtualApatorName2 = kDataAdapterName;
  // The access lists outlive a tunnel, so the handler holds a weak pointer; a strong one would
  // keep a finished tunnel alive through its own callback.
  std::weak_ptr<TalVPN> weak = t;
  common::GetAccessControlInstance()->WithAclHandler([weak](bool add) { return aclHandler(weak, add); });
  {
    std::lock_guard l(g_vpn_mu);
    g_talVpn = t;
  }
  return t;
}

// Call this before Configure, which copies the list once for the adapter setting and the host
// routes; a later change reaches neither.
void TalVPN::SetDNS(std::vector<std::string> list) {
  std::unique_lock l(mutex);
  dns = std::move(list);
}

std::pair<std::string, uint64_t> TalVPN::Gateway() const {
  // Address and index are read under one lock, so a caller cannot pair an old gateway with a new
  // adapter.
  std::shared_lock l(mutex);
  return {gateWayIp, DefAdaptorIdx};
}

std::vector<std::string> TalVPN::DnsList() const {
  std::shared_lock l(mutex);
  return dns;
}

void TalVPN::Stop() {
  std::unique_lock l(mutex);
  logger::Info("Stopping TalWindows Adaptor VPN");
}

std::string ClassMask(const std::string& address) {
  auto a = common::ParseIP(address);
  int first = a && a->family == 4 ? a->bytes[0] : 0;
  if (first < 128) return "255.0.0.0";
  if (first < 192) return "255.255.0.0";
  return "255.255.255.0";
}

// Performs the set-up in a fixed order and returns at the first fatal failure. Steps already done
// are not undone here; RemoveRoutesSet2 is what takes routes, DNS and the inner address away.
base::Status TalVPN::Configure(std::function<void(const std::string&)> handle) {
  // 1. The physical gateway.
  auto [gw, idx] = GetSystemsActiveGatewayIp();
  if (idx == 0) {
    PostFailedEvent("Failed to Active gateWay for system");
    return base::Failf("GetSystemsActiveGatewayIp::FAILED: Could not find Active interface");
  }
  {
    std::unique_lock l(mutex);
    gateWayIp = gw;
    DefAdaptorIdx = idx;
  }
  defMetric = GetAdapterMetricFromIndex(idx);
  // An unreadable metric arrives as 4294967295 and is stored as 0.
  if (defMetric == 0xFFFFFFFF) defMetric = 0;
  logger::Infof("Current Default Gw = {},DefaultAdapterIndex = {}, DefaultAdpMetric {}", gw, idx, defMetric);

  // 2. The reporter for the status checker.
  {
    std::lock_guard l(checkerMu);
    handleEvent = std::move(handle);
  }

  // 3. The edge route. An edge text that is no address cannot be pinned:
  // without the pin the IKE traffic would enter the tunnel itself.
  if (TalEdgeAddr.empty()) {
    return base::Failf("TalEdge address [{}] is not an IP address", edgeText);
  }
  if (common::IsPrivateIP(TalEdgeAddr)) {
    logger::Infof("Taledge Address [{}] is Private Ip, not adding route for it.", TalEdgeAddr);
  } else {
    // The pin has to exist before step 16 moves the default route to the data adapter. The 1 adds
    // it, and tear-down makes the same call with 0.
    uint32_t rc = lib::SetServerRoutesOnDefaultPhysicalAdapter(TalEdgeAddr, 1, gw, idx);
    if (rc != 0) return base::Failf("Failed to set SetServerRoutes ,err = {}", rc);
  }

  // 4.
  SetTEAddr(TalEdgeAddr);

  // 5. The inner address, as the host address it is.
  {
    // The library takes and returns the context through a pointer to 32 bits. The value must be
    // kept, because cleanup passes it back to remove this address.
    uint32_t ctx = static_cast<uint32_t>(context);
    int32_t rc = lib::WinAddIpToAdapter(privateIP, "255.255.255.255", &ctx);
    if (rc != 0) return base::Failf("Error set AddIpToAdaptor err = {}", rc);
    context = ctx;
  }

  // 6, 7. MTUs.
  if (auto s = setMtuWinControlAdaptor(mtuControl); !s) return s;
  if (auto s = setMtuWinDataAdaptor(mtuData); !s) return s;

  // 8-11. Indexes and metrics.
  {
    // The index found here feeds the neighbour entry, the default routes and the DNS routes, so
    // the lookup has to precede them all.
    uint32_t index = static_cast<uint32_t>(dataAdpIndex);
    int32_t rc = lib::WinGetTalvoAdapterIndex(&index);
    if (rc != 0) return base::Failf("Error getWindAdaptorIndex err = {}", rc);
    dataAdpIndex = index;
    rc = lib::WinSetInterfaceMetric(index, 1);
    if (rc != 0) return base::Failf("Error setWinInterfaceMetric err = {}", rc);
    index = static_cast<uint32_t>(ctlAdpIndex);
    rc = lib::WinGetControlTalvoAdapterIndex(&index);
    if (rc != 0) return base::Failf("Error getWinControlAdaptorIndex err = {}", rc);
    ctlAdpIndex = index;
    rc = lib::WinSetInterfaceMetric(index, 1);
    if (rc != 0) return base::Failf("Error setWinControlInterfaceMetric err = {}", rc);
  }

  // 12. Private networks.
  auto* acl = common::GetAccessControlInstance();
  bool sia = acl->IsSiaEnabled(), spa = acl->IsSpaEnabled();
  // Private networks go to the physical gateway only with SIA on and SPA off. Every other
  // combination removes them, which also clears routes left from an earlier run.
  if (sia && !spa) {
    logger::Infof("SiaEnabled = {}, SpaEnabled = {} , setting DNS and private subnet routes on default gw adapater",
                  base::GoBool(sia), base::GoBool(spa));
    addRemovePrivateSubnetsOnDefaultGw(*this, true);
  } else {
    logger::Infof("SiaEnabled = {} , SpaEnabled = {}, not setting  DNS and on default gw adapater", base::GoBool(sia),
                  base::GoBool(spa));
    addRemovePrivateSubnetsOnDefaultGw(*this, false);
  }

  // 13. DNS servers.
  auto servers = DnsList();
  if (servers.empty()) {
    logger::Info("setWinAdaptorDns: the network gave no DNS servers; the data adapter's DNS servers stay unset");
  } else {
    // At most the first two servers are set on the adapter, joined by a comma. The host routes of
    // step 17 go through the whole list.
    std::string text = servers.size() >= 2 ? servers[0] + "," + servers[1] : servers[0];
    int32_t rc = lib::WinUpdateDnsForAdapter("", text);
    if (rc != 0) return base::Failf("Error setWinAdaptorDns = {}", rc);
  }

  // 14. The inner gateway.
  {
    auto g = GetGateWay(privateIP + "/24");
    smfGwIp = g && !g->empty() ? *g : gw;
  }

  // 15. Static neighbour entry of the inner gateway.
  if (auto s = hostcmd::NetshAddNeighbors(static_cast<uint32_t>(dataAdpIndex), smfGwIp, kInnerGatewayMac); !s) {
    logger::Errorf("Failed to NetSh set address = [{}]", s.error());
  }

  // 16. Default routes.
  if (auto s = addRouteToAdaptor(*this); !s) return s;

  // 17. DNS host routes.
  std::string publicResolver = PublicResolverAddress.Get();
  bool allowEmpty = acl->IsAllowListEmpty();
  for (const auto& d : servers) {
    if (!publicResolver.empty() && d == publicResolver) continue;
    if (allowEmpty) {
      logger::Info("IncludeList Is empty, Adding dns route to tun interface");
    } else {
      logger::Info("IncludeList is not empty, still adding dns entry to check tunnel is working.");
    }
    addDnsRoute(*this, d, dataAdpIndex);
  }

  // 18. Access lists.
  if (auto s = acl->Do(true); !s) return s;

  // 19. The inner address to the IKE daemon.
  if (auto s = sendSMfIpToIke(privateIP); !s) {
    logger::Error("sending smf ip failed");
    return s;
  }

  // 20.
  StartCheckInternetStatus();
  return base::Ok();
}

// ---- per-adapter operations ----

std::pair<std::string, uint32_t> GetSystemsActiveGatewayIp() {
  auto [gw, idx] = GetPhysicalAdapterActiveGateway();
  // Index 0 means no physical adapter qualified, and the system's own active gateway is tried
  // instead. If that fails as well, the pair still carries 0, which Configure treats as fatal.
  if (idx == 0) {
    logger::Info(
        "GetSystemsActiveGatewayIp: Failed to Get Active gateway for Physical Adapter. Trying to get systems gateway "
        "ip  ");
    SvcRouteEvent r;
    uint32_t rc = lib::GetActiveGateway(&r);
    if (rc != 0) {
      PostFailedEvent("Failed to get systems active gateWay");
      logger::Error("GetSystemsActiveGatewayIp::GetActiveGateway failed !!");
      return {gw, idx};
    }
    gw = r.GatewayText();
    idx = r.IfIndex;
  }
  logger::Infof("GetSystemsActiveGatewayIp::GatewayIP = {}, defAdpIndex = {}", gw, idx);
  return {gw, idx};
}

base::Result<std::string> GetGateWay(const std::string& cidr) {
  auto n = common::ParseCIDR(cidr);
  if (!n) return base::Fail(n.error());
  common::IPNet first = *n;
  int len = first.family == 4 ? 4 : 16;
  for (int i = len - 1; i >= 0; i--) {
    if (++first.bytes[i] != 0) break;
  }
  return common::IPNetString(first, false);
}

std::string GetAdapterName(uint32_t index) {
  std::string name;
  if (lib::GetAdapterFriendlyName(index, &name) != 0) {
    logger::Error("Failed to GetAdapterFriendlyName !!");
    return "";
  }
  logger::Infof("Friendly Name for adapter is = {}", name);
  return name;
}

// Answers 0 when the lookup fails, so callers must treat 0 as "no adapter" and not as an index.
uint64_t GetDataAdaptorIndex() {
  uint32_t index = 0;
  if (lib::WinGetTalvoAdapterIndex(&index) != 0) return 0;
  logger::Infof("getWindAdaptorIndex Success , Index = {} ", index);
  logger::Info("Win tun interface is created ");
  return index;
}

uint64_t GetCtlAdaptorIndex() {
  uint32_t index = 0;
  if (lib::WinGetControlTalvoAdapterIndex(&index) != 0) return 0;
  logger::Infof("GetCtlAdaptorIndex Success , Index = {} ", index);
  logger::Infof("GetCtlAdaptorIndex  = [{}]", index);
  return index;
}

base::Status SetTalvoAdapterMetric(uint64_t index, uint64_t metric) {
  int32_t rc = lib::WinSetInterfaceMetric(static_cast<uint32_t>(index), static_cast<uint32_t>(metric));
  if (rc != 0) return base::Failf("Error SetTalvoAdapterMetric err = {}", rc);
  logger::Info("SetTalvoAdapterMetric Success");
  return base::Ok();
}

// Sends the inner address as bare text in a single datagram over loopback. UDP gives no
// acknowledgement, so Ok means the datagram was handed to the system, not that the daemon read it.
base::Status sendSMfIpToIke(const std::string& text) {
  logger::Info("SendToIke");
  asio::io_context io;
  asio::error_code ec;
  asio::ip::udp::resolver r(io);
  auto eps = r.resolve(asio::ip::udp::v4(), "127.0.0.1", std::to_string(SmfNoticePort.Get()), ec);
  if (ec || eps.empty()) {
    logger::Errorf("Error UEUDPServer, Cannot resolve udpservie: {}", ec.message());
    return base::Failf("{}", ec ? ec.message() : "no address");
  }
  asio::ip::udp::socket s(io);
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.connect(*eps.begin(), ec);
  if (ec) {
    logger::Errorf("UDP: Dial failed {}", ec.message());
    return base::Failf("dial udp: {}", ec.message());
  }
  logger::Infof("Sending smfIp [{}], buffer [{}]", text, text);
  s.send(asio::buffer(text), 0, ec);
  if (ec) {
    logger::Errorf("UDP: Write failed {}", ec.message());
    s.close();
    return base::Failf("write udp: {}", ec.message());
  }
  s.close();
  return base::Ok();
}

base::Status setMtuWinDataAdaptor(uint64_t mtu) {
  logger::Infof("Setting MTU setMtuWinDataAdaptor {} ", mtu);
  int32_t rc = lib::WinSetMtuForDataAdapter(static_cast<uint32_t>(mtu));
  if (rc != 0) return base::Failf("Error WinSetMtuForDataAdapter = {}", rc);
  logger::Info("Success,WinSetMtuForDataAdapter");
  return base::Ok();
}

base::Status setMtuWinControlAdaptor(uint64_t mtu) {
  logger::Infof("Setting MTU SetMtuForControlAdapter {} ", mtu);
  int32_t rc = lib::WinSetMtuForControlAdapter(static_cast<uint32_t>(mtu));
  if (rc != 0) return base::Failf("Error WinSetMtuForControlAdapter = {}", rc);
  logger::Info("Success,WinSetMtuForControlAdapter");
  return base::Ok();
}

base::Status UnsetTunAdaptorDns(TalVPN& t) {
  logger::Infof("UnsetTunAdaptorDns: DNS for adaptor {} , {} ", base::GoList(t.DnsList()), "");
  int32_t rc = lib::WinUpdateDnsForAdapter("", "");
  if (rc != 0) {
    // Logged here as well as returned, because RemoveRoutesSet2 discards the status.
    logger::Errorf("Error!!, UnsetTunAdaptorDns = [{}]", rc);
    return base::Failf("Error!!, UnsetTunAdaptorDns = [{}]", rc);
  }
  logger::Info("Success, UnsetTunAdaptorDns !!");
  return base::Ok();
}

void cleanup(TalVPN& t) {
  // The checker is stopped first, so that taking the address away is not reported as lost internet
  // access.
  t.CloseCheckInternetStatus();
  // Starts from the stored index; if the lookup fails, that stored value stays in use for the
  // route removals that follow.
  uint32_t index = static_cast<uint32_t>(t.dataAdpIndex);
  if (int32_t rc = lib::WinGetTalvoAdapterIndex(&index); rc != 0) {
    logger::Errorf("Failed to getWinAdaptorIndex = {}", base::Errorf("Error getWindAdaptorIndex err = {}", rc));
  } else {
    t.dataAdpIndex = index;
  }
  if (int32_t rc = lib::WinRemoveIPFromAdapter(static_cast<uint32_t>(t.context)); rc != 0) {
    logger::Errorf("Failed to remove ip from adaptor = {}", base::Errorf("Error unSetIpToAdaptor err = {}", rc));
  } else {
    logger::Info("Ip unset to Win Adaptor");
  }
}

// ---- the status checker ----

void TalVPN::StartCheckInternetStatus() {
  // The channel and ticker are also handed to the task by value, so the loop keeps valid objects
  // after CloseCheckInternetStatus resets the members.
  auto stop = std::make_shared<base::Chan<bool>>(0);
  auto ticker = base::Ticker::New(30 * base::Second);
  {
    std::lock_guard l(checkerMu);
    checkNetworkStatus = stop;
    networkStatusTimer = ticker;
    networkAdapterState = 0;
  }
  // The task owns a reference to the tunnel, so the object lives until the loop ends;
  // CloseCheckInternetStatus must be called for that to happen.
  auto self = shared_from_this();
  base::Go([self, stop, ticker] { self->CheckInternetStatus(stop, ticker); });
}

// Waits for a stop or a 30-second tick, then compares the adapter's status with the previous one.
// The first check therefore comes 30 seconds after the start.
void TalVPN::CheckInternetStatus(std::shared_ptr<base::Chan<bool>> stop, std::shared_ptr<base::Ticker> ticker) {
  logger::Trace("Entering CheckInternetStatus");
  for (;;) {
    bool stopped = false;
    base::Select({base::Case(*stop, [&](std::optional<bool>) { stopped = true; }),
                  base::Case(ticker->C(), [](std::optional<base::TimePoint>) {})});
    if (stopped) return;
    int32_t status = lib::WinCheckNetworkAdapterStatus(static_cast<uint32_t>(dataAdpIndex));
    uint64_t prev = networkAdapterState.load();
    logger::Tracef("Network status: {}, ps: {}", status, prev);
    switch (status) {
      case 7: logger::Info("Network status: Identifying..."); break;
      case 8:
        if (prev != 8) logger::Info("Network status: InternetAccess");
        break;
      case 9:
        logger::Info("Network status: NoInternetAccess");
        // Only a change from 7 or 8 to 9 is reported: 8, 9, 9 calls the handler once, and a first
        // reading of 9 does not call it. The allow list must be empty, since otherwise the tunnel
        // does not carry the default route.
        if ((prev == 8 || prev == 7) && common::GetAccessControlInstance()->IsAllowListEmpty()) {
          logger::Error("No internet access..disconnecting..");
          std::function<void(const std::string&)> h;
          {
            std::lock_guard l(checkerMu);
            // Copied under the lock and called outside it, so the handler may itself end in
            // CloseCheckInternetStatus without deadlock.
            h = handleEvent;
          }
          // On a task of its own: a stop never waits on the UE event queue.
          if (h) base::Go([h] { h("No internet access"); });
        }
        break;
      default: break;
    }
    networkAdapterState = static_cast<uint64_t>(status);
  }
}

void TalVPN::CloseCheckInternetStatus() {
  logger::Trace("Entering CloseCheckInternetStatus");
  // May be called more than once, or before any start: the null tests skip what is not there.
  // Clearing the handler also silences a check that is still under way and has not copied it yet.
  std::lock_guard l(checkerMu);
  if (networkStatusTimer) networkStatusTimer->Stop();
  // Closing reaches the checker whether it waits or has already ended.
  if (checkNetworkStatus) checkNetworkStatus->Close();
  checkNetworkStatus.reset();
  networkStatusTimer.reset();
  networkAdapterState = 0;
  handleEvent = nullptr;
}

}  // namespace tun
