// The session server's sink of the IKE daemon's SA events: an IKE SA coming
// up makes (or finds) its context's session, one going down asks the session
// manager to clean the context up; both, and child SA events of sessions
// with an accepted creation request, become inputs of the session.
#include <string>

#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "nwu-vici/app/ike_cmd.h"
#include "nwu-vici/app/viciserver.h"
#include "talmw/metrics/metrics.h"

namespace vici {

namespace {

// The pause before a child SA down event is handled.
constexpr base::Duration kChildDownDelay = 5 * base::Millisecond;

void PostStatusEvent(VICIServer& srv, VICISession& sess, const std::string& tag, const std::string& reason) {
  LogEventInfo info;
  info.ProcType = ProcTypeIke;
  info.ProcResult = "Success";
  info.Reason = reason;
  info.State = sess.CurState();
  info.CtxtID = sess.CtxtID();
  info.UserID = sess.UserID();
  info.Name = srv.Config.TalEdgeName();
  logger::Tracef("IKE SA: logEvent {}:",
                 fmt::format("{{ProcType:{} ProcResult:{} Reason:{} State:{} CtxtID:{} "
                             "UserID:{} Name:{}}}",
                             static_cast<int>(info.ProcType), info.ProcResult, info.Reason,
                             static_cast<int>(info.State), info.CtxtID, info.UserID, info.Name));
  LogEventSess(*srv.Owner(), tag, info);
}

}  // namespace

base::Status VICIIKECmd::HandleChildRekeyEvent(const ChildRekeyStatus&) {
  logger::Trace("ViciCmd: HandleChildRekeyEvent");
  return {};
}

base::Status VICIIKECmd::HandleIkeRekeyEvent(const IkeRekeyStatus&) {
  logger::Trace("ViciCmd: HandleIkeRekeyEvent");
  return {};
}

void VICIIKECmd::HandleErrorEvent(ViciEventType t, base::Error err) {
  logger::Errorf("HandleErrorEvent[{}] ERROR: {}", String(t), err);
}

base::Status VICIIKECmd::HandleIkeUpDownEvent(const IKENetStatus& status) {
  logger::Trace("ViciCmd: HandleIkeUpDownEvent");
  VICIServer* srv = Srv.load();
  std::shared_ptr<VICISession> sess;
  if (status.ConnStatus == "UP") {
    if (srv) sess = srv->GetVICISession(status.ConnID, status.RemoteID);
    if (srv) metrics::TalMetrics::IncrementGauge(srv->MwComps.Metrics.get(), GaugeSessIkeUp);
  } else {
    if (srv) sess = srv->getCtxtSessFromMap(status.ConnID);
    if (srv) metrics::TalMetrics::IncrementGauge(srv->MwComps.Metrics.get(), GaugeSessIkeDown);
  }
  if (!sess) {
    return base::Failf("*********ERROR: IKE Session for Conn[{}: {}] Not found*******", status.ConnID, status.ConnName);
  }
  logger::Infof("IKE SA state changed (name={}): [{}] ID[{}]", status.ConnName, status.ConnStatus, status.ConnID);

  base::Status result;
  // The manager hears of the context's end before the session clears it.
  if (status.ConnStatus == "DOWN" && sess->CurState() == VICIStateConnected) result = sess->sendCleanupCtxtToSess();

  IKEStatusMsg msg;
  msg.IkeStatus = status;
  if (!sess->PostIKEEvent(std::move(msg))) logger::Debugf("IKE event for cleared Ctxt[{}] dropped", status.ConnID);
  PostStatusEvent(*srv, *sess, "IKE-SA-STATUS", "IKE-SA-" + status.ConnStatus);
  return result;
}

base::Status VICIIKECmd::HandleChildUpDownEvent(const IKEChildStatus& status) {
  logger::Trace("ViciCmd: HandleChildUpDownEvent");
  VICIServer* srv = Srv.load();
  metrics::TalMetrics* gauges = srv ? srv->MwComps.Metrics.get() : nullptr;
  if (status.ConnStatus == "UP") {
    metrics::TalMetrics::IncrementGauge(gauges, GaugeSessChildUp);
  } else {
    metrics::TalMetrics::IncrementGauge(gauges, GaugeSessChildDown);
    base::Sleep(kChildDownDelay);
  }
  logger::Tracef("Ctxt[{}] Lookup", status.IkeID);
  std::shared_ptr<VICISession> sess = srv ? srv->getCtxtSessFromMap(status.IkeID) : nullptr;
  if (!sess) {
    logger::Warnf("Event[{}]: ERROR: *********ERROR: VICI CTXT[{}: {}] Child[{}: {}] session not found*********",
                  String(EventChildUpDown), status.IkeID, status.IkeConnName, status.ConnID, status.ConnName);
    return {};
  }
  if (!sess->Active()) return {};
  logger::Tracef("Send msg for Ctxt[{}] to Sess", status.IkeID);
  PostStatusEvent(*srv, *sess, "CHILD-SA-STATUS", "CHILD-SA-" + status.ConnStatus);
  IKEStatusMsg msg;
  msg.ChildStatus = status;
  if (!sess->PostIKEEvent(std::move(msg))) logger::Debugf("Child event for cleared Ctxt[{}] dropped", status.IkeID);
  return {};
}

}  // namespace vici
