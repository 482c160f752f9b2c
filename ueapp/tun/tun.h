// The tunnel of one established PDU session on the two virtual adapters: the
// control adapter "TalvoVirtualAdapter-1" and the data adapter
// "TalvoVirtualAdapter-2". `Configure` brings it up in one fixed sequence
// (edge route, inner address, MTUs, metrics, private networks, DNS servers,
// neighbour entry, default routes, DNS host routes, access lists, the
// inner-address datagram, the status checker); `RemoveRoutesSet2` takes it
// down again.
//
// Lock order: the adapter library's interface-watch lock, then the access
// lists' lock, then the tunnel's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "ueapp/common/state.h"

namespace tun {

// Settings.
// The port of the inner-address datagram on 127.0.0.1 (the IKE daemon's).
extern common::Shared<uint16_t> SmfNoticePort;
// The public resolver address: set as a DNS server but given no host route.
extern common::Shared<std::string> PublicResolverAddress;

// The inner gateway's link-layer address of the static neighbour entry.
inline constexpr const char* kInnerGatewayMac = "02-50-F3-5D-2B-01";
inline constexpr const char* kDataAdapterName = "TalvoVirtualAdapter-2";

class TalVPN : public std::enable_shared_from_this<TalVPN> {
 public:
  // Guards dns, gateWayIp and DefAdaptorIdx.
  mutable std::shared_mutex mutex;
  std::string localIP;      // UE address ("" when the text was no address)
  std::string remoteIP;     // user-plane address
  std::string privateIP;    // inner address
  std::string TalEdgeAddr;  // edge server address
  std::string edgeText;     // the edge server text as given
  std::vector<std::string> dns;
  uint64_t context = 0;
  std::string gateWayIp;
  std::string smfGwIp;
  std::string talGateWayIp;
  uint64_t dataAdpIndex = 0;
  uint64_t ctlAdpIndex = 0;
  uint64_t mtuControl = 1252;
  uint64_t mtuData = 0;
  uint64_t DefAdaptorIdx = 0;
  uint64_t defMetric = 0;
  // Gateways (and their adapters) this tunnel used before the current one:
  // the teardown removes the edge pin and the Deny routes through each.
  std::vector<std::pair<std::string, uint64_t>> earlierGateways;
  std::string VirtualApatorName2 = kDataAdapterName;
  // The status checker's stop signal (closed to stop), ticker and last status.
  std::shared_ptr<base::Chan<bool>> checkNetworkStatus;
  std::shared_ptr<base::Ticker> networkStatusTimer;
  std::atomic<uint64_t> networkAdapterState{0};
  std::function<void(const std::string&)> handleEvent;
  std::mutex checkerMu;  // guards the checker's fields above and handleEvent

  void SetDNS(std::vector<std::string> list);
  base::Status Configure(std::function<void(const std::string&)> handleEvent);
  void Start() {}
  void Stop();
  std::string GetInterfaceName() const { return VirtualApatorName2; }
  // Makes this tunnel the current one.
  void SetTalVPN();
  // The package has no current tunnel.
  void UnSetTalVpn();

  // Teardown of the tunnel; always succeeds (failures are logged).
  base::Status RemoveRoutesSet2();
  // Deletes two routes the tunnel did not add, 15 s and 16 s after it starts
  // (clock time); runs on the calling task.
  void CleanupRoute(const std::string& innerAddress);

  // The internet-status checker of the data adapter (a task of its own).
  void StartCheckInternetStatus();
  void CheckInternetStatus(std::shared_ptr<base::Chan<bool>> stop, std::shared_ptr<base::Ticker> ticker);
  void CloseCheckInternetStatus();

  // Gateway fields under the lock.
  std::pair<std::string, uint64_t> Gateway() const;
  std::vector<std::string> DnsList() const;
};

// Creates the tunnel, registers its route handler and makes it current.
std::shared_ptr<TalVPN> NewTalVPN(const std::string& localIP, const std::string& remoteIP, const std::string& privateIP,
                                  const std::string& n3iwfHost);
// SetTalVPN on no tunnel: the current tunnel stays.
void SetTalVPN(const std::shared_ptr<TalVPN>& t);
// The current tunnel, read whole.
std::shared_ptr<TalVPN> CurrentTalVPN();

// The edge server's address of the configured tunnel.
void SetTEAddr(const std::string& addr);
std::string GetTEAddr();

// The active physical gateway and its interface index (0: none).
std::pair<std::string, uint32_t> GetSystemsActiveGatewayIp();
// The network's second address (its network address plus one).
base::Result<std::string> GetGateWay(const std::string& cidr);
std::string GetAdapterName(uint32_t index);
uint64_t GetDataAdaptorIndex();
uint64_t GetCtlAdaptorIndex();
base::Status SetTalvoAdapterMetric(uint64_t index, uint64_t metric);
base::Status sendSMfIpToIke(const std::string& text);
base::Status setMtuWinDataAdaptor(uint64_t mtu);
base::Status setMtuWinControlAdaptor(uint64_t mtu);
base::Status UnsetTunAdaptorDns(TalVPN& t);
void cleanup(TalVPN& t);

// The class-default mask of an IPv4 address (255.0.0.0, 255.255.0.0 or
// 255.255.255.0), as dotted text.
std::string ClassMask(const std::string& address);

// Installs the package's MTU setter as ueapp/common's SetMtuFun (done once
// at start; tests may call it again).
void Init();

}  // namespace tun
