// The controller's operations beyond the link: the session for the
// configured identity, the IKE daemon's configuration, registration start and
// stop, and the IKE event sink.
#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "talc-common/gen-subs/gensubs.h"
#include "ueapp/app/ikeconfig.h"
#include "ueapp/app/server.h"
#include "ueapp/common/cloud.h"

namespace app {

void UEUDPServer::PopulateNaiUE() {
  std::string supi = UeConfig ? UeConfig->Supi : "";
  std::string user, realm;
  if (!supi.empty()) {
    auto at = supi.find('@');
    user = supi.substr(0, at);
    if (at == std::string::npos) {
      realm = DefaultRealm;
    } else {
      std::string rest = supi.substr(at + 1);
      realm = rest.substr(0, rest.find('@'));
    }
  }
  gensubs::SafeSubsMap table;
  auto [suci, subs] = table.GenSingleSubsDataFromNaiSupi(gensubs::EAP_TLS, gensubs::ProtSchNull, user, realm);
  logger::Errorf("SupiFormat[{}], AuthType[{}], ProtSchemeId[{}], SUCIID[{}], UserName[{}], Realm[{}]",
                 static_cast<int>(gensubs::NAI), static_cast<int>(gensubs::EAP_TLS),
                 static_cast<int>(gensubs::ProtSchNull), UeConfig ? UeConfig->SuciID : 0, user, realm);
  logger::Errorf("SUCI : {}", suci);
  auto profile = std::make_shared<UEProfile>();
  profile->Suci = suci;
  profile->Supi = subs->Supi;
  profile->SequenceNumber = subs->SQN;
  profile->AuthenticationManagementField = subs->AMF;
  profile->PermanentKey = subs->Key;
  profile->OPc = subs->OPc;
  profile->Imei = "41970416360572081";
  profile->GuTi = "77572365086292761930";
  SetDefUeSess(NewUESess(this, "", std::move(profile)));
  logger::Error("Exiting: UEUDPServer:PopulateNaiUE");
}

void UEUDPServer::LoadIPSecConfig(const std::string& IKEServer, const std::string& userId, const std::string& remoteId,
                                  const std::vector<std::string>& localAddresses) {
  logger::Errorf("LoadIPSecConfig: {}", "windows");
  if (auto s = vici::LoadIkeCert("X509", "CA", common::IkeSubCACertWindows.Get()); !s) {
    logger::Errorf("Windows root ca LoadIkeCert ERROR : ={}", s.error());
  } else {
    logger::Error("SUCCESS !Windows sub ca LoadIkeCert ");
  }
  if (auto s = vici::LoadIkeConnections(GetIkeConfig(IKEServer, userId, remoteId, localAddresses)); !s) {
    logger::Errorf("LoadIkeConnections ERROR: {}", s.error());
    return;
  }
  std::lock_guard l(mu_);
  if (UeConfig) UeConfig->IkeServer = IKEServer;
}

void UEUDPServer::StartRegisterSessionWithIKE(std::optional<base::TimePoint> pauseFrom) {
  utils::Guarded(true, [&] {
    logger::Error("UEUDPServer: StartRegisterSessionWithIKE");
    std::shared_ptr<UESess> sess = GetDefUeSess();
    if (!sess) return;
    // Session work; the caller waits through the second before the
    // initiation, as it always did.
    sess->RunToEnd([&](std::shared_ptr<void> done) { startRegistration(sess, pauseFrom, std::move(done)); });
  });
}

void UEUDPServer::startRegistration(const std::shared_ptr<UESess>& sess, std::optional<base::TimePoint> pauseFrom,
                                    std::shared_ptr<void> done) {
  if (sess->GetState() != IDLE) {
    logger::Errorf("UE Registering Failed..Expecting UEState[{}], Found[{}]", IDLE, sess->GetState());
    return;
  }
  // The second before the initiation is counted from here (or from the
  // caller's mark): the access report and the ending of former SAs below run
  // inside it instead of before it.
  const base::TimePoint from = pauseFrom.value_or(base::Now());
  sess->NoteRegistrationStart(TimeStampinMS());
  sess->StartTimer(RegistrationTimer, UeConfig ? UeConfig->RegTimerVal : 40);
  sess->changeUeState(REGISTERING);
  std::string ikeServer;
  {
    std::lock_guard cl(mu_);
    ikeServer = UeConfig ? UeConfig->IkeServer : "";
  }
  std::string smart = common::SmartServerAddr.Get();
  if (!smart.empty() && ikeServer == smart) {
    logger::Error("Log User Access");
    LogUserAccessFunc report = LogUserAccessHook.Get();
    base::Status s = report ? report() : base::Ok();
    if (!s) {
      base::Error wrapped = base::Errorf("Failed to log user access report. ERROR: {} ", s.error());
      uint32_t type = s.error().Is(common::ErrSupiNotSet) ? 11 : 10;
      sess->doFailure(wrapped, type);
      return;
    }
  }
  StopRegisterSessionWithIKE();
  // The rest of the second lets the session go: its timer, the IKE events
  // of the SAs just terminated and the core's calls are handled meanwhile.
  const UESess::PauseMark mark = sess->markPause();
  base::IgnoreError(
      sess->afterPause(UESess::pauseLeft(base::Second, from),
                       [sess, mark, ikeServer, done = std::move(done)] {
                         if (!sess->unchangedSince(mark)) {
                           logger::Errorf(
                               "UE_LOG: IKE[{}] not initiated: the session went from [{}] to [{}] during the delay",
                               "taledge", REGISTERING, sess->GetState());
                           return base::Ok();
                         }
                         logger::Errorf("UE_LOG: Initiating IKE[{}] Connection to [{}]", "taledge", ikeServer);
                         if (auto s = vici::InitiateIke("taledge", "taledge", 3, -1); !s) {
                           logger::Errorf("UE_LOG: Initiating IKE[{}] failed..ERROR: {}", "taledge", s.error());
                         }
                         logger::Error("UEUDPServer: Exiting: StartRegisterSessionWithIKE");
                         return base::Ok();
                       }),
      "the initiation logs its own outcome");
}

void UEUDPServer::StopRegisterSessionWithIKE() {
  logger::Error("Entering: StopRegisterSessionWithIKE");
  auto sas = vici::GetAllIkeSa();
  if (!sas) {
    logger::Errorf("Failed to execute ViciCommand[{}]...ERROR: {}", vici::CmdListSas, sas.error());
    return;
  }
  logger::Errorf("list-sas len = [{}]", sas->size());
  for (const auto& sa : *sas) {
    logger::Errorf("Terminating IKE = [{}]", sa.Name);
    vici::TerminateRequest r;
    r.Ike = sa.Name;
    r.LogLevel = 3;
    r.Timeout = -1;
    if (auto s = vici::TerminateConn(r); !s) {
      logger::Errorf("Failed to terminate IKE[{}]..ERROR: {}", sa.Name, s.error());
    }
  }
  logger::Error("Exiting: StopRegisterSessionWithIKE");
}

void UEUDPServer::SendPDURelReq() {
  logger::Error("UeSess: SendPDURelReq");
  if (auto sess = GetDefUeSess()) sess->SendPDURelReq();
  logger::Error("UeSess: Exiting: SendPDURelReq");
}

void UEUDPServer::postViciEvent(std::shared_ptr<ViciEventMsg> ev) {
  auto item = std::make_shared<UEMsg>();
  item->viciMsg = std::move(ev);
  std::shared_ptr<UESess> sess = GetDefUeSess();
  if (!sess) return;
  if (!sess->TakesItems()) return;
  logger::Errorf("Sending message on DefSess[{}].Receive ", fmt::ptr(sess.get()));
  sess->PostItem(std::move(item));
}

base::Status UEUDPServer::HandleIkeUpDownEvent(const vici::IKENetStatus& s) {
  logger::Tracef("IKE SA state changed (name={}): [{}] ID[{}]", s.ConnName, s.ConnStatus, s.ConnID);
  auto ev = std::make_shared<ViciEventMsg>();
  ev->eventType = vici::EventIkeUpDown;
  ev->ikeStatus = s;
  postViciEvent(std::move(ev));
  return base::Ok();
}

base::Status UEUDPServer::HandleChildUpDownEvent(const vici::IKEChildStatus& s) {
  logger::Tracef("IKE SA[{}] Child SA[{}] status changed : [{}] ID[{}] State[{}]", s.IkeConnName, s.ConnName,
                 s.ConnStatus, s.ConnID, s.ConnState);
  auto ev = std::make_shared<ViciEventMsg>();
  ev->eventType = vici::EventChildUpDown;
  ev->childStatus = s;
  postViciEvent(std::move(ev));
  return base::Ok();
}

base::Status UEUDPServer::HandleIkeRekeyEvent(const vici::IkeRekeyStatus& s) {
  auto ev = std::make_shared<ViciEventMsg>();
  ev->eventType = vici::EventIkeRekey;
  ev->ikeRekeyStatus = s;
  postViciEvent(std::move(ev));
  return base::Ok();
}

base::Status UEUDPServer::HandleChildRekeyEvent(const vici::ChildRekeyStatus& s) {
  auto ev = std::make_shared<ViciEventMsg>();
  ev->eventType = vici::EventChildRekey;
  ev->childRekeyStatus = s;
  postViciEvent(std::move(ev));
  return base::Ok();
}

namespace {

// Serves one error event of the IKE daemon; true when it started the health
// check, which the events after it wait 5 s for.
bool serveErrorEvent(UEConfig& c, vici::ViciEventType t, const base::Error& err) {
  // The configuration is locked only to read and set the flag, so that its
  // other readers (the session, the core) go on during the pause.
  std::lock_guard l(c.lock);
  logger::Errorf("HandleErrorEvent[{}]: ERROR: {}", t, err);
  if (c.ViciErrorEvent.load()) {
    logger::Errorf("HandleErrorEvent:ViciErrorEvent flag [{}],Routine is already checking error", base::GoBool(true));
    return false;
  }
  logger::Errorf("HandleErrorEvent:ViciErrorEvent flag [{}],Routine will check ipsec status event",
                 base::GoBool(false));
  c.ViciErrorEvent = true;
  if (auto check = c.IpSecStatus) utils::GoGuarded(check);
  return true;
}

}  // namespace

void UEUDPServer::HandleErrorEvent(vici::ViciEventType t, base::Error err) {
  if (!UeConfig) return;
  // Events are served one after the other, each after the pause of the one
  // before; an event that comes during a pause waits in the queue, and its
  // caller goes on.
  std::lock_guard l(errorEvents_->mu);
  if (errorEvents_->pausing) {
    errorEvents_->waiting.push_back({t, std::move(err)});
    return;
  }
  if (serveErrorEvent(*UeConfig, t, err)) pauseErrorEvents(errorEvents_, UeConfig);
}

void UEUDPServer::pauseErrorEvents(const std::shared_ptr<ErrorEvents>& events, const std::shared_ptr<UEConfig>& config) {
  events->pausing = true;
  // The pause is a sleep on the clock by a task of its own; then the events
  // that came meanwhile, in order, until one of them starts a check again.
  base::Go([events, config] {
    base::GetClock().Sleep(5 * base::Second);
    std::lock_guard l(events->mu);
    events->pausing = false;
    while (!events->waiting.empty()) {
      auto [t, err] = std::move(events->waiting.front());
      events->waiting.pop_front();
      if (serveErrorEvent(*config, t, err)) {
        pauseErrorEvents(events, config);
        return;
      }
    }
  });
}

}  // namespace app
