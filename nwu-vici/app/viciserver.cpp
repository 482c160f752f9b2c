#include "nwu-vici/app/viciserver.h"

#include <charconv>
#include <utility>
#include <vector>

#include "common/prototext/prototext.h"
#include "common/utils/logger/exit_line.h"
#include "common/utils/logger/log.h"
#include "tale-common/app-proto/taledge/taledgeproto.h"
#include "talmw/metrics/metrics.h"
#include "talmw/talerrors/talerrors.h"

namespace vici {

namespace {

using logger::ExitLine;

// A context id in decimal; 0 when the text is no decimal number.
uint64_t CtxtIDOf(const std::string& text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// A received request with its field names, for the log.
std::string RequestText(const msgrouter::Message& m) {
  return fmt::format("{{Msg:{{{}}} PeerSvcName:{}}}", prototext::String(m.Msg), m.PeerSvcName);
}

}  // namespace

// ---- the remote identity cache ----

std::optional<VICISessData> ViciDataCache::GetSessDataByRemoteId(const std::string& remoteId) {
  std::lock_guard l(mutex);
  auto it = cache.find(remoteId);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

void ViciDataCache::SetSessDataByRemoteId(const std::string& remoteId, VICISessData data) {
  std::lock_guard l(mutex);
  cache[remoteId] = std::move(data);
}

void ViciDataCache::DeleteSessDataByRemoteId(const std::string& remoteId) {
  std::lock_guard l(mutex);
  cache.erase(remoteId);
}

// ---- the server ----

VICIServer::VICIServer(mwmain::MWComps comps, std::shared_ptr<msgrouter::Client> router,
                       std::shared_ptr<VICIIKECmd> cmd, VICIServerSettings settings)
    : MwComps(std::move(comps)),
      MsgRouter(std::move(router)),
      VICICmd(std::move(cmd)),
      Config(MwComps.LogEvt),
      settings_(std::move(settings)),
      pool_(std::make_unique<base::WorkerPool>(settings_.Workers)) {
  UDPSrv = std::make_unique<VICIUDPServer>(
      settings_.NwuListen,
      [this](uint64_t ctxtID, VICIUDPMsg msg, const UDPAddr& sender) {
        udpHandleRxMsg(ctxtID, std::move(msg), sender);
      },
      settings_.NwuAddress);

  auto owner = std::make_shared<VICISessOwner>();
  owner->SendMessage = [router = MsgRouter](const msgrouter::StreamReq& req) -> base::Result<msgrouter::StreamRsp> {
    if (!router) return base::Fail(talerrors::ErrMsgSendFailed);
    return router->SendMessage(req);
  };
  owner->Cmds = SessCmdsOf(VICICmd);
  owner->SendToNwu = [this](std::span<const uint8_t> data, const UDPAddr& to) { return UDPSrv->SendTo(data, to); };
  owner->Sessdb = MwComps.Sessdb;
  owner->Timer = MwComps.Timer;
  owner->Metrics = MwComps.Metrics;
  owner->LogEvt = MwComps.LogEvt;
  owner->TalEdgeName = [this] { return Config.TalEdgeName(); };
  owner->TalCoreName = [this] { return Config.TalCoreName(); };
  owner->RemoveVICISession = [this](uint64_t ctxtID) { RemoveVICISession(ctxtID); };
  poolRef_->pool = pool_.get();
  owner->Pool = [ref = poolRef_](base::Strand::Task t) {
    std::lock_guard l(ref->mu);
    if (ref->pool) ref->pool->Post(std::move(t));
  };
  owner_ = std::move(owner);

  if (VICICmd) {
    VICICmd->Srv = this;
    if (!VICICmd->ViciServer) {
      VICICmd->ViciServer = [this] { return AlarmOwner{Config.TalCoreName(), Config.TalEdgeName(), MwComps.LogEvt}; };
    }
    eventManager_ = std::make_unique<ViciEventManager>(VICICmd);
  }
}

VICIServer::~VICIServer() {
  if (eventManager_) eventManager_->Shutdown();
  UDPSrv->Close();
  {
    std::lock_guard l(poolRef_->mu);
    poolRef_->pool = nullptr;
  }
  // The tasks already queued run (they may still reach the map and the
  // database) before the workers are joined.
  pool_.reset();
  // Dropped requests of a session that goes are routed again: not under the
  // map's lock.
  decltype(VICISessMap) sessions;
  {
    std::unique_lock l(VICISessMapMutex);
    sessions.swap(VICISessMap);
  }
  sessions.clear();
  if (VICICmd) VICICmd->Srv = nullptr;
}

base::Status VICIServer::StartServer(const std::string& port) {
  logger::Trace("Entering VICIServer:StartServer");
  ExitLine exit{"Exiting VICIServer:StartServer"};
  msgrouter::Options opts = settings_.RouterOptions;
  opts.TalTracer = MwComps.Tracer;
  auto srv = msgrouter::NewServer(port, opts, [this](msgrouter::Message m) { return ProcessMessageCb(std::move(m)); });
  if (!srv) return base::Fail(srv.error());
  GrpcServer = *srv;
  return {};
}

base::Status VICIServer::ProcessMessageCb(msgrouter::Message msg) {
  logger::Trace("Entering VICIServer:ProcessMessageCb");
  ExitLine exit{"Exiting VICIServer:ProcessMessageCb"};
  // Routing only queues the request on its session: it never waits for the
  // session, so it runs on the stream's task and keeps the stream's order.
  base::IgnoreError(processMessage(std::move(msg)), "a request that cannot be routed is logged there");
  return {};
}

base::Status VICIServer::processMessage(msgrouter::Message msg) { return route(std::move(msg), nullptr); }

base::Status VICIServer::route(msgrouter::Message msg, const VICISession* refused) {
  logger::Trace("Entering VICIServer:processMessage");
  ExitLine exit{"Exiting VICIServer:processMessage"};
  logger::Infof("processMessage: SrcSvc:{}", msg.Msg.src().svcname());
  // The sender is the service its certificate names, not what the request
  // says of itself.
  if (msg.PeerSvcName != kN3iwfSessServiceName || msg.Msg.src().svcname() != kN3iwfSessServiceName) {
    logger::Errorf("Message from Unexpected Source Node:{}", RequestText(msg));
    return base::Fail(talerrors::ErrUnexpectedSrc);
  }
  metrics::TalMetrics::IncrementGauge(MwComps.Metrics.get(), GaugeSessRequestRouted);

  logger::Trace("Entering VICIServer:processSessMessage");
  ExitLine exitSess{"Exiting VICIServer:processSessMessage"};
  logger::Debugf("Message Received from SESS with (dstCtxtID {}, svcName {} srcCtxtID {})", msg.Msg.dst().svcctxtid(),
                 msg.Msg.src().svcname(), msg.Msg.src().svcctxtid());
  const uint64_t ctxtID = CtxtIDOf(msg.Msg.dst().svcctxtid());
  auto sess = getCtxtSessFromMap(ctxtID);
  // A session that refused the request is cleared: it is about to leave the
  // map, and the request must not meet it again.
  if (sess && sess.get() == refused) sess.reset();
  if (!sess) {
    if (msg.Msg.appmsgtype() != 7) logger::Errorf("ProcessMessage couldn't get viciSess:{}", msg.Msg.src().svcctxtid());
    return {};
  }
  const VICISession* target = sess.get();
  auto requeue = [this, target](msgrouter::Message back) {
    logger::Error("Channel closed, retrying message");
    base::IgnoreError(route(std::move(back), target), "a request that cannot be routed is logged there");
  };
  // A refused post hands the request back through `requeue` only when it
  // was queued; here it was not, so it is routed again at once.
  msgrouter::Message copy = msg;
  if (!sess->PostRequest(std::move(msg), requeue)) {
    logger::Error("Channel closed, retrying message");
    return route(std::move(copy), target);
  }
  logger::Debug("ProcessMessage Posted Message to VICISession");
  return {};
}

base::Status VICIServer::processSessMessage(msgrouter::Message msg) { return route(std::move(msg), nullptr); }

void VICIServer::udpHandleRxMsg(uint64_t ctxtID, VICIUDPMsg msg, const UDPAddr& sender) {
  logger::Trace("Entering VICIServer:udpHandleRxMsg");
  ExitLine exit{"Exiting VICIServer:udpHandleRxMsg"};
  auto sess = GetVICISession(ctxtID, "");
  if (!sess->PostNwuMsg(std::move(msg), sender)) {
    logger::Error("Channel closed, retrying message");
    return;
  }
  logger::Trace("udpHandleRxMsg: Posted Message to VICISession");
}

std::shared_ptr<VICISession> VICIServer::GetVICISession(uint64_t ctxtID, const std::string& remoteId) {
  logger::Trace("Entering VICIServer:GetVICISession");
  ExitLine exit{"Exiting VICIServer:GetVICISession"};
  if (!remoteId.empty()) {
    logger::Infof("remoteId:{}", remoteId);
    if (auto cached = ViciRemoteIdToViciDataCache.GetSessDataByRemoteId(remoteId)) {
      logger::Infof("cachedCtxtId[{}], current ctxtId[{}]", cached->CtxtID, ctxtID);
      if (cached->CtxtID != ctxtID) {
        logger::Infof("Found stale Ctxt Id[{}], invalidating it", cached->CtxtID);
        invalidateCtxt(*cached);
        ViciRemoteIdToViciDataCache.DeleteSessDataByRemoteId(remoteId);
      }
    }
  }

  std::shared_ptr<VICISession> sess;
  bool made = false;
  {
    // Finding and making are one step: one context never has two sessions.
    std::unique_lock l(VICISessMapMutex);
    auto it = VICISessMap.find(ctxtID);
    if (it != VICISessMap.end()) {
      sess = it->second;
    } else {
      sess = VICISession::NewVICISession(owner_, ctxtID, remoteId);
      logger::Infof("Adding Session in the map with CtxtID {}", ctxtID);
      VICISessMap.emplace(ctxtID, sess);
      made = true;
    }
  }
  // The route entry is registered outside the map's lock: it is a database
  // round trip, and every other input would wait for it.
  if (made && MwComps.Sessdb) (void)MwComps.Sessdb->AddRouteEntry(std::to_string(ctxtID));

  if (!remoteId.empty()) {
    VICISessData data = sess->Data();
    logger::Tracef("Caching sessData[{}] with CtxtId[{}] against remoteId[{}]", VICISessDataJson(data).dump(), ctxtID,
                   remoteId);
    ViciRemoteIdToViciDataCache.SetSessDataByRemoteId(remoteId, std::move(data));
  }
  return sess;
}

std::shared_ptr<VICISession> VICIServer::getCtxtSessFromMap(uint64_t ctxtID) {
  logger::Infof("getCtxtSessFromMap ctxtID: {}", ctxtID);
  std::shared_lock l(VICISessMapMutex);
  auto it = VICISessMap.find(ctxtID);
  return it == VICISessMap.end() ? nullptr : it->second;
}

void VICIServer::addCtxtSessToMap(uint64_t ctxtID, std::shared_ptr<VICISession> session) {
  logger::Infof("Adding Session in the map with CtxtID {}", ctxtID);
  {
    std::unique_lock l(VICISessMapMutex);
    VICISessMap[ctxtID] = std::move(session);
  }
  if (MwComps.Sessdb) (void)MwComps.Sessdb->AddRouteEntry(std::to_string(ctxtID));
}

void VICIServer::RemoveVICISession(uint64_t ctxtID) {
  logger::Infof("RemoveVICISession CtxtId: {}", ctxtID);
  if (MwComps.Sessdb) {
    if (auto st = MwComps.Sessdb->DelKeyValue(VICISessKey(ctxtID)); !st)
      logger::Errorf("Failed to Delete Vici Ctxt[{}] entry from SessDB", ctxtID);
  }
  std::unique_lock l(VICISessMapMutex);
  VICISessMap.erase(ctxtID);
}

void VICIServer::invalidateCtxt(const VICISessData& sessData) {
  logger::Trace("Entering VICIServer:invalidateCtxt");
  ExitLine exit{"Exiting VICIServer:invalidateCtxt"};
  const uint64_t staleID = sessData.CtxtID;
  auto stale = getCtxtSessFromMap(staleID);
  // The cached copy was taken when the IKE SA came up, before the session
  // manager named its context: the session itself knows it now.
  const uint64_t sessCtxt = stale ? stale->SessCtxtID() : sessData.SessCtxtID;
  if (sessCtxt != 0) {
    taledgeproto::CleanupRegContextReq req;
    req.set_sesscntxt(sessCtxt);
    auto rsp = SendMsgToN3iwfSess(*owner_, staleID, sessCtxt, req, msgrouter::BiStreamReq,
                                  TaleSvcViciSessMsgTypeCleanupRegContextReq);
    if (!rsp) {
      logger::Errorf("Failed to send {} request for CtxtId[{}] to N3iwfSess..ERROR: {}",
                     static_cast<uint32_t>(TaleSvcViciSessMsgTypeCleanupRegContextReq), staleID, rsp.error());
      return;
    }
    if (rsp->status() != msgrouter::Ok) {
      logger::Errorf("Failed to Clear stale vici session for CtxtId[{}], ERROR: msgrouter reply status[{}]", staleID,
                     prototext::String(rsp->status()));
      return;
    }
  }
  // The manager let the context go (or never knew it): clear it.
  if (stale) {
    (void)stale->Clear();
  } else {
    RemoveVICISession(staleID);
  }
}

std::size_t VICIServer::SessionCount() {
  std::shared_lock l(VICISessMapMutex);
  return VICISessMap.size();
}

}  // namespace vici
