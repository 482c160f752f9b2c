// The UE application controller: the one process-wide object holding the UE
// configuration, the two local endpoints toward the IKE daemon's EAP-5G
// plug-in ("eap5G" for EAP, keys and completion; "vici" for child SA status)
// and the current UE session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "nwu-vici/app/events.h"
#include "ueapp/app/config.h"
#include "ueapp/app/session.h"
#include "ueapp/common/state.h"

namespace common {
struct SpeedLatTestConfig;
}

namespace app {

// An IPv4 address and port.
struct UdpAddr {
  std::string ip;
  uint16_t port = 0;
  std::string String() const;  // "127.0.0.1:6000"
  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};
// Parses "a.b.c.d:port".
std::optional<UdpAddr> ParseUdpAddr(const std::string& text);

class UdpSocket;
// Sends one datagram from the endpoint's socket.
base::Status SendDatagram(UdpSocket& sock, const UdpAddr& to, const std::vector<uint8_t>& buf);

// One local endpoint.
struct UDPServerParams {
  std::shared_ptr<UdpSocket> Conn;  // set by the listener
  std::string port;                 // the port as text (the bound one once listening)
  std::string address = "127.0.0.1";
  std::string service;  // "127.0.0.1:" + port
  std::string name;     // "eap5G" or "vici"

  // The sender of the last datagram accepted on this endpoint: the reply
  // address. Empty until the plug-in has spoken.
  std::optional<UdpAddr> SrcAddress() const;
  void SetSrcAddress(const UdpAddr& a);
  std::shared_ptr<UdpSocket> Socket() const;
  void SetSocket(std::shared_ptr<UdpSocket> s);
  std::string Service() const;
  std::string Port() const;
  void SetPort(const std::string& p);

 private:
  mutable std::mutex mu_;
  std::optional<UdpAddr> srcAddress_;
};

// The realm of an identity without "@" and the edge gateway's identity
// (settings with these defaults).
inline constexpr const char* kDefaultRealm = "corvanta.cloud";
inline constexpr const char* kDefaultEdgeIdentity = "edge.corvanta.cloud";

class UEUDPServer : public vici::ViciEventer {
 public:
  ~UEUDPServer() override;

  std::shared_ptr<UDPServerParams> eap5g;
  std::shared_ptr<UDPServerParams> vici;
  std::shared_ptr<app::UEConfig> UeConfig;
  std::shared_ptr<common::SpeedLatTestConfig> SpeedLatTestConfig;

  // The current session (read and replaced under the controller's lock).
  std::shared_ptr<UESess> GetDefUeSess();
  void SetDefUeSess(std::shared_ptr<UESess> s);

  // The plug-in's endpoint: the only sender either endpoint accepts, and
  // only while the socket bound there belongs to root; replies go only
  // there.
  const UdpAddr& PluginEndpoint() const { return plugin_; }

  // "eap5G" gives the EAP-5G endpoint, any other name the child-SA one.
  UDPServerParams* GetPort(const std::string& name);

  // The listener of one endpoint; returns only when the endpoint cannot be
  // opened, a read fails, or StopUDPServers was called.
  base::Status StartUDPServer(bool startIKE, const std::string& portName);
  // Turns one datagram into an item on the current session's queue.
  base::Status udpHandleRxMsg(const UdpAddr& srcaddr, std::span<const uint8_t> buf);

  // Closes the current session's queue and timer signal.
  void CleanupDefSess();
  // The same for `sess`, which may no longer be the current session.
  void CleanupSess(const std::shared_ptr<UESess>& sess);

  // Terminates every IKE SA the daemon lists.
  void StopRegisterSessionWithIKE();

  // Settings: the realm of an identity without one, and the identity of the
  // edge gateway the service core passes to LoadIPSecConfig.
  std::string DefaultRealm = kDefaultRealm;
  std::string EdgeIdentity = kDefaultEdgeIdentity;

  // A new current session for the configured identity.
  void PopulateNaiUE();
  // Loads the IKE CA certificate and the edge connection into the IKE daemon.
  void LoadIPSecConfig(const std::string& IKEServer, const std::string& userId, const std::string& remoteId,
                       const std::vector<std::string>& localAddresses = {});
  // Starts registration of the current session (IDLE only). The second's
  // pause before the initiation counts from `pauseFrom` when it is given (a
  // connect passes the time its command came, so its own preparation runs
  // inside that second), else from the registration start.
  void StartRegisterSessionWithIKE(std::optional<base::TimePoint> pauseFrom = std::nullopt);
  // Asks the current session to release its PDU session.
  void SendPDURelReq();

  // The IKE event sink.
  base::Status HandleChildRekeyEvent(const vici::ChildRekeyStatus& s) override;
  base::Status HandleChildUpDownEvent(const vici::IKEChildStatus& s) override;
  void HandleErrorEvent(vici::ViciEventType t, base::Error err) override;
  // Whether the pause after a started health check runs: error events that
  // come meanwhile wait for its end.
  bool ErrorEventsPausing() {
    std::lock_guard l(errorEvents_->mu);
    return errorEvents_->pausing;
  }
  base::Status HandleIkeRekeyEvent(const vici::IkeRekeyStatus& s) override;
  base::Status HandleIkeUpDownEvent(const vici::IKENetStatus& s) override;

  // Background tests (bgtests.cpp): the first loop of the chain, the three
  // loops (each run as a task of its own), the user's speed test and the
  // user's latency comparison around a fresh registration.
  void StartBackgroundTests();
  void StartGeoLatencyTest();
  void StartAppLatencyTest();
  void StartSpeedTest();
  void StartUserSpeedTest();
  void StartPingTest();

  // Datagrams the listeners refused (sender, port or context) since start.
  uint64_t RefusedDatagrams() const {
    return eapRefused_.Total() + viciRefused_.Total() + contextRefused_.Total();
  }

  // A port another process still holds ("address already in use": an
  // orphan of a former run, a daemon that is being stopped) is bound again
  // every BindRetryInterval of the process clock until BindRetryLimit has
  // passed; only then does the listener give up, with an error line.
  base::Duration BindRetryInterval = base::Second;
  base::Duration BindRetryLimit = base::Second * 10;

  // Ends both listeners (their sockets are shut down); for an orderly stop.
  void StopUDPServers();
  // Waits (real time, at most `limit`) until the endpoint is listening.
  bool WaitListening(const std::string& portName, std::chrono::milliseconds limit);

 private:
  friend std::shared_ptr<UEUDPServer> NewUDPServer(std::shared_ptr<app::UEConfig>, const std::string&,
                                                   const std::string&, const std::string&);
  // Why a datagram from `src` whose first octet is `msgID` (none: empty) is
  // refused on `ep`; empty when it is taken. Each endpoint takes its own
  // message types ("vici" only the child SA status, "eap5G" the rest), only
  // from the plug-in's address and port, and only when every socket that
  // could have sent from there belongs to root.
  std::string refusalOf(const UDPServerParams& ep, const UdpAddr& src, std::optional<uint8_t> msgID) const;
  // The registration start as the session's work: `done` goes with the
  // initiation after the second's pause.
  void startRegistration(const std::shared_ptr<UESess>& sess, std::optional<base::TimePoint> pauseFrom,
                         std::shared_ptr<void> done);
  // Puts an IKE event on the current session's queue, or drops it.
  void postViciEvent(std::shared_ptr<ViciEventMsg> ev);

  std::mutex mu_;  // guards DefUeSess
  // The IKE daemon's error events: whether the pause after a started health
  // check runs, and the events that came during it, in arrival order. The
  // pause's task holds it (and the configuration), not the server.
  struct WaitingEvent {
    vici::ViciEventType type;
    base::Error err;
  };
  struct ErrorEvents {
    std::mutex mu;
    bool pausing = false;
    std::deque<WaitingEvent> waiting;
  };
  std::shared_ptr<ErrorEvents> errorEvents_ = std::make_shared<ErrorEvents>();
  // Starts the 5 s pause after a started health check (`events` locked).
  static void pauseErrorEvents(const std::shared_ptr<ErrorEvents>& events, const std::shared_ptr<UEConfig>& config);
  std::shared_ptr<UESess> DefUeSess;
  UdpAddr plugin_;
  std::atomic<bool> stopping_{false};
  RefusalLog eapRefused_{"StartUDPServer[eap5G]: datagrams"};
  RefusalLog viciRefused_{"StartUDPServer[vici]: datagrams"};
  RefusalLog contextRefused_{"udpHandleRxMsg: messages of another context"};
};

// The default plug-in endpoint the service core hands the IKE daemon.
inline constexpr const char* kDefaultPluginEndpoint = "127.0.0.1:6000";

// Makes the controller, with the EAP-5G and child-SA ports ("0": any free
// port, known once listening) and the plug-in's endpoint, and stores it in
// `server`.
std::shared_ptr<UEUDPServer> NewUDPServer(std::shared_ptr<app::UEConfig> config, const std::string& port,
                                          const std::string& viciPort,
                                          const std::string& plugin = kDefaultPluginEndpoint);

// The one controller of the process.
extern common::Shared<std::shared_ptr<UEUDPServer>> server;

// The user access report, sent before a registration toward the public edge
// host name: LogUserAccess (useraccess.h), installed at start with
// InstallUserAccessHooks. Without one the report is skipped.
using LogUserAccessFunc = std::function<base::Status()>;
extern common::Shared<LogUserAccessFunc> LogUserAccessHook;

}  // namespace app
