#include "ui/services/ueapp.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QNetworkDatagram>
#include <QPointer>
#include <QUdpSocket>
#include <vector>

#include "common/base/clock.h"
#include "quill/widgets/ui_timer.h"
#include "ui/config/feature.h"
#include "ui/config/msg_codes.h"
#include "ui/config/request_timeouts.h"
#include "ui/config/settings.h"
#include "ui/services/loopback_udp.h"
#include "ui/services/tallog.h"
#include "ui/services/tallog_reporter.h"
#include "ui/services/tprefs.h"
#include "ui/services/tvpn.h"
#include "ui/utils/utils.h"
#include "ui/wire/service_wire.h"

namespace ui::ueapp {

namespace {

constexpr const char* kDefaultLogPathShown = "/var/log/talvo_service.log";
constexpr base::Duration kAnswerWait = base::Second;
constexpr base::Duration kTestDelay = base::Second * 3;
constexpr base::Duration kSyncPeriod = base::Second * 5;

struct Link {
  // The owner of the link's sockets and timers; deleting it ends them all.
  QObject* owner = nullptr;

  std::optional<QString> request;
  std::optional<UeappResponseHandler> handler;
  QPointer<kit::UiTimer> timer;
  QPointer<kit::UiTimer> syncTimer;
  bool logConfigWaiting = false;
  bool sendToStrongswan = true;

  QPointer<QUdpSocket> listener;
  EventListenerState listenerState;
  bool isListeningUdp = false;
  UeappEvent mostRecent;
  QString connectionState = "SessionDisconnected";
  std::weak_ptr<UeappSessionEventHandler> session;
  VersionCheckHandler versionCheck;
  bool kvdmChecked = false;
  std::function<void()> autoUploadHook;

  CommandToken token;
};

Link& L() {
  static Link l;
  if (!l.owner) l.owner = new QObject();
  return l;
}

TPrefs& prefs() { return TPrefs::getInstance(); }

void dropTimer(QPointer<kit::UiTimer>& t) {
  if (t) {
    t->cancel();
    t->deleteLater();
  }
  t = nullptr;
}

// A one-shot wait that removes its own timer once it has run.
void after(base::Duration d, std::function<void()> fn) {
  auto holder = std::make_shared<QPointer<kit::UiTimer>>();
  *holder = kit::UiTimer::once(L().owner, d, [holder, fn = std::move(fn)] {
    if (*holder) (*holder)->deleteLater();
    fn();
  });
}

QString nowMs() { return QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count()); }

QString text(const base::Json& j) { return QString::fromStdString(uiwire::RedactedText(j)); }

bool boolPref(const char* key) {
  auto v = prefs().getBool(key);
  return v && v->value_or(false);
}

bool testMode() { return boolPref("test_ue"); }

QString logPathShown() { return TalLog::logFilePath.isEmpty() ? QString(kDefaultLogPathShown) : TalLog::logFilePath; }

QString appVersion() {
  auto v = getVersion();
  if (!v) {
    TalLog::error("Error while reading the application version : " + QString::fromStdString(v.error().Text()));
    return {};
  }
  return v->value_or(QString());
}

void setPending(const QString& action, UeappResponseHandler h) {
  L().request = action;
  L().handler = std::move(h);
}

void flushLogConfig() {
  if (L().logConfigWaiting && L().request != QString("Config")) {
    L().logConfigWaiting = false;
    setLogConfig();
  }
}

void clearPending() {
  L().request.reset();
  L().handler.reset();
  flushLogConfig();
}

base::Json obj(std::initializer_list<std::pair<const char*, base::Json>> kv) {
  base::Json j = base::Json::object();
  for (auto& [k, v] : kv) j[k] = v;
  return j;
}

std::string s(const QString& q) { return q.toStdString(); }

std::string canned(const char* id, const char* user, const char* dev, base::Json data) {
  base::Json ev = obj({{"EventID", id}, {"UserMsg", user}, {"DevMsg", dev}, {"Code", 200}, {"Data", std::move(data)}});
  return obj({{"method", "event"}, {"args", obj({{"event", ev}})}}).dump();
}

// The socket of one request: kept until the service's answer arrives or 1 s passes.
void openSender(const std::string& bytes, bool printLog) {
  Link& l = L();
  auto* sock = new QUdpSocket(l.owner);
  if (!sock->bind(QHostAddress(QHostAddress::LocalHost), 0)) {
    TalLog::panic("Error while sending message to ueapp :" + sock->errorString());
    sock->deleteLater();
    return;
  }
  qint64 n = sock->writeDatagram(QByteArray::fromStdString(bytes), QHostAddress(QHostAddress::LocalHost),
                                 static_cast<quint16>(settings().commandPort));
  if (n < 0) {
    TalLog::panic("Error while sending message to ueapp :" + sock->errorString());
    sock->deleteLater();
    return;
  }
  if (printLog) TalLog::debug(QString::number(n) + " bytes sent.");
  QPointer<QUdpSocket> guard(sock);
  auto waitTimer = std::make_shared<QPointer<kit::UiTimer>>();
  auto close = [guard, waitTimer] {
    if (*waitTimer) {
      (*waitTimer)->cancel();
      (*waitTimer)->deleteLater();
    }
    if (guard) {
      guard->close();
      guard->deleteLater();
    }
  };
  QObject::connect(sock, &QUdpSocket::readyRead, sock, [guard, printLog, close] {
    bool answered = false;
    while (guard && guard->hasPendingDatagrams()) {
      QByteArray data = guard->receiveDatagram().data();
      if (!uiwire::IsUtf8(std::string_view(data.constData(), static_cast<std::size_t>(data.size())))) {
        TalLog::error("Error while reading the answer of ueapp : not UTF-8");
        continue;
      }
      auto a = uiwire::ReadAnswer(data.toStdString());
      if (!a) {
        TalLog::error("Error while reading the answer of ueapp : " + QString::fromStdString(a.error().Text()));
        continue;
      }
      answered = true;
      if (printLog)
        TalLog::debug("Answer of ueapp : " + QString::fromStdString(a->status) + " " +
                      QString::fromStdString(a->message));
      if (a->status == "FAIL" && a->message == "Unauthorized") L().token.refused();
    }
    if (answered) close();
  });
  *waitTimer = kit::UiTimer::once(l.owner, kAnswerWait, close);
}

void dispatch(const UeappEvent& ev) {
  Link& l = L();
  uiwire::Dispatch d = uiwire::ChooseDispatch(ev.eventID.toStdString());
  using K = uiwire::Dispatch::Kind;
  switch (d.kind) {
    case K::kAnswerSuccess:
      if (l.request == QString::fromStdString(d.action)) onSuccessEvent(ev);
      break;
    case K::kAnswerFailed:
      if (l.request == QString::fromStdString(d.action)) onFailedEvent(ev);
      break;
    case K::kBusy:
      if (l.request) {
        UeappResponseHandler h = l.handler.value_or(UeappResponseHandler{});
        h.busy();
        dropTimer(l.timer);
        clearPending();
      }
      break;
    case K::kDataSessionReleased:
      if (auto sh = l.session.lock()) sh->onDataSessionReleased(ev);
      break;
    case K::kReconnectSession:
      if (auto sh = l.session.lock()) sh->onReconnectSession(ev);
      break;
    case K::kUeappUninitialised:
      if (auto sh = l.session.lock()) sh->onUeappUninitialised();
      break;
    case K::kStatus:
      if (!l.request) {
        l.connectionState = ev.data.value("State").toString();
        if (auto sh = l.session.lock()) sh->onUeappStatus(ev);
      }
      break;
    case K::kKvdmVersion: {
      QString version = ev.data.value("Version").toString();
      if (version != "0.0.0") {
        l.kvdmChecked = true;
        checkVersionCompatibility(version);
      }
      break;
    }
    case K::kAutoLogUpload:
      TalLog::error("AUTO LOG UPLOAD DETECTED at Ueapp");
      autoUploadLog();
      break;
    case K::kDisconnectAccept:
      TalLog::trace("DISCONNECT ACCEPTED EVENT TRIGGERED");
      break;
    case K::kNone:
      break;
  }
}

void handleIncomingEvents(const uiwire::Event& we, const base::Json& object) {
  TalLog::trace("handleIncomingEvents");
  TalLog::debug("event : " + text(object));
  UeappEvent ev;
  ev.eventID = QString::fromStdString(we.eventID);
  ev.code = static_cast<int>(we.code);
  ev.userMsg = QString::fromStdString(we.userMsg);
  ev.devMsg = QString::fromStdString(we.devMsg);
  ev.data = QJsonDocument::fromJson(QByteArray::fromStdString(
                                        we.data.dump(-1, ' ', false, base::Json::error_handler_t::replace)))
                .object()
                .toVariantMap();
  ev.rawData = we.data;
  // Codes without a row keep the service's own text.
  if (we.code >= INT_MIN && we.code <= INT_MAX)
    if (auto m = MsgCodes::getMsg(static_cast<int>(we.code))) ev.userMsg = *m;
  L().mostRecent = ev;
  if (ev.eventID == "GetStatusSuccess") {
    if (boolPref("periodic_logs")) TalLog::debug("event : " + text(object));
  } else {
    TalLog::debug("event : " + text(object));
  }
  dispatch(ev);
}

void handleSpeedtestProgress(const base::Json& args) {
  TalLog::trace("handleSpeedTestProgress :" + text(args));
  TalLog::debug("args = " + text(args));
}

void onListenerReadable() {
  Link& l = L();
  loopback::readDatagrams(
      l.listener, "Error while handling incoming ueapp message :", [](const QString& text) { handleIncomingMessage(text); },
      [] { L().isListeningUdp = true; });
}

}  // namespace

// ---------------------------------------------------------------- the pending request

void sendMessage(const base::Json& request, bool printLog, bool doRequestTimeout) {
  Link& l = L();
  if (printLog) {
    base::Json shown = request;
    shown["token"] = "***";
    TalLog::trace("sendMessage");
    TalLog::error(text(shown));
  }
  if (doRequestTimeout) startTimeoutTimer();
  auto token = l.token.current();
  if (!token) {
    const CommandTokenState& st = l.token.state();
    TalLog::panic("Error while sending message to ueapp :no valid command token (" + commandTokenStateName(st.state) +
                  ": " + st.path + (st.reason.isEmpty() ? QString() : ", " + st.reason) + ")");
    return;
  }
  std::string bytes = uiwire::RequestText(request, *token);
  if (bytes.size() > uiwire::kMaxRequestBytes) {
    TalLog::panic("Error while sending message to ueapp :the request is " + QString::number(bytes.size()) +
                  " bytes, more than the " + QString::number(uiwire::kMaxRequestBytes) + " the service reads");
    return;
  }
  openSender(bytes, printLog);
}

void startTimeoutTimer() {
  Link& l = L();
  if (!l.request) return;
  TalLog::trace("startTimeoutTimer: TIME= " + nowMs() + " REQUEST= " + *l.request);
  dropTimer(l.timer);
  auto secs = requestTimeout(*l.request);
  if (!secs) return;
  l.timer = kit::UiTimer::once(l.owner, base::Second * *secs, [] { doTimeout(); });
}

void doTimeout() {
  Link& l = L();
  TalLog::trace("doTimeout");
  if (l.timer) {
    TalLog::trace("doTimeout: TIME= " + nowMs() + " REQUEST= " + l.request.value_or(QString()));
    dropTimer(l.timer);
  }
  if (l.handler) {
    UeappResponseHandler h = *l.handler;
    h.timeout();
  }
  clearPending();
}

void onSuccessEvent(const UeappEvent& event) {
  Link& l = L();
  if (l.handler) {
    UeappResponseHandler h = *l.handler;
    h.success(event);
  }
  dropTimer(l.timer);
  clearPending();
}

void onFailedEvent(const UeappEvent& event) {
  Link& l = L();
  if (l.handler) {
    UeappResponseHandler h = *l.handler;
    h.failed(event);
  }
  dropTimer(l.timer);
  clearPending();
}

// ---------------------------------------------------------------- requests

void init(UeappResponseHandler handler) {
  Link& l = L();
  TalLog::trace("ueapp.init");
  TalLog::panic("logFilePath = " + TalLog::logFilePath);
  l.sendToStrongswan = false;
  if (!TalLog::onLogConfig) TalLog::onLogConfig = [] { setLogConfig(); };
  prefs().setBool("test_ue", false);
  if (!prefs().containsKey("test_ue")) prefs().setBool("test_ue", false);
  setPending("Init", std::move(handler));
  startReceiving();
  TalLog::debug(logPathShown());
  if (Feature::MUSIC) {
    prefs().setBool("bgMusic", false);
    TVPN::disableBackgroundMusic();
  }
  (void)testMode();
  bool ike = boolPref("enable_ike");
  QString version = appVersion();
  l.token.load();
  sendMessage(obj({{"action", "Init"},
                   {"appversion", s(version)},
                   {"EnableIKEEXT", ike},
                   {"logfile", s(TalLog::logFilePath)},
                   {"loglevel", TalLog::level.load()}}));
}

void reinit(UeappResponseHandler handler) {
  TalLog::trace("ueapp.init");
  TalLog::panic("logFilePath = " + TalLog::logFilePath);
  setPending("Init", std::move(handler));
  TalLog::debug(logPathShown());
  if (testMode()) {
    sendDummyResponse(QString::fromStdString(canned("UeInitSuccess", "", "", base::Json::object())));
    return;
  }
  QString version = appVersion();
  sendMessage(obj({{"action", "Init"},
                   {"appversion", s(version)},
                   {"logfile", s(TalLog::logFilePath)},
                   {"loglevel", TalLog::level.load()}}));
}

void config(UeappResponseHandler handler) {
  TalLog::trace("config");
  setPending("Config", std::move(handler));
  auto stored = [](const char* key) {
    auto v = prefs().getString(key);
    if (v && v->has_value()) return **v;
    TalLog::error(QString("config: ") + key + " not stored");
    return QString();
  };
  QString username = stored("username");
  QString supi = stored("supi");
  QString server = stored("selected_server_ip");
  if (testMode()) {
    sendDummyResponse(QString::fromStdString(canned("ConfigUpdated", "", "", base::Json::object())));
    return;
  }
  sendMessage(obj({{"action", "Config"}, {"email", s(supi)}, {"username", s(username)}, {"supi", s(supi)},
                   {"server", s(server)}}));
}

bool connect(bool /*isActiveInternetConnection*/, UeappResponseHandler handler) {
  TalLog::trace("UeApp : connect");
  setPending("Connect", std::move(handler));
  if (testMode()) {
    TVPN::connect();
    sendDummyResponse(QString::fromStdString(canned("SessionConnected", "connection setup done", "PDU setup success",
                                                    obj({{"SMFUEIPAddr", "100.121.60.150"}}))));
    return true;
  }
  sendMessage(obj({{"action", "Connect"}}));
  // The stored user, identity and server go only to the IKE daemon on Android.
  (void)prefs().getString("username");
  (void)prefs().getString("supi");
  (void)prefs().getString("selected_server_ip");
  return true;
}

void disconnect(UeappResponseHandler handler) {
  setPending("Disconnect", std::move(handler));
  if (testMode()) {
    TVPN::disconnect();
    sendDummyResponse(QString::fromStdString(
        canned("SessionDisconnected", "connection released", "user deregistered successfully", base::Json::object())));
    return;
  }
  sendMessage(obj({{"action", "Disconnect"}}));
}

void appclose(UeappResponseHandler handler) {
  setPending("Cleanup", std::move(handler));
  TalLog::trace("appclose");
  sendMessage(obj({{"action", "Cleanup"}}));
}

void enableHrt(UeappResponseHandler handler, bool enable) {
  TalLog::trace("ueapp.enableHrt");
  TalLog::trace(QString("hrtValue ") + (enable ? "true" : "false"));
  // Pending before the send, so its own time-out starts with it.
  setPending("EnableTpm", std::move(handler));
  sendMessage(obj({{"action", "EnableTpm"}, {"enable", enable}}));
}

namespace {

void splitTunnel(UeappResponseHandler handler, const char* method, const QString* entry) {
  setPending("SplitTunnel", std::move(handler));
  if (testMode()) {
    std::string id = std::string("SplitTunnel") + (method[0] == 'g' ? "Get" : method[0] == 'a' ? "Add" : "Delete") +
                     "Success";
    sendDummyResponse(QString::fromStdString(canned(id.c_str(), "", "", base::Json::object())));
    return;
  }
  if (!entry) {
    sendMessage(obj({{"action", "SplitTunnel"}, {"method", method}, {"field", "include_ips"}}));
  } else {
    sendMessage(obj({{"action", "SplitTunnel"}, {"method", method}, {"include_ips", base::Json::array({s(*entry)})}}));
  }
}

}  // namespace

void splitTunnelGet(UeappResponseHandler handler) { splitTunnel(std::move(handler), "get", nullptr); }
void splitTunnelAdd(UeappResponseHandler handler, const QString& entry) {
  splitTunnel(std::move(handler), "add", &entry);
}
void splitTunnelDelete(UeappResponseHandler handler, const QString& entry) {
  splitTunnel(std::move(handler), "delete", &entry);
}

void getUserCertificateVerification(UeappResponseHandler handler, const QString& transId, const QString& supi,
                                    const QString& deviceId) {
  TalLog::trace("ueapp.getUserCertificateVerification");
  setPending("GetUserCertificate", std::move(handler));
  sendMessage(obj({{"action", "GetUserCertificate"}, {"supi", s(supi)}, {"transId", s(transId)},
                   {"deviceId", s(deviceId)}}));
}

void logout(bool cleanup) {
  TalLog::trace("ueapp.logout");
  if (cleanup) {
    TalLog::error("--- LOGOUT WITH CLEANUP :true ");
    sendMessage(obj({{"action", "Logout"}, {"cleanup", true}}));
  } else {
    TalLog::error("--- LOGOUT WITHOUT CLEANUP :false ");
    sendMessage(obj({{"action", "Logout"}}));
  }
}

void enableUserCerts() {
  TalLog::trace("ueapp.enableUserCerts");
  TalLog::trace("EnableUserCerts : enable : true");
  sendMessage(obj({{"action", "EnableUserCerts"}, {"enable", true}}));
}

void getStatus() {
  if (testMode()) {
    sendDummyResponse(QString::fromStdString(canned("GetStatusSuccess", "", "",
                                                    obj({{"State", "SessionConnected"},
                                                         {"Duration", 5},
                                                         {"StartTime", 1606224569},
                                                         {"Server", "edge1.corvanta.test"},
                                                         {"SmfIp", "10.9.1.1"}}))));
    return;
  }
  bool periodic = boolPref("periodic_logs");
  if (periodic) TalLog::trace("getStatus");
  // Whether a request is pending is asked on the next turn of the event loop,
  // as after the preference reads: a call from a request's own callback sees
  // that request ended.
  QMetaObject::invokeMethod(
      L().owner,
      [periodic] {
        if (L().request) return;
        sendMessage(obj({{"action", "GetStatus"}}), periodic, false);
      },
      Qt::QueuedConnection);
}

void startSyncTimer() {
  Link& l = L();
  dropTimer(l.syncTimer);
  l.syncTimer = kit::UiTimer::periodic(l.owner, kSyncPeriod, [] { getStatus(); });
}

void setLogConfig() {
  TalLog::trace("setLogConfig");
  if (L().request == QString("Config")) {
    // The service answers LogConfig with "ConfigUpdated", which would end a Config still being applied.
    L().logConfigWaiting = true;
    return;
  }
  sendMessage(obj({{"action", "LogConfig"}, {"logfile", s(TalLog::logFilePath)}, {"loglevel", TalLog::level.load()}}));
}

void resetService() {
  TalLog::trace("resetService");
  sendMessage(obj({{"action", "ResetService"}}));
  if (Feature::HARD_RESET) sendMessageToTalvoController();
}

void notifyIPV6Change() {
  auto v = prefs().getBool("ipv6");
  std::string isEnabled = "null";
  if (v && v->has_value()) isEnabled = **v ? "true" : "false";
  sendMessage(obj({{"action", "EnableIPv6"}, {"isEnabled", isEnabled}}));
}

void acknowledgeLogUploadSuccess() {
  TalLog::trace("ueapp.acknowledgeLogUploadSuccess");
  TalLog::error("--- ACKNOWLEDGEMENT SENT TO BACKEND FOR LOG UPLOAD SUCCESS ---");
  sendMessage(obj({{"action", "AutoUploadLogStatus"}, {"upload_log", true}}));
}

void setAutoUploadLogHook(std::function<void()> hook) { L().autoUploadHook = std::move(hook); }

void autoUploadLog() {
  TalLog::error("AUTO LOG UPLOAD INITIALIZED");
  if (!Feature::AUTO_UPLOAD_LOG) return;
  if (L().autoUploadHook) {
    L().autoUploadHook();
    return;
  }
  tallog_reporter::sendLogsToTalClientServer(std::make_shared<LogFileUploadHandler>(), "ueapp:604");
}

void getKvdmVersion() {
  TalLog::trace("getKvdmVersion");
  if (L().request) return;
  sendMessage(obj({{"action", "GetKvdmVersion"}}));
}

void stopStrongswanVPN() {
  // The tunnel client this stops runs on Android only.
}

void sendMessageToTalvoController() {
  const QByteArray reset = R"({"module":"ueapp","action":"Reset"})";
  TalLog::trace("sendMessageToStrongswan");
  TalLog::debug(QString::fromUtf8(reset));
  Link& l = L();
  auto* sock = new QUdpSocket(l.owner);
  if (!sock->bind(QHostAddress(QHostAddress::LocalHost), 0)) {
    TalLog::panic("Error while sending message to ueapp :" + sock->errorString());
    sock->deleteLater();
    return;
  }
  qint64 n = sock->writeDatagram(reset, QHostAddress(QHostAddress::LocalHost),
                                 static_cast<quint16>(settings().controllerPort));
  if (n < 0) {
    TalLog::panic("Error while sending message to ueapp :" + sock->errorString());
  } else {
    TalLog::debug(QString::number(n) + " bytes sent.");
  }
  sock->close();
  sock->deleteLater();
}

// ---------------------------------------------------------------- events

void setUeappSessionEventHandler(std::shared_ptr<UeappSessionEventHandler> handler) {
  TalLog::trace("setUeappSessionEventHandler");
  L().session = handler;
}

void setVersionCheckHandler(VersionCheckHandler handler) { L().versionCheck = std::move(handler); }

void startReceiving() {
  Link& l = L();
  TalLog::trace("ueapp.startReceiving");
  if (l.isListeningUdp || l.listener) return;
  const int port = settings().eventPort;
  l.listenerState.port = port;
  QUdpSocket* sock = loopback::bindListener(l.owner, port, "event", &l.listenerState.error);
  l.listenerState.listening = sock != nullptr;
  if (!sock) return;
  l.listener = sock;
  QObject::connect(sock, &QUdpSocket::readyRead, sock, [] { onListenerReadable(); });
}

void handleIncomingMessage(const QString& message) {
  const std::string bytes = message.toStdString();
  auto parsed = base::ParseJson(bytes);
  TalLog::trace("ueapp.handleIncomingMessage message: " + (parsed ? text(*parsed) : message));
  auto d = uiwire::ReadDatagram(bytes);
  if (!d) {
    TalLog::error("Ueapp.handleIncomingMessage Error :  " + QString::fromStdString(d.error().Text()));
    return;
  }
  using K = uiwire::Datagram::Kind;
  switch (d->kind) {
    case K::kEvent:
      handleIncomingEvents(d->event, d->object);
      break;
    case K::kBusy:
      if (uiwire::ReadEvent(d->object)) {
        handleIncomingEvents(d->event, d->object);
      } else {
        TalLog::trace("handleIncomingEvents");
        TalLog::debug("event : " + text(d->object));
        UeappEvent ev;
        ev.eventID = "Busy";
        dispatch(ev);
      }
      break;
    case K::kSpeedtest:
      handleSpeedtestProgress(d->object);
      break;
    case K::kIncomplete:  // dropped before dispatch
    case K::kOther:
      break;
  }
}

void sendDummyResponse(const QString& message) {
  after(kTestDelay, [message] { handleIncomingMessage(message); });
}

void checkVersionCompatibility(const QString& version) {
  TalLog::debug("kvdmVersion: " + version);
  QString own = appVersion();
  if (own == version) {
    TalLog::debug("Version Matched");
    prefs().setBool("version_compatibility", true);
  } else {
    TalLog::debug("Version Miss-Matched");
    prefs().setBool("version_compatibility", false);
  }
  prefs().setString("talvo_app_version", own);
  prefs().setString("talvo_service_app_version", version);
  L().versionCheck.onVersionCheck();
  auto a = prefs().getString("talvo_app_version");
  auto b = prefs().getString("talvo_service_app_version");
  TalLog::debug(".... Talclient Version:" + (a ? a->value_or(QString()) : QString()) +
                " | KVDM Version:" + (b ? b->value_or(QString()) : QString()) + "....");
}

// ---------------------------------------------------------------- state

const UeappEvent& mostRecentUeappEvent() { return L().mostRecent; }
QString connectionState() { return L().connectionState; }
bool isListeningUdp() { return L().isListeningUdp; }
std::optional<QString> pendingRequest() { return L().request; }
EventListenerState eventListenerState() { return L().listenerState; }
CommandTokenState commandTokenState() { return L().token.state(); }

namespace testing {

void reset() {
  Link& l = L();
  delete l.owner;  // sockets and timers with it
  l.owner = new QObject();
  l.request.reset();
  l.handler.reset();
  l.timer = nullptr;
  l.syncTimer = nullptr;
  l.logConfigWaiting = false;
  l.sendToStrongswan = true;
  l.listener = nullptr;
  l.listenerState = {};
  l.isListeningUdp = false;
  l.mostRecent = {};
  l.connectionState = "SessionDisconnected";
  l.session.reset();
  l.versionCheck = {};
  l.kvdmChecked = false;
  l.autoUploadHook = nullptr;
  l.token.reset();
}

bool eventsWaiting() {
  Link& l = L();
  return l.listener && l.listener->hasPendingDatagrams();
}

}  // namespace testing

}  // namespace ui::ueapp
