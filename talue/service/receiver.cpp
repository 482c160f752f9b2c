/*
 * Takes UE events off the queue one at a time and turns each into a state refresh, a JSON message,
 * for codes other than success also route removal and a cloud report, and then a reaction. The
 * reaction is chosen by code in React, which handles some codes itself and hands the rest to
 * Policy or RetryUncounted; these end in Retry, in Reset or in nothing. The steps share
 * isReconnect, retryCounter and tcommon::IsReconnectRunning with the reconnect task, and the user
 * configuration record with the rest of the service. The record is written before a reset or a
 * logout is called.
 */
#include "talue/service/receiver.h"

#include "common/base/json.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "talue/common/diagnostics.h"
#include "talue/common/events.h"
#include "talue/common/reconnect.h"
#include "talue/service/bringup.h"
#include "talue/service/commands.h"
#include "talue/service/lifecycle.h"
#include "talue/service/root.h"
#include "talue/service/status.h"
#include "ueapp/app/config.h"
#include "ueapp/app/events.h"
#include "ueapp/common/alwaysconnected.h"
#include "ueapp/common/cloud.h"

namespace talue {

namespace {

// The body may run after the caller has returned, so it must own what it captures. Installing a go
// hook lets a test run tasks inline or hold them back.
void Go(const Root& h, std::function<void()> body) {
  if (h.go)
    h.go(std::move(body));
  else
    utils::GoGuarded(std::move(body));
}

void StartIKEEXT(const Root& h) {
  if (h.startIKEEXTSvc) h.startIKEEXTSvc();
}

// Sets "connected", writes the record and resets the service (which ends
// the process in the service).
void Reset(const Root& h) {
  auto cfg = GetUserConfig();
  // After a user's disconnect the restarted service stays disconnected.
  cfg->With([](auto& c) { c.Connected = !c.UserDisconnected; });
  // Must come before the reset: once the process ends, only the written record tells the restarted
  // service whether to connect.
  base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
  if (h.resetService)
    base::IgnoreError(h.resetService(), "ResetService reports no error: it logs what it does and ends the process");
  else
    logger::Error("ResetService is not set");
}

// After the user's Disconnect a restart must not connect again.
void KeepDisconnected() {
  auto cfg = GetUserConfig();
  cfg->With([](auto& c) { c.Connected = false; });
  base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
}

// Starts one reconnect task. Callers check IsReconnectRunning first; this function only sets it,
// and leaves it untouched when it returns early for a missing hook or a user's stop.
void Retry(const Root& h, uint32_t waitSec, int64_t counter) {
  if (!h.tryWaitAndReconnect) return;
  if (tcommon::UserStoppedReconnect("UeEventReceiver")) return;
  bool ipv6 = GetUserConfig()->With([](auto& c) { return c.IPv6; });
  // Marked before the task starts: the next event may be read before the
  // worker runs, and must see that a reconnect is under way.
  tcommon::IsReconnectRunning = true;
  // The hooks are captured as copies because h belongs to the receiver's current event and may be
  // gone when the task runs.
  Go(h, [f = h.tryWaitAndReconnect, c = h.connect, ipv6, waitSec, counter] {
    f(c, &isReconnect, ipv6, waitSec, counter);
  });
}

// The route and DNS information into the log (when automatic log upload is
// on), so the next upload holds the network state of the failure.
void LogDump() {
  // Moves the counter one past the limit: 402 with always-connected off stops at 3 retries and
  // leaves 4 here. This happens even when log upload is off.
  ++retryCounter;
  auto cfg = GetUserConfig();
  if (cfg->With([](auto& c) { return c.EnableAutoLogUpload; })) {
    tcommon::DumpRouteAndDnsInfo();
    base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
  }
}

void CloudEvent(const Root& h, const std::string& details) {
  Go(h, [details] {
    base::IgnoreError(common::LogEventUpdate("UeEvent", "Failed", "Reconnect failing reached maxRetry", "", details, "", ""),
                      "a report to the cloud is best effort");
  });
}

// Does nothing while no user configuration or always-connected record is present.
void UpdateSince(bool connected) {
  auto cfg = common::userConfig.Get();
  auto ac = cfg ? cfg->GetAlwaysConnectedConfig() : nullptr;
  if (!ac) return;
  if (connected)
    ac->UpdateConnectedSince();
  else
    ac->UpdateDisconnectedSince();
}

// The limits are how many counted retries a code allows with always-connected on and off. All
// codes share one retryCounter, so a run of mixed failures is counted together and measured
// against the limit of the latest code.
struct PolicyRow {
  uint32_t code;
  const char* name;
  int64_t onLimit, offLimit;
};

// The policy for 401, 402, 415, 416 and 417 (both always-connected columns).
void Policy(const Root& h, const app::UeEvent& ev) {
  using tcommon::MaxRetry;
  static const PolicyRow rows[] = {
      {app::UeEventCodeRegistrationFailed, "UeEventCodeRegistrationFailed", MaxRetry, MaxRetry},
      {app::UeEventCodeAuthenticationFailed, "UeEventCodeAuthenticationFailed", MaxRetry - 2, MaxRetry - 2},
      {app::UeEventCodeTcpConnectionFailed, "UeEventCodeTcpConnectionFailed", MaxRetry, MaxRetry - 1},
      {app::UeEventCodeEap5GStartNotReceived, "UeEventCodeEap5GStartNotReceived", MaxRetry - 2, MaxRetry - 3},
      {app::UeEventCodeAssignVIPFailed, "UeEventCodeAssignVIPFailed", 3, 2},
  };
  const PolicyRow* row = nullptr;
  for (const auto& r : rows)
    if (r.code == ev.Code) row = &r;
  // Codes without a row, such as 408 or 413, end here and leave the counter and flags as they
  // were.
  if (!row) return;
  StartIKEEXT(h);
  if (tcommon::UserStoppedReconnect("UeEventReceiver")) {
    // The user's stop ends the cycle, so a later failure starts counting from zero.
    retryCounter = 0;
    KeepDisconnected();
    return;
  }
  // Set even if no new retry starts below, so that the next SessionConnected clears the counter.
  isReconnect = true;
  bool always = GetUserConfig()->With([](auto& c) { return c.AlwaysConnected; });
  logger::Infof("Received Event:{} , isReconnect = [{}], AlwaysConnected = [{}]", row->name, isReconnect.load(),
                always);
  // Failures that arrive during a running reconnect are not counted: three 401 events with the
  // counter at 1 leave it at 1.
  if (tcommon::IsReconnectRunning.load()) {
    logger::Infof("Event:{}, Reconnect is already in Progress !!", row->name);
    return;
  }
  int64_t c = retryCounter.load();
  int64_t limit = always ? row->onLimit : row->offLimit;
  // Example for 401 with always-connected off and a limit of 5: counters 0 to 4 give waits of 15,
  // 30, 45, 60 and 75 seconds, and the sixth event finds 5 and falls through to the reset. With
  // always-connected on each wait is 10 seconds.
  if (c < limit) {
    retryCounter = c + 1;
    uint32_t wait = 10;
    if (!always && ev.Code == app::UeEventCodeRegistrationFailed) wait = static_cast<uint32_t>(15 * (c + 1));
    if (!always) logger::Infof("Event:{}, AlwaysConnected = [{}], Reconnect attempt[{}]", row->name, always, c + 1);
    Retry(h, wait, c + 1);
    return;
  }
  // The limit is reached: the end action.
  switch (ev.Code) {
    case app::UeEventCodeRegistrationFailed:
      // The other codes leave the counter at or above the limit, which shows only if the reset
      // hook returns.
      retryCounter = 0;
      if (always) logger::Error("Received Event:UeEventCodeRegistrationFailed:MAX Attempt Retried. Restarting ALL SVC");
      break;
    case app::UeEventCodeAuthenticationFailed:
      if (always) {
        logger::Errorf(
            "Event:UeEventCodeAuthenticationFailed, AlwaysConnected = [{}],Reconnect attempt[{}] Failed, Will "
            "resetService",
            always, c);
      } else {
        LogDump();
        CloudEvent(h, "Reconnect attempt failed in all 5 retry");
      }
      break;
    case app::UeEventCodeTcpConnectionFailed:
    case app::UeEventCodeAssignVIPFailed:
      if (!always) {
        LogDump();
        CloudEvent(h, "Reconnect attempt failed in all Maximum retry");
      }
      break;
    case app::UeEventCodeEap5GStartNotReceived:
      if (always)
        logger::Errorf(
            "Event:UeEventCodeEap5GStartNotReceived,retry max count calling Resetting all services !!,AlwaysConnected "
            "= "
            "[{}]",
            always);
      break;
    default: break;
  }
  Reset(h);
}

// 300 and 403: retry after 10 s with the counter as it stands.
void RetryUncounted(const Root& h) {
  // Unlike Policy, this leaves retryCounter alone.
  if (tcommon::UserStoppedReconnect("UeEventReceiver")) {
    KeepDisconnected();
    return;
  }
  if (tcommon::IsReconnectRunning.load()) {
    logger::Info("Event:UeEventCodePDUSetupFailed, Reconnect is already in Progress !!");
    return;
  }
  auto cfg = GetUserConfig();
  cfg->With([](auto& c) { c.Connected = true; });
  base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
  // No limit is checked on this path, so 300 and 403 by themselves never lead to Reset.
  Retry(h, 10, retryCounter.load());
}

// Runs on the receiver's thread, so the next event is not read until it returns. A success code is
// told apart by event name; names other than the two below change nothing here.
void React(const Root& h, const app::UeEvent& ev) {
  auto cfg = GetUserConfig();
  switch (ev.Code) {
    case app::UeEventCodeSuccess:
      if (ev.EventName == "SessionConnected") {
        cfg->With([](auto& c) { c.Connected = true; });
        UpdateSince(true);
        std::string addr = getServer().first;
        cfg->With([&](auto& c) { c.LastConnectedServer = addr; });
        tcommon::HandleAllowLanTraffic(true);
        base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
        if (h.removeTERoutes) h.removeTERoutes(cfg->GetTalvoServer(), false);
        // Without a reconnect under way the counter is kept: a plain connect with the counter at 3
        // leaves it at 3.
        if (isReconnect.load()) {
          logger::Infof("Reconnect attempt[{}] Success", retryCounter.load());
          isReconnect = false;
          retryCounter = 0;
        }
      } else if (ev.EventName == "SessionDisconnected") {
        StartIKEEXT(h);
        cfg->With([](auto& c) { c.Connected = false; });
        UpdateSince(false);
        tcommon::HandleAllowLanTraffic(false);
        base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
        if (h.removeTERoutes) h.removeTERoutes(cfg->GetTalvoServer(), true);
      }
      return;
    case app::UeEventCodeDataSessionReleased:
      StartIKEEXT(h);
      tcommon::HandleAllowLanTraffic(false);
      UpdateSince(false);
      // Set before the retry so that the SessionConnected it may bring resets the counter.
      isReconnect = true;
      RetryUncounted(h);
      return;
    case app::UeEventCodePDUSetupFailed:
      StartIKEEXT(h);
      isReconnect = true;
      logger::Infof("Received Event:UeEventCodePDUSetupFailed , isReconnect = [{}]", isReconnect.load());
      RetryUncounted(h);
      return;
    // These two failures only mark the record as not connected; no retry follows.
    case app::UeEventCodePDUReleaseFailed:
    case app::UeEventCodeDeRegistrationFailed:
      StartIKEEXT(h);
      cfg->With([](auto& c) { c.Connected = false; });
      base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
      return;
    case app::UeEventCodeLogout:
      StartIKEEXT(h);
      tcommon::HandleAllowLanTraffic(false);
      // The disconnect time is stamped only when this code arrives under the released name.
      if (ev.EventName == "DataSessionReleased") UpdateSince(false);
      base::IgnoreError(cfg->updateConfig(), "updateConfig logs its own failure; the record in memory stays right");
      if (h.logout)
        h.logout(true);
      else
        logger::Error("Logout is not set");
      return;
    default: Policy(h, ev); return;
  }
}

}  // namespace

// Returns at once when the configuration or its queue is missing.
void UeEventReceiver(std::shared_ptr<app::UEConfig> ue) {
  if (!ue || !ue->UeEvtRecv) return;
  logger::Info("UE Event Received");
  for (;;) {
    auto item = ue->UeEvtRecv->Recv();
    if (!item) return;  // the queue was closed
    auto ev = *item;
    if (!ev) continue;
    // A fault skips the remaining steps of this event, React included.
    utils::Guarded(true, [&] {
      logger::Infof("UeEventReceiver: Event Received : {}, code = [{}], eventName = [{}]", ev->UserMsg, ev->Code,
                    ev->EventName);
      isBusy = false;
      setCurrState(getConnStatus(), false);
      // Stays an empty object when the data does not parse or is another JSON type, such as [1,2].
      base::Json data = base::Json::object();
      auto parsed = base::ParseJson(ev->Data);
      if (parsed && parsed->is_object())
        data = *parsed;
      else
        logger::Errorf("UeEventReceiver: event data is not a JSON object, sent as {{}}: {}", ev->Data);
      // Done before React, since a reaction may end the process.
      std::string sent = tcommon::prepareJson(
          tcommon::EventObject(ev->EventName, ev->UserMsg, ev->DevMsg, static_cast<int64_t>(ev->Code), data));
      logger::Infof("Response: {}, Error:{}", sent, "<nil>");
      // Fetched anew for each event, so a newly installed root applies from the next one; holding
      // the pointer keeps h valid until the reaction ends.
      auto root = CurrentRoot();
      const Root& h = *root;
      if (ev->Code != app::UeEventCodeSuccess) {
        if (h.removeTERoutes) h.removeTERoutes(GetUserConfig()->GetTalvoServer(), true);
        // The event is copied because the task can outlive this pass of the loop.
        Go(h, [e = *ev] { base::IgnoreError(tcommon::LogUeEvent(e.EventName, e.UserMsg, e.DevMsg, e.Code, e.Data), "a report to the cloud is best effort"); });
      }
      React(h, *ev);
    });
  }
}

}  // namespace talue
