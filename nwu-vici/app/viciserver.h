// The VICI session server: the IKE component of an N3IWF, the service
// "n3iwf-ike" on the message router. It keeps one session per IKE SA of the
// IKE daemon, keyed by the context id (the IKE SA's unique id), and hands the
// sessions their inputs: requests of the session manager from the router
// server, messages of the NWu side from the NWu endpoint, and IKE daemon
// events from its event sink (the IKE command adapter). It remembers, per
// remote identity, the data of the last session made for it, so that a UE
// that comes back under a new IKE SA has its old context cleaned up.
//
// The sessions run on strands of one worker pool; posting to a session never
// waits, so routing runs on the task that received the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/base/error.h"
#include "common/base/workerpool.h"
#include "nwu-vici/app/events.h"
#include "nwu-vici/app/ike_cmd.h"
#include "nwu-vici/app/nwuconfig.h"
#include "nwu-vici/app/udp_server.h"
#include "nwu-vici/app/vicisession.h"
#include "talmw/msgrouter/client.h"
#include "talmw/msgrouter/server.h"
#include "talmw/mwmain/mwcomps.h"

namespace vici {

// Per remote identity, a copy of the data of the last session made for it.
// Each operation takes the lock for writing.
class ViciDataCache {
 public:
  std::optional<VICISessData> GetSessDataByRemoteId(const std::string& remoteId);
  void SetSessDataByRemoteId(const std::string& remoteId, VICISessData data);
  void DeleteSessDataByRemoteId(const std::string& remoteId);

 private:
  std::mutex mutex;
  std::map<std::string, VICISessData> cache;
};

// Settings of whoever makes the server.
struct VICIServerSettings {
  // The NWu endpoint's listen address ("host:port") and the only address it
  // takes datagrams from.
  std::string NwuListen = "127.0.0.1:0";
  std::string NwuAddress = kDefaultNWuAddress;
  // The workers that run the sessions.
  std::size_t Workers = 8;
  // The router server's options for StartServer (TLS, listen report,
  // shutdown); the tracer is the middleware's.
  msgrouter::Options RouterOptions;
};

class VICIServer {
 public:
  // `comps`: the middleware components (session database, timer service,
  // tracer, metrics, event poster); `router`: the client of every message to
  // the session manager; `cmd`: the IKE daemon commands, which also become
  // the server's event sink.
  VICIServer(mwmain::MWComps comps, std::shared_ptr<msgrouter::Client> router, std::shared_ptr<VICIIKECmd> cmd,
             VICIServerSettings settings = {});
  // Ends the event listeners and the NWu endpoint, then lets the inputs the
  // sessions have taken run out; later ones are dropped. The creator first
  // stops the router server and joins the tasks it started (StartServer,
  // StartUdpServer).
  ~VICIServer();
  VICIServer(const VICIServer&) = delete;
  VICIServer& operator=(const VICIServer&) = delete;

  // Runs the router server on `port` ("host:port") until serving ends; then
  // keeps it in GrpcServer and returns how serving ended.
  base::Status StartServer(const std::string& port);

  // The router server's callback: routes one request of the session manager
  // and returns at once.
  base::Status ProcessMessageCb(msgrouter::Message msg);
  // Accepts only the authenticated session manager, counts gauge 38.
  base::Status processMessage(msgrouter::Message msg);
  // Posts the request to the session of its destination context.
  base::Status processSessMessage(msgrouter::Message msg);

  // The NWu endpoint's dispatch: the session of the context (made when there
  // is none) takes the message.
  void udpHandleRxMsg(uint64_t ctxtID, VICIUDPMsg msg, const UDPAddr& sender);

  // Finds or makes the session of a context; never none. With a remote
  // identity, first cleans up the identity's stale context, then caches the
  // session's data under it.
  std::shared_ptr<VICISession> GetVICISession(uint64_t ctxtID, const std::string& remoteId);
  std::shared_ptr<VICISession> getCtxtSessFromMap(uint64_t ctxtID);
  // Adds the session and registers this instance as the context's owner.
  void addCtxtSessToMap(uint64_t ctxtID, std::shared_ptr<VICISession> session);
  // Deletes the context's checkpoint key and takes it out of the map.
  void RemoveVICISession(uint64_t ctxtID);
  // Asks the session manager to clean up a stale context, then clears it.
  void invalidateCtxt(const VICISessData& sessData);

  // The sessions in the map.
  std::size_t SessionCount();

  // The event manager that hands the IKE daemon's events to VICICmd; the
  // creator starts its listeners (ListenAllEvents).
  ViciEventManager& EventManager() { return *eventManager_; }
  // What the sessions use of the server.
  const std::shared_ptr<const VICISessOwner>& Owner() const { return owner_; }

  mwmain::MWComps MwComps;
  ViciDataCache ViciRemoteIdToViciDataCache;
  std::shared_ptr<msgrouter::Client> MsgRouter;
  std::shared_ptr<VICIIKECmd> VICICmd;
  NwuConfig Config;
  // The NWu endpoint; the creator runs StartUdpServer on a task of its own.
  std::unique_ptr<VICIUDPServer> UDPSrv;
  // The router server once StartServer's serving has ended.
  std::shared_ptr<msgrouter::Server> GrpcServer;

 private:
  // Routes a request again after its session refused it (cleared meanwhile);
  // `refused` is not taken again.
  base::Status route(msgrouter::Message msg, const VICISession* refused);

  const VICIServerSettings settings_;
  std::unique_ptr<base::WorkerPool> pool_;
  // The pool as the sessions' strands reach it: none once the server ends,
  // so that a late timer expiry is dropped instead of reaching a pool that
  // is gone.
  struct PoolRef {
    std::mutex mu;
    base::WorkerPool* pool = nullptr;
  };
  std::shared_ptr<PoolRef> poolRef_ = std::make_shared<PoolRef>();
  std::shared_ptr<const VICISessOwner> owner_;

  std::shared_mutex VICISessMapMutex;
  std::unordered_map<uint64_t, std::shared_ptr<VICISession>> VICISessMap;

  std::unique_ptr<ViciEventManager> eventManager_;
};

}  // namespace vici
