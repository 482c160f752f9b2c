/*
 * Runs the state behind the home screen of a VPN client window: it turns user actions and service
 * events into requests through homelink, and turns the replies into button state, server, duration
 * and message changes. initState registers the event handler, sends the configuration and starts
 * the timers. After that, status events (onUeappStatus) are the main path by which the service
 * corrects what the screen shows. ueState, connectionBtnState, connectedServer and isUeAppReady
 * are shared by nearly all the handlers, so a change in one affects the others. Callbacks that may
 * run later hold a weak reference and do nothing, or only a reduced step, once the state has gone.
 * dispose must run before the page goes, since it unregisters the handler and cancels the page's
 * timers.
 */
#include "ui/pages/home_page.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>
#include <stdexcept>

#include "quill/method_channel.h"
#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/toast.h"
#include "quill/widgets/ui_timer.h"
#include "ui/config/feature.h"
#include "ui/config/settings.h"
#include "ui/pages/home_link.h"
#include "ui/pages/stream_text.h"
#include "ui/server/picker_utils.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/utils.h"
#include "ui/wire/service_wire.h"

namespace ui {

namespace {

// The white card a dialog's content sits on, 340 wide, as high as its wrapped texts need.
class DialogCard : public QWidget {
 public:
  // Takes the larger of the layout's plain hint and its height at 340, because word-wrapped labels
  // grow taller when the width is fixed and the plain hint can be too small for them. Without a
  // layout the height is 0.
  QSize sizeHint() const override {
    int h = layout() ? layout()->sizeHint().height() : 0;
    if (layout() && layout()->hasHeightForWidth()) h = std::max(h, layout()->heightForWidth(340));
    return {340, h};
  }
};

// The name serves both as object name and as the selector in the style sheet, so the white
// background and rounded corners apply to the card alone and are not inherited by the labels and
// buttons inside. It must therefore be usable as a style sheet id. WA_StyledBackground is needed
// for a QWidget subclass to paint that background. The card is returned without a parent, and the
// callers hand it to showDialog.
QWidget* dialogCard(const char* name) {
  auto* box = new DialogCard;
  box->setObjectName(name);
  box->setAttribute(Qt::WA_StyledBackground, true);
  box->setStyleSheet(QString("#%1{background:white;border-radius:6px;}").arg(name));
  box->setFixedWidth(340);
  return box;
}

// A value of the status data of an unexpected kind ends the status handling.
struct StatusTypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A map of the window as JSON.
base::Json jsonOf(const QVariantMap& data) {
  // Goes through compact JSON text to get from Qt's types to base::Json. A parse failure or a
  // result that is not an object becomes an empty object, so callers can look up keys without
  // checking the kind first.
  auto j = base::ParseJson(QJsonDocument(QJsonObject::fromVariantMap(data)).toJson(QJsonDocument::Compact).toStdString());
  return j && j->is_object() ? *j : base::Json::object();
}

// The value of a key the status carries; a value of another kind ends the
// status handling with the reader's failure text.
template <typename T>
T need(const uiwire::StatusValue<T>& v, const char* key, const char* kind) {
  // Callers test v.present first, so an empty value here means the key came with the wrong kind.
  // The exception leaves the current phase of onUeappStatus, and steps already done stay done.
  if (!v.value) throw StatusTypeError(v.failure(key, kind));
  return *v.value;
}

// The status data as the service sent it. An event made inside the window
// (no wire data) is read from its map.
base::Json statusJson(const UeappEvent& event) {
  // The wire data is preferred because it keeps the kinds the service sent, which need() checks.
  // The map is only the fallback.
  if (event.rawData.is_object()) return event.rawData;
  return jsonOf(event.data);
}

// Formats recursively for the log. A map holding a = 1 and b = [true, null] becomes {a: 1, b:
// [true, null]}. Keys come out sorted, as QVariantMap keeps them ordered, and texts are not
// quoted.
QString valueText(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::QVariantMap: {
      QStringList parts;
      const QVariantMap m = v.toMap();
      for (auto it = m.begin(); it != m.end(); ++it) parts << it.key() + ": " + valueText(it.value());
      return "{" + parts.join(", ") + "}";
    }
    case QMetaType::QVariantList: {
      QStringList parts;
      for (const QVariant& x : v.toList()) parts << valueText(x);
      return "[" + parts.join(", ") + "]";
    }
    case QMetaType::Bool:
      return v.toBool() ? "true" : "false";
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
      return "null";
    default:
      return v.toString();
  }
}

// A JSON value as the log shows a map: {key: value, ...}.
QString jsonText(const base::Json& v) {
  if (v.is_object()) {
    QStringList parts;
    for (const auto& [k, x] : v.items()) parts << QString::fromStdString(k) + ": " + jsonText(x);
    return "{" + parts.join(", ") + "}";
  }
  if (v.is_array()) {
    QStringList parts;
    for (const auto& x : v) parts << jsonText(x);
    return "[" + parts.join(", ") + "]";
  }
  // Strings are taken out before dump(), which would put quotes round them. Numbers, booleans and
  // null reach the last line.
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump(-1, ' ', false, base::Json::error_handler_t::replace));
}

// The status data as one text, with the passcode (and any secret the
// reader knows) left out.
QString statusDataText(const base::Json& data) { return jsonText(uiwire::Redacted(data)); }

// The arguments of a channel call as the log shows them.
QString argsText(const quill::EncodableValue& v) {
  // Null is handled first and both integer widths share one branch through LongValue(). Lists and
  // maps recurse, with map keys formatted by the same function because a key can be of any
  // encodable kind.
  if (v.IsNull()) return "null";
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (std::holds_alternative<int32_t>(v) || std::holds_alternative<int64_t>(v)) return QString::number(v.LongValue());
  if (auto* d = std::get_if<double>(&v)) return QString::number(*d);
  if (auto* t = std::get_if<std::string>(&v)) return QString::fromStdString(*t);
  if (auto* l = std::get_if<quill::EncodableList>(&v)) {
    QStringList parts;
    for (const auto& x : *l) parts << argsText(x);
    return "[" + parts.join(", ") + "]";
  }
  if (auto* m = std::get_if<quill::EncodableMap>(&v)) {
    QStringList parts;
    for (const auto& [k, x] : *m) parts << argsText(k) + ": " + argsText(x);
    return "{" + parts.join(", ") + "}";
  }
  // Whatever kind was not matched above is shown by this fixed text instead of its contents.
  return "[bytes]";
}

QString serverText(const std::optional<TalServer>& s) {
  if (!s) return "null";
  return "TalServer(" + s->name.value_or("") + ", " + s->addr.value_or("") + ")";
}

// The master-list entry with that address, or the built-in smart-location entry.
TalServer serverByAddr(const QString& addr) { return PickerUtils::getItemByAddr(addr); }

// The master-list entry that serves the SMF address; none when no entry does.
std::optional<TalServer> serverBySmfIp(const QString& smfAddress) {
  auto found = PickerUtils::getItemBySMFIP(smfAddress);
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace

// The eight button states fold into four texts: the three states on the way to a connection share
// one, and the three on the way out share another. There is no default case, so a compiler with
// switch warnings can point out a newly added state. The return after the switch gives an empty
// text for a value outside the enum.
QString getConnectionStateText(ConnectionBtnState s) {
  switch (s) {
    case ConnectionBtnState::Connected: return "Connected";
    case ConnectionBtnState::Connecting:
    case ConnectionBtnState::Connect:
    case ConnectionBtnState::SoftConnect: return "Connecting";
    case ConnectionBtnState::Disconnected: return "Not Connected";
    case ConnectionBtnState::Disconnecting:
    case ConnectionBtnState::Disconnect:
    case ConnectionBtnState::SoftDisconnect: return "Disconnecting";
  }
  return {};
}

// Gives hours and minutes while the whole hours are at most 24, and days, hours and minutes beyond
// that; seconds are dropped. 3725 s gives "01:02", 88200 s (24.5 h) still gives "24:30", and 90000
// s (25 h) gives "01:01:00".
QString connectionDurationText(long long seconds) {
  double hours = static_cast<double>(seconds) / 3600.0;
  long long h = static_cast<long long>(hours);  // integer part
  // In C++ the remainder of a negative number is negative or zero, so 3600 is added and the
  // remainder taken again. That keeps r within 0 to 3599 for any sign of the input.
  long long r = ((seconds % 3600) + 3600) % 3600;
  long long minutes = r / 60;
  auto two = [](long long n) { return QString::number(n).rightJustified(2, '0'); };
  if (h <= 24) return two(h) + ":" + two(minutes);
  long long days = static_cast<long long>(hours / 24);
  long long hourOfDay = static_cast<long long>(std::fmod(hours, 24.0));
  return two(days) + ":" + two(hourOfDay) + ":" + two(minutes);
}

// ---------------------------------------------------------------- state

HomePageNewUIV2State::HomePageNewUIV2State(HomePageNewUIV2* widget) : widget_(widget) {}

HomePageNewUIV2State::~HomePageNewUIV2State() = default;

// Both the state's own flag and the widget's are checked, because either side can be disposed
// first. Code that touches the page, such as a snack bar or a rebuild, should pass through this
// test.
bool HomePageNewUIV2State::mounted() const { return !disposed_ && widget_ && !widget_->isDisposed(); }

// The change runs in both cases: through the widget while the page is mounted, directly otherwise.
// Callers may therefore use setState without a mounted check and still rely on the fields being
// updated. The change must not itself assume that the page exists.
void HomePageNewUIV2State::setState(const std::function<void()>& change) {
  if (mounted())
    widget_->setState(change);
  else
    change();
}

void HomePageNewUIV2State::showSnackBar(const QString& text) {
  if (!mounted()) return;
  kit::showSnackBarWithKey(widget_, text);
}

void HomePageNewUIV2State::namedStep(const QString& name) {
  namedSteps << name;
  TalLog::trace(name);
}

// The object must already be owned by a shared_ptr, because shared_from_this() is called below;
// this is why the work cannot sit in the constructor. The event handler is registered before
// updateUEConfig sends the first request, so events that follow from that request find this
// screen.
void HomePageNewUIV2State::initState() {
  // 1. (life-cycle observer: Android builds only)
  // 2. The toast presenter is the page's own (kit::showToast on the page).
  // 3.
  TalLog::trace("initState");
  // 4.
  initSharedPrefs();
  // 5. RECONNECT_FROM_QUILL is off in this build: no reachability subscription, no reconnect check.
  if (Feature::RECONNECT_FROM_QUILL) TalLog::error("RECONNECT_FROM_QUILL is disabled.");
  // 6.
  TalLog::debug("setMethodCallHandler");
  // Without a messenger no handler is installed and the window then simply gets no life-cycle
  // calls through this channel.
  if (quill::BinaryMessenger* m = uiMessenger()) {
    std::weak_ptr<HomePageNewUIV2State> w = weak();
    quill::MethodChannel(m, "quill.native/helper")
        .SetMethodCallHandler([w](const quill::MethodCall& call, std::unique_ptr<quill::MethodResult> result) {
          QString method = QString::fromStdString(call.method);
          TalLog::debug("method : " + method);
          TalLog::debug("args " + argsText(call.arguments));
          // Started, not awaited: the answer goes back at once.
          if (auto s = w.lock()) {
            // The method runs on a later turn of the event loop, after the reply below has been
            // given. With the widget as context object, Qt drops the queued call if the widget is
            // destroyed first.
            QMetaObject::invokeMethod(
                s->widget_, [w, method] {
                  if (auto s2 = w.lock()) s2->handleLifecycleMethodCall(method);
                },
                Qt::QueuedConnection);
          }
          result->Success(quill::EncodableValue(std::string("Event Received")));
        });
  }
  // 7.
  homelink::setUeappSessionEventHandler(shared_from_this());
  // 8.
  updateUEConfig();
  // 9.
  selectFirstListedServer();
  // 10.
  checkEmailVerification();
  // 11.
  calculateLatency();
  // 12.
  startUeappSyncTimer();
  // 13.
  initializePollingMechanism();
  // 14.
  startIdleTimer();
  // 15.
  if (Feature::AUTO_CONNECT_ON_STARTUP) startServicesCheckTimer();
  // 16.
  updateUeStatusReceived();
  // 17.
  observeConnectionBtnTimeout();
}

// Safe to call twice, as the flag ends the second call. The flag is set before anything else, so
// mounted() is already false for whatever the clean-up below triggers.
void HomePageNewUIV2State::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // The link hands no more events to this screen; a new home screen registers at
  // its start (maybe before this one leaves: its registration stays).
  homelink::clearUeappSessionEventHandler(this);
  if (durationStream) durationStream->disconnect();  // the stream is closed
  // Every timer this screen started stops with it (the link's status timer stays).
  if (widget_) {
    // Only direct children are searched, so a timer that should stop with the screen has to be
    // created with the page itself as its owner, not with a nested widget. One-shot timers still
    // waiting are cancelled as well.
    for (kit::UiTimer* t : widget_->findChildren<kit::UiTimer*>(Qt::FindDirectChildrenOnly)) t->cancel();
  }
  // An id of -1 means that no listener is installed. observeConnectionBtnTimeout uses the same
  // test to avoid installing a second one.
  if (watchdogListenId_ >= 0) {
    connectionBtnState.unlisten(watchdogListenId_);
    watchdogListenId_ = -1;
  }
}

void HomePageNewUIV2State::handleLifecycleMethodCall(const QString& method) {
  TalLog::trace("HomePage.handleLifecycleMethodCall: " + method);
  TalLog::debug("methodName : " + method);
  // WindowClosed is the one method acted on; any other name is logged and ignored.
  if (method == "WindowClosed") onAppClose();
}

void HomePageNewUIV2State::startUeappSyncTimer() {
  TalLog::debug("startUeappSyncTimer");
  homelink::startSyncTimer();
}

// ---------------------------------------------------------------- connect and disconnect

UeappResponseHandler HomePageNewUIV2State::configHandler() {
  // The handlers hold a weak reference, so a pending configuration request does not keep the
  // screen's state alive. Failure, timeout and busy are dropped once the state has gone, while
  // success still has work to do.
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  UeappResponseHandler h;
  h.onSuccess = [w](const UeappEvent& e) {
    if (auto s = w.lock()) {
      s->onConfigSuccess(e);
    } else {
      // The screen has gone: the success still asks for the status.
      TalLog::info("home_page.onConfigSuccess");
      homelink::getStatus();
    }
  };
  h.onFailed = [w](const UeappEvent& e) {
    if (auto s = w.lock()) s->onConfigFailed(e);
  };
  h.onTimeout = [w] {
    if (auto s = w.lock()) s->onConfigTimeout();
  };
  h.onBusy = [w] {
    if (auto s = w.lock()) s->onConfigBusy();
  };
  return h;
}

// isUeAppReady goes false before the request, and connect() refuses with a message while it is
// false. Each of the four outcomes sets it back to true on a mounted page, so a reply of any kind
// unlocks connecting again.
void HomePageNewUIV2State::updateUEConfig() {
  TalLog::trace("updateUEConfig");
  setState([&] { isUeAppReady = false; });
  homelink::config(configHandler());
}

void HomePageNewUIV2State::onConfigSuccess(const UeappEvent&) {
  TalLog::info("home_page.onConfigSuccess");
  // The status request reads its preferences first: by then the Config has
  // left the pending slot (its callback runs before the slot is cleared).
  QMetaObject::invokeMethod(widget_ ? static_cast<QObject*>(widget_) : QCoreApplication::instance(),
                            [] { homelink::getStatus(); }, Qt::QueuedConnection);
  if (mounted()) setState([&] { isUeAppReady = true; });
}

// The flag becomes true even though the configuration failed, as it also does on timeout and busy.
// Otherwise the user could not try to connect at all after one bad reply. Unlike success, these
// outcomes do not ask for the status.
void HomePageNewUIV2State::onConfigFailed(const UeappEvent&) {
  TalLog::error("home_page.onConfigFailed");
  if (mounted()) setState([&] { isUeAppReady = true; });
}

void HomePageNewUIV2State::onConfigTimeout() {
  TalLog::error("home_page.onConfigTimeout");
  if (mounted()) setState([&] { isUeAppReady = true; });
}

void HomePageNewUIV2State::onConfigBusy() {
  TalLog::error("home_page.onConfigBusy");
  if (mounted()) setState([&] { isUeAppReady = true; });
}

// The direction comes from connectionBtnState and not from the argument. Always-on mode blocks
// only this user path: calls to disconnect() from elsewhere, such as the button watchdog, do not
// pass this check.
void HomePageNewUIV2State::onButtonToggle(bool /*start*/) {
  if (connectionBtnState.value() == ConnectionBtnState::Connected) {
    auto always = TPrefs::getInstance().getBool("always_connected");
    // The preference is an optional inside a result: the outer level tells whether the read
    // worked, the inner one whether a value is stored. A failed read and a missing value both
    // count as off.
    bool on = always.has_value() && always->value_or(false);
    if (on)
      dialogForAlwaysConnected();
    else
      disconnect(true);
    return;
  }
  submit();
}

// Does not look at the current button state; callers that care, such as submit and the
// auto-connect check, test it first. The idle timer is reset even if the request is then refused.
void HomePageNewUIV2State::connect() {
  TalLog::trace("HomePage.connect");
  TalLog::trace("Resetting Idle timer on connect");
  resetIdleTimer();
  // The rest follows the awaited reset, on a later turn of the event loop.
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  QMetaObject::invokeMethod(
      widget_,
      [w] {
        auto s = w.lock();
        if (!s) return;
        // Readiness is read in this later turn, so what counts is the flag at that moment and not
        // at the tap. The button moves to SoftConnect only when the link's connect call returns
        // true; otherwise it keeps its state and no handler here changes it.
        if (s->isUeAppReady) {
          std::weak_ptr<HomePageNewUIV2State> w2 = w;
          UeappResponseHandler h;
          h.onSuccess = [w2](const UeappEvent& e) {
            if (auto x = w2.lock()) x->onConnectSuccess(e);
          };
          h.onFailed = [w2](const UeappEvent& e) {
            if (auto x = w2.lock()) x->onConnectFailed(e);
          };
          h.onTimeout = [w2] {
            if (auto x = w2.lock()) x->onConnectTimeout();
          };
          h.onBusy = [w2] {
            if (auto x = w2.lock()) x->onConnectBusy();
          };
          // The ping runner is off in this build: never reachable by its measure.
          if (homelink::connect(false, h))
            s->setState([&] { s->connectionBtnState.set(ConnectionBtnState::SoftConnect); });
        } else if (s->isAppForeground()) {
          s->showSnackBar("Preparing Server! Please try after some time...");
        }
      },
      Qt::QueuedConnection);
}

// Unlike connect(), this asks for no readiness and does not wait for a result before it changes
// the button. Pass true only when the user asked for it, since the flag selects the button state
// that follows.
void HomePageNewUIV2State::disconnect(bool userInitiated) {
  TalLog::info("disconnect");
  TalLog::trace("Resetting Idle timer on disconnect");
  resetIdleTimer();
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  QMetaObject::invokeMethod(
      widget_,
      [w, userInitiated] {
        auto s = w.lock();
        if (!s) return;
        std::weak_ptr<HomePageNewUIV2State> w2 = w;
        UeappResponseHandler h;
        h.onSuccess = [w2](const UeappEvent& e) {
          if (auto x = w2.lock()) x->onDisconnectSuccess(e);
        };
        h.onFailed = [w2](const UeappEvent& e) {
          if (auto x = w2.lock()) x->onDisconnectFailed(e);
        };
        h.onTimeout = [w2] {
          if (auto x = w2.lock()) x->onDisconnectTimeout();
        };
        h.onBusy = [w2] {
          if (auto x = w2.lock()) x->onDisconnectBusy();
        };
        homelink::disconnect(h);
        // The button leaves its state and the connected server is cleared as soon as the request
        // is handed over. The reply handlers and later status events then decide where the button
        // ends.
        s->setState([&] {
          s->connectionBtnState.set(userInitiated ? ConnectionBtnState::SoftDisconnect
                                                  : ConnectionBtnState::Disconnect);
          s->connectedServer.reset();
        });
      },
      Qt::QueuedConnection);
}

void HomePageNewUIV2State::dialogForAlwaysConnected() {
  TalLog::info("HomePage.showAlwaysConnectedToggleDialog");
  kit::Navigator* nav = kit::Navigator::of(widget_);
  // With no navigator above the page there is nowhere to show the dialog, so nothing happens and
  // the session goes on.
  if (!nav) return;
  QWidget* box = dialogCard("AlwaysConnectedDialog");
  auto* col = new QVBoxLayout(box);
  auto* title = new QLabel("Always On mode is enabled");
  title->setObjectName("AlwaysConnectedDialogTitle");
  QFont tf = title->font();
  tf.setPixelSize(20);
  title->setFont(tf);
  auto* text = new QLabel(
      "In Always On mode, User is not allowed to disconnect the service. If you want to disable this feature, "
      "please go to admin console of your workspace and update Always-On setting under Profile tab of Settings "
      "and Subscriptions option.");
  text->setObjectName("AlwaysConnectedDialogText");
  // Word wrap makes the height depend on the width, which is the case DialogCard::sizeHint
  // measures with heightForWidth.
  text->setWordWrap(true);
  QFont bf = text->font();
  bf.setBold(true);
  text->setFont(bf);
  auto* okay = new QPushButton("Okay");
  okay->setObjectName("AlwaysConnectedDialogOkay");
  okay->setStyleSheet("QPushButton{border:1px solid #8295AD;border-radius:4px;padding:6px 18px;background:white;}");
  col->addWidget(title);
  col->addWidget(text);
  col->addWidget(okay, 0, Qt::AlignRight);
  auto handle = nav->showDialog(box, /*dismissible=*/false);
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  std::weak_ptr<kit::DialogHandle> wh = handle;
  // The dialog cannot be dismissed, so this button is its way out. It sets Connected again because
  // the tap that opened the dialog must not leave the button looking stopped while the session
  // runs on. Weak references keep the open dialog from holding the screen's state or its own
  // handle alive.
  QObject::connect(okay, &QPushButton::clicked, okay, [w, wh] {
    if (auto s = w.lock()) s->setState([&] { s->connectionBtnState.set(ConnectionBtnState::Connected); });
    if (auto h = wh.lock()) h->close();
  });
}

// connectedServer is cleared first and filled again only if the event carries a non-empty
// SMFUEIPAddr that matches a listed server. Without a match it stays empty, so the screen does not
// go on naming the server of an earlier session.
void HomePageNewUIV2State::onConnectSuccess(const UeappEvent& e) {
  TalLog::trace("HomePage.onConnectSuccess");
  ueState = "SessionConnected";
  reconnect = false;
  connectRetryCount = 0;
  if (mounted()) {
    setState([&] {
      connectionBtnState.set(ConnectionBtnState::Connected);
      infoBoxOption = InfoWidgetOption::timer;
      connectedServer.reset();
    });
  }
  if (e.data.contains("SMFUEIPAddr")) {
    QString smf = e.data.value("SMFUEIPAddr").toString();
    if (!smf.isEmpty()) {
      // A missing Server key stays nullopt, which makes updateConnectedServer leave the stored
      // selected_server_ip as it is.
      std::optional<QString> server;
      if (e.data.contains("Server")) server = e.data.value("Server").toString();
      updateConnectedServer(server, smf);
    } else {
      TalLog::error("Unable to set connected Server:" + smf);
    }
  }
}

void HomePageNewUIV2State::onConnectFailed(const UeappEvent& e) {
  TalLog::fatal("home_page.onConnectFailed");
  TalLog::fatal("home_page.onConnectFailed Error code :" + QString::number(e.code));
  // Set outside the mounted check, so the session state is right even if the page has already
  // gone. The other failure handlers for connecting and disconnecting do the same.
  ueState = "SessionDisconnected";
  if (mounted()) {
    setState([&] {
      connectionBtnState.set(ConnectionBtnState::Disconnect);
      connectedServer.reset();
    });
  }
  // (the automatic retries are an iOS step)
  QString userMsg = e.userMsg;
  // The text is copied into the lambda because the event is only a reference and may be gone when
  // the sign-out timer fires. An empty text is replaced by the general connection message.
  auto finish = [w = weak(), userMsg] {
    auto s = w.lock();
    if (!s) return;
    if (s->isAppForeground())
      s->showSnackBar(!userMsg.isEmpty() ? userMsg
                                         : QString("Connection Failed. Please check your internet connection and "
                                                   "try again."));
  };
  // Code 414 ends in a sign-out. The message is shown at once, the sign-out follows after
  // kSignOutDelay so there is time to read it, and finish() runs after that. Every other code goes
  // straight to finish().
  if (e.code == 414) {
    TalLog::fatal("home_page.onConnectFailed Logging out user.");
    if (mounted()) kit::showSnackBarWithKey(widget_, userMsg);
    std::weak_ptr<HomePageNewUIV2State> w = weak();
    kit::UiTimer::once(widget_, kSignOutDelay, [w, finish] {
      auto s = w.lock();
      if (!s) return;
      s->signOutFromUeAppWithoutNavPop();
      finish();
    });
    return;
  }
  finish();
}

void HomePageNewUIV2State::onConnectTimeout() {
  TalLog::error("home_page.onConnectTimeout");
  ueState = "SessionDisconnected";
  if (!mounted()) return;
  setState([&] {
    connectionBtnState.set(ConnectionBtnState::Disconnect);
    connectedServer.reset();
  });
  if (isAppForeground()) showSnackBar("Request Timeout. Please check your internet connection and try again.");
}

void HomePageNewUIV2State::onConnectBusy() {
  TalLog::error("home_page.onConnectBusy");
  ueState = "SessionDisconnected";
  if (!mounted()) return;
  setState([&] {
    connectionBtnState.set(ConnectionBtnState::Disconnect);
    connectedServer.reset();
  });
  if (isAppForeground()) showSnackBar("Connection Failed. Please check your internet connection and try again.");
}

// Success means that the request was taken, not that the session has ended, so the button is left
// alone. A later status of SessionDisconnected moves it to Disconnected.
void HomePageNewUIV2State::onDisconnectSuccess(const UeappEvent& e) {
  TalLog::info("home_page.onDisconnectSuccess");
  TalLog::error("onDisconnectSuccess:" + valueText(e.data));
  ueState = "SessionDisconnecting";
}

// A failed request still ends in Disconnected, as do timeout and busy, so the button does not hang
// in a transient state. If the session is in fact still up, the next SessionConnected status sets
// the button to Connected again.
void HomePageNewUIV2State::onDisconnectFailed(const UeappEvent&) {
  TalLog::error("home_page.onDisconnectFailed");
  ueState = "SessionDisconnected";
  if (mounted()) setState([&] { connectionBtnState.set(ConnectionBtnState::Disconnected); });
}

void HomePageNewUIV2State::onDisconnectTimeout() {
  TalLog::error("home_page.onDisconnectTimeout");
  TalLog::error("ConnectionBtnState.Disconnected");
  ueState = "SessionDisconnected";
  if (mounted()) setState([&] { connectionBtnState.set(ConnectionBtnState::Disconnected); });
}

void HomePageNewUIV2State::onDisconnectBusy() {
  TalLog::error("home_page.onDisconnectBusy");
  ueState = "SessionDisconnected";
  if (mounted()) {
    setState([&] {
      connectionBtnState.set(ConnectionBtnState::Disconnected);
      connectedServer.reset();
    });
  }
}

// ---------------------------------------------------------------- status

void HomePageNewUIV2State::onUeappStatus(const UeappEvent& event) {
  // Works in two phases: steps 1 to 6 run here, and steps 7 to 10 run in the callback of
  // updateUninstallCode. A value of the wrong kind stops the phase it is found in. For example, a
  // SessionConnected status whose Duration is a text sets the button to Connected, then throws,
  // and steps 6 to 10 do not run for that status.
  const QVariantMap& data = event.data;
  try {
    const base::Json json = statusJson(event);
    const uiwire::StatusData st = uiwire::ReadStatusData(json);
    // 1.
    TalLog::error("STATUS CALLED : " + statusDataText(json));
    // Stored before the first need() call, so a bad value further on does not keep the data from
    // the auto-connect check, which reads servicesIsReady from this map.
    setState([&] { lastStatusData = data; });
    // 2.
    TPrefs& prefs = TPrefs::getInstance();
    auto periodic = prefs.getBool("periodic_logs");
    if (periodic.has_value() && periodic->value_or(false)) TalLog::trace("home_page.onUeappStatus");
    // 3.
    if (Feature::ALWAYS_CONNECT) {
      if (st.alwaysConnected.present) {
        bool v = need(st.alwaysConnected, "always_connected", "bool");
        auto stored = prefs.getBool("always_connected");
        // Writes only when the stored value differs, is missing or could not be read, which avoids
        // a preference write at every status that repeats the same value.
        if (!stored.has_value() || !stored->has_value() || **stored != v) {
          TalLog::trace("ALWAYS CONNECTED UPDATED IN onUeappStatus");
          prefs.setBool("always_connected", v);
        }
      } else {
        // A status without the key switches always-on off, so a value from an earlier status does
        // not linger.
        prefs.setBool("always_connected", false);
      }
    }
    // 4.
    autoLogUpload(st);
    // 5.
    bool lookupDue = false;
    // An absent State, or one of the wrong kind, compares unequal here and does not throw. The
    // wrong kind is reported later by need() in step 9.
    if (st.state.value == "SessionConnected") {
      connectionBtnState.set(ConnectionBtnState::Connected);
      // lookupDue, set below, only notes that the server lookup is wanted. Step 9 clears
      // connectedServer for this same state, so a lookup done here would be undone; step 10 does
      // it afterwards.
      if (st.duration.present) updateConnectionDuration(need(st.duration, "Duration", "int"));
      if (st.smfIp.present) {
        QString smf = QString::fromStdString(need(st.smfIp, "SmfIp", "String"));
        if (!smf.isEmpty())
          lookupDue = true;
        else
          TalLog::error("Unable to set connected Server:" + smf);
      }
      // A running session shows that the service is usable, so connecting is unlocked even if the
      // configuration reply has not arrived.
      setState([&] { isUeAppReady = true; });
    }
    // 6.
    QString passcode = "0";
    // The passcode stays "0" when the status carries no code. The update is called in both cases,
    // and has to be, because the remaining steps hang on its callback.
    if (st.unInstallCode.present) {
      TalLog::trace("UNINSTALL CODE found");
      passcode = QString::number(need(st.unInstallCode, "UnInstallCode", "int"));
    } else {
      TalLog::error("UNINSTALL CODE not found");
    }
    std::weak_ptr<HomePageNewUIV2State> w = weak();
    // st and lookupDue are captured by value, since the locals of this function and the event may
    // be gone when the callback runs.
    homelink::updateUninstallCode(passcode, [w, st, lookupDue] {
      auto s = w.lock();
      if (!s) return;
      // The callback needs its own try: the outer one no longer covers it once onUeappStatus has
      // returned, and need() can throw in here too.
      try {
        TPrefs& prefs = TPrefs::getInstance();
        // 7.
        if (st.ikeService.present) {
          bool ike = need(st.ikeService, "IkeService", "bool");
          TalLog::trace(QString("IkeService entry found in GetStatus : ") + (ike ? "true" : "false"));
          prefs.setBool("enable_ike", ike);
        } else {
          TalLog::error("IkeService not found");
          prefs.setBool("enable_ike", false);
        }
        // 8.
        if (Feature::WAZUH_INSTALLATION)
          TalLog::error("DEV POS URL Feature is enabled");
        else
          TalLog::error("DEV POS URL Feature is disabled");
        // 9.
        std::optional<QString> state;
        // An absent State is allowed and leaves the button, the server and ueState untouched; only
        // ueStatusReceived is then set. A State of the wrong kind throws before anything of step 9
        // is applied.
        if (st.state.present) state = QString::fromStdString(need(st.state, "State", "String"));
        std::optional<TalServer> server;
        if (state && st.server.present) {
          TalLog::info("GetStatusServer.try");
          // A Server of the wrong kind is logged here instead of thrown, so the session state
          // below is still applied.
          if (st.server.value) {
            // The service names its session's server; while it has no
            // session the text is empty and names none, so the user's
            // choice stays in the box and on the map (the smart-location
            // entry in its place would swap them at every status).
            if (!st.server.value->empty()) server = serverByAddr(QString::fromStdString(*st.server.value));
          } else {
            TalLog::info("GetStatusServer.catch");
            TalLog::error(QString::fromStdString(st.server.failure("Server", "String")));
          }
        }
        bool disconnectedFollowUp = false;
        // The server named by the service replaces both the selected server and the one on the
        // map, and the rest follows from the state text. A state text not listed here updates
        // ueState but leaves the button as it is.
        s->setState([&] {
          if (state) {
            s->ueState = *state;
            if (server) {
              s->selectedServer.set(*server);
              s->mapServer.set(*server);
            }
            if (*state == "SessionConnected") {
              s->connectionBtnState.set(ConnectionBtnState::Connected);
              // Emptied at each SessionConnected status and filled again by step 10. A status
              // without a usable SmfIp therefore leaves no connected server.
              s->connectedServer.reset();
            } else if (*state == "SessionDisconnected") {
              s->connectionBtnState.set(ConnectionBtnState::Disconnected);
              // Resets the shown time to "00:00", so the length of the last session does not stay
              // on screen.
              s->updateConnectionDuration(0);
              disconnectedFollowUp = true;
            } else if (*state == "SessionConnecting") {
              s->connectionBtnState.set(ConnectionBtnState::SoftConnect);
            } else if (*state == "DisconnectAccept") {
              TalLog::trace("DisconnectAccept event detected.Putting the state into Disconnecting");
              // Disconnecting is one of the two states the button watchdog times, so a stop that
              // never completes is followed up by it. SoftConnect, used above for
              // SessionConnecting, is not timed.
              s->connectionBtnState.set(ConnectionBtnState::Disconnecting);
            } else if (*state == "SessionDisconnecting") {
              s->connectionBtnState.set(ConnectionBtnState::Disconnecting);
            }
          }
          s->ueStatusReceived = true;
        });
        if (disconnectedFollowUp) {
          s->setState([&] {
            s->isUeAppReady = true;
            s->connectedServer.reset();
            s->ueState = "SessionDisconnected";
          });
        }
        // 10.
        if (lookupDue) {
          std::optional<QString> server;
          // Here a Server of the wrong kind does throw, unlike in step 9. The lookup is then
          // skipped, while the state applied in step 9 stands.
          if (st.server.present) server = QString::fromStdString(need(st.server, "Server", "String"));
          s->updateConnectedServer(server, QString::fromStdString(need(st.smfIp, "SmfIp", "String")));
        }
      } catch (const std::exception& ex) {
        TalLog::error("EXCEPTION AT UE APP STATUS PARSING");
        TalLog::error(QString::fromStdString(ex.what()));
      }
    });
  } catch (const std::exception& ex) {
    TalLog::error("EXCEPTION AT UE APP STATUS PARSING");
    TalLog::error(QString::fromStdString(ex.what()));
  }
}

void HomePageNewUIV2State::updateConnectedServer(const std::optional<QString>& server, const QString& smfAddress) {
  // 1.
  TalLog::trace("updateConnectedServer smfip:" + smfAddress);
  // 2.
  TPrefs& prefs = TPrefs::getInstance();
  // The preference is updated before the lookup, so the server the service names is remembered
  // even when its SMF address matches no listed entry and the function returns early.
  auto selected = prefs.getString("selected_server_ip");
  if (server && (!selected.has_value() || !selected->has_value() || **selected != *server))
    prefs.setString("selected_server_ip", *server);
  // 3.
  std::optional<TalServer> found = serverBySmfIp(smfAddress);
  if (!found) return;
  // 4.
  TalLog::error("SMF IP - smfip :" + smfAddress);
  TalLog::error("Connected Server - connectedServer :" + serverText(connectedServer));
  TalLog::error(" Selected Server - ueSelectedServerAddr :" + server.value_or("null"));
  // 5.
  if (server && (*server == settings().smartLocationHost || *server == settings().acceleratorHost)) {
    TalServer again = serverByAddr(*server);
    TalLog::error("Recd Server: " + again.name.value_or(""));
    if (connectedServer) mapServer.set(*connectedServer);
  }
  // 6.
  if (!connectedServer || connectedServer->addr != found->addr) {
    if (mounted()) {
      setState([&] {
        connectedServer = found;
        mapServer.set(*found);
      });
    }
  }
}

// No value means no news and keeps the text as it is. The text is kept even without a stream to
// send it to; after dispose nothing is added, because the stream has been disconnected.
void HomePageNewUIV2State::updateConnectionDuration(std::optional<long long> seconds) {
  if (!seconds) return;
  durationText = connectionDurationText(*seconds);
  if (durationStream && !disposed_) durationStream->add(durationText);
}

// Keeps the loading view from waiting for ever: if no status has arrived within kStatusWatchdog,
// the flag is set as though one had. A status that came earlier has already set it, and the timer
// then only logs.
void HomePageNewUIV2State::updateUeStatusReceived() {
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  kit::UiTimer::once(widget_, kStatusWatchdog, [w] {
    auto s = w.lock();
    if (!s) return;
    TalLog::trace("getStatusTimeout.. Hiding loading view");
    if (!s->ueStatusReceived) s->setState([&] { s->ueStatusReceived = true; });
  });
}

// ---------------------------------------------------------------- session events

void HomePageNewUIV2State::onDataSessionReleased(const UeappEvent& event) {
  // 1.
  TalLog::trace("home_page.onDataSessionReleased");
  // 2. The button runs its stop animation and ends in Disconnected.
  setState([&] {
    connectionBtnState.set(ConnectionBtnState::Disconnect);
    connectedServer.reset();
  });
  // 3.
  if (!event.userMsg.isEmpty() && isAppForeground()) showSnackBar(event.userMsg);
  // 4.
  reconnect = true;
  // 5.
  if (event.code == 414) {
    // The message is shown on the page whether or not the application is in front, and the
    // sign-out waits kSignOutDelay so that it can be read. onConnectFailed treats the same code in
    // the same way.
    TalLog::fatal("home_page.onDataSessionReleased Logging out user.");
    if (mounted()) kit::showSnackBarWithKey(widget_, event.userMsg);
    std::weak_ptr<HomePageNewUIV2State> w = weak();
    kit::UiTimer::once(widget_, kSignOutDelay, [w] {
      if (auto s = w.lock()) s->signOutFromUeAppWithoutNavPop();
    });
  }
}

// Calls connect() directly and not submit(), so the request is made whatever the button state is
// and the reconnect data is not reset. It is still refused while isUeAppReady is false.
void HomePageNewUIV2State::onReconnectSession(const UeappEvent& event) {
  TalLog::trace("home_page.onReconnectSession");
  connect();
  if (!event.userMsg.isEmpty() && isAppForeground()) showSnackBar(event.userMsg);
}

void HomePageNewUIV2State::onUeappUninitialised() {
  // 1.
  TalLog::trace("home_page.onUeappUninitialised");
  // 2. The button takes no input until the service is ready again.
  if (mounted()) {
    setState([&] {
      // Only a button that shows or is reaching a connection is moved to Disconnect; one that is
      // already stopping or stopped needs no change. Recovery then runs in a chain: a wait of
      // kReinitDelay, initAndConfig, a second wait on success, then updateUEConfig, whose reply
      // makes isUeAppReady true again.
      ConnectionBtnState v = connectionBtnState.value();
      if (v == ConnectionBtnState::Connected || v == ConnectionBtnState::Connecting)
        connectionBtnState.set(ConnectionBtnState::Disconnect);
      isUeAppReady = false;
    });
  }
  // 3.
  if (isAppForeground()) showSnackBar("Talvo Service Restarted. Reinitialising the service. ");
  // 4.
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  kit::UiTimer::once(widget_, kReinitDelay, [w] {
    if (auto s = w.lock()) s->initAndConfig();
  });
}

// Only success leads on to a new configuration. Failure, timeout and busy all end in reinitFailed,
// which closes the application.
void HomePageNewUIV2State::initAndConfig() {
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  UeappResponseHandler h;
  h.onSuccess = [w](const UeappEvent& e) {
    if (auto s = w.lock()) s->onReInitSuccess(e);
  };
  h.onFailed = [w](const UeappEvent& e) {
    if (auto s = w.lock()) s->onReInitFailed(e);
  };
  h.onTimeout = [w] {
    if (auto s = w.lock()) s->onReInitTimeout();
  };
  h.onBusy = [w] {
    if (auto s = w.lock()) s->onReInitBusy();
  };
  homelink::reinit(h);
}

void HomePageNewUIV2State::onReInitSuccess(const UeappEvent&) {
  TalLog::trace("onInitSuccess");
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  kit::UiTimer::once(widget_, kReinitDelay, [w] {
    if (auto s = w.lock()) s->updateUEConfig();
  });
}

void HomePageNewUIV2State::onReInitFailed(const UeappEvent& e) {
  TalLog::trace("onInitFailed");
  TalLog::error("onInitFailed : " + e.devMsg);
  reinitFailed();
}

void HomePageNewUIV2State::onReInitTimeout() { reinitFailed(); }

void HomePageNewUIV2State::onReInitBusy() { reinitFailed(); }

void HomePageNewUIV2State::reinitFailed() {
  // Shown whether or not the screen is in front; the application closes once
  // the snack bar has had its time, so the message can be read.
  if (mounted()) kit::showSnackBarWithKey(widget_, "Service Reinitialisation Failure. Please close the app and try again or contact support");
  // The application object stands in as timer owner when there is no page, so the application
  // still closes in that case.
  QObject* owner = widget_ ? static_cast<QObject*>(widget_) : QCoreApplication::instance();
  kit::UiTimer::once(owner, kit::kSnackBarDuration, [] { kit::closeApplication(0); });
}

// Guards against a button stuck between states. Entering Connecting or Disconnecting starts one
// timer, and any other state cancels it. A move from Connecting straight to Disconnecting keeps
// the running timer, so the limit counts from the first of the two. When it fires,
// disconnect(false) asks the service to stop and takes the button out of the transient state.
void HomePageNewUIV2State::observeConnectionBtnTimeout() {
  if (watchdogListenId_ >= 0) return;  // installed once
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  watchdogListenId_ = connectionBtnState.listen([w](const ConnectionBtnState& v) {
    auto s = w.lock();
    if (!s || s->disposed_) return;
    TalLog::trace(" ConnectionButton State called: " + connectionBtnStateText(v));
    if (v != ConnectionBtnState::Connecting && v != ConnectionBtnState::Disconnecting) {
      // The pointer is cleared along with the cancel. If it stayed set, the test further down
      // would take the old timer for a running one and the next transient state would go
      // unwatched.
      if (s->connectionBtnTimer) {
        s->connectionBtnTimer->cancel();
        s->connectionBtnTimer = nullptr;
        TalLog::debug("Connection button timer is active : " + connectionBtnStateText(v) + ", Hence Stopping it");
      }
      return;
    }
    if (s->connectionBtnTimer) return;  // one timer across Connecting and Disconnecting
    s->connectionBtnTimer = kit::UiTimer::once(s->widget_, kConnectionBtnWatchdog, [w] {
      auto s2 = w.lock();
      if (!s2) return;
      TalLog::debug("Connection button timer started : " + connectionBtnStateText(s2->connectionBtnState.value()));
      s2->connectionBtnTimer = nullptr;  // fired: the next transient state starts a new one
      s2->disconnect(false);
    });
  });
}

void HomePageNewUIV2State::onInternetStateChange(bool isActive) {
  TalLog::trace(QString("home_page.onInternetStateChange isActive: ") + (isActive ? "true" : "false"));
  if (!Feature::RECONNECT_FROM_QUILL) {
    TalLog::error("RECONNECT_FROM_QUILL is disabled.");
    return;
  }
  if (connectionBtnState.value() == ConnectionBtnState::Connected && !isActive) {
    // Marks that the loss came from the network before the session is dropped, and passes false
    // since the user did not ask for it.
    reconnect = true;
    disconnect(false);
  }
}

void HomePageNewUIV2State::doReconnect() {
  TalLog::error("HomePage : doReconnect");
  if (Feature::RECONNECT_FROM_QUILL)
    connect();
  else
    TalLog::error(QString("FEATURE_RECONNECT : ") + (Feature::RECONNECT_FROM_QUILL ? "true" : "false"));
}

// ---------------------------------------------------------------- actions

void HomePageNewUIV2State::submit() {
  TalLog::trace("_submit");
  resetReconnect();
  // Acts only in the two settled states. A tap during a transient state sends no request, which
  // prevents overlapping connects and disconnects, though the reconnect data has been reset by
  // then.
  ConnectionBtnState v = connectionBtnState.value();
  if (v == ConnectionBtnState::Disconnected)
    connect();
  else if (v == ConnectionBtnState::Connected)
    disconnect(true);
}

void HomePageNewUIV2State::calculateLatency() {
  TalLog::trace("HomePage.calculateLatency");
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  checkLatency(settings().latencyResolver, [w](base::Result<int> r) {
    auto s = w.lock();
    // A failed measurement leaves the last text in place. A result of -1 is different: it is a
    // value and shows as "- -", while 42 shows as "42 ms".
    if (!s || !r.has_value()) return;
    int n = *r;
    TalLog::debug("Latency: " + QString::number(n) + " ms");
    s->setState([&] { s->latencyText = n == -1 ? QString("- -") : QString::number(n) + " ms"; });
  });
}

void HomePageNewUIV2State::onInfoBoxTap() {
  // Read before the switch below, so a measurement starts exactly when the box is about to show
  // the latency. The result arrives later and replaces the old text then.
  if (infoBoxOption == InfoWidgetOption::timer) calculateLatency();
  setState([&] {
    infoBoxOption = infoBoxOption == InfoWidgetOption::timer ? InfoWidgetOption::latency : InfoWidgetOption::timer;
  });
}

void HomePageNewUIV2State::onLogoClick() {
  // 1.
  auto testOptions = TPrefs::getInstance().getBool("test_options");
  // Once the options are enabled and stored, further taps on the logo do nothing.
  if (testOptions.has_value() && testOptions->value_or(false)) return;
  // 2.
  TalLog::debug("awayFromTestUI = " + QString::number(awayFromTestUI));
  // 3.
  if (awayFromTestUI == 7) {
    if (!logoTapTimerCreated) {
      logoTapTimerCreated = true;
      std::weak_ptr<HomePageNewUIV2State> w = weak();
      logoTapTimer = kit::UiTimer::once(widget_, kLogoTapWindow, [w] {
        if (auto s = w.lock()) s->awayFromTestUI = 7;
      });
    }
  } else if (awayFromTestUI >= 1 && awayFromTestUI <= 3) {
    kit::showToast(widget_, "You are " + QString::number(awayFromTestUI) + " steps away from Test Options.");
  } else if (awayFromTestUI == 0) {
    kit::showToast(widget_, "Test Options are now enabled.");
    TPrefs::getInstance().setBool("test_options", true);
    if (logoTapTimer) logoTapTimer->cancel();
  }
  // 4.
  if (logoTapTimerCreated) --awayFromTestUI;
}

// ---------------------------------------------------------------- the auto-connect check

void HomePageNewUIV2State::startServicesCheckTimer() {
  // The check waits up to 90 s for the service to report that it is ready,
  // then connects once. A check still running (the services were reset while
  // it ticked) stops first: two checks would count down together and could
  // connect after the user disconnected.
  if (autoConnectTimer) autoConnectTimer->cancel();
  TalLog::error("STARTING AUTO CONNECT TIMER");
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  autoConnectTimer = kit::UiTimer::periodic(widget_, kAutoConnectTick, [w] {
    auto s = w.lock();
    if (!s) return;
    TalLog::error("AUTO CONNECT TIMER IN PROCESS Seconds left :" + QString::number(s->autoConnectSecondsLeft) + ",");
    // Each tick takes 5 off the counter, so it measures seconds only while kAutoConnectTick is
    // five seconds; change both together. A tick that starts with 5 left still checks for
    // readiness and leaves 0, and the next one gives up.
    if (s->autoConnectSecondsLeft <= 0) {
      TalLog::error("-------- AUTO CONNECT TIMED-OUT EXITING THE APP.");
      if (s->autoConnectTimer) s->autoConnectTimer->cancel();
      s->showServicesInactiveAlert();
      return;
    }
    const base::Json last = jsonOf(s->lastStatusData);
    TalLog::error("Current Event Data:" + statusDataText(last));
    // Reads the last stored status instead of asking the service, so the answer is as fresh as the
    // latest status event. True connects, false marks the services as not ready, and a value of
    // another kind changes nothing; the countdown goes on in the last two cases and also when the
    // key is missing.
    if (uiwire::StatusValue<bool> ready = uiwire::ReadStatusData(last).servicesIsReady; ready.present) {
      if (ready.value.value_or(false)) {
        s->setState([&] { s->servicesReady = true; });
        // Connects only from Disconnected, so a session that is already up or on its way is not
        // requested again. The check ends in either case, because its purpose was only to wait for
        // readiness.
        if (s->connectionBtnState.value() == ConnectionBtnState::Disconnected) s->connect();
        try {
          if (s->autoConnectTimer && s->autoConnectTimer->isActive()) s->disableAutoConnectTimer();
        } catch (const std::exception& ex) {
          TalLog::error("Exception at Auto-connect_on_startup");
          TalLog::error(QString("Exception - ") + ex.what());
        }
      } else if (ready.value) {
        s->setState([&] { s->servicesReady = false; });
      }
    } else {
      TalLog::error("Invalid Data Map , servicesIsReady key not found in JSON");
    }
    s->setState([&] { s->autoConnectSecondsLeft -= 5; });
  });
}

void HomePageNewUIV2State::disableAutoConnectTimer() {
  TalLog::error("-------- AUTO CONNECT TIMER DISABLED.");
  setState([&] {
    // Cancelling and clearing go together, so a later start or tick does not act on a timer that
    // has finished. On an inactive timer this changes nothing.
    if (autoConnectTimer && autoConnectTimer->isActive()) {
      autoConnectTimer->cancel();
      autoConnectTimer = nullptr;
    }
  });
}

void HomePageNewUIV2State::onAppClose() {
  kit::Navigator* nav = mounted() ? kit::Navigator::of(widget_) : nullptr;
  // Without a mounted page or a navigator the question cannot be shown, so the application exits
  // without asking; otherwise the close request would have no effect.
  if (!nav) {
    cleanupAndExit();
    return;
  }
  QWidget* box = dialogCard("CloseDialog");
  auto* col = new QVBoxLayout(box);
  auto* title = new QLabel("Are you sure?");
  title->setObjectName("CloseDialogTitle");
  QFont tf = title->font();
  tf.setPixelSize(20);
  title->setFont(tf);
  col->addWidget(title);
  // The state is read once, while the dialog is built. If the connection changes while it is open,
  // the text stays as it was.
  if (connectionBtnState.value() == ConnectionBtnState::Connected) {
    auto* q = new QLabel("Do you want to exit the app?");
    q->setObjectName("CloseDialogText");
    col->addWidget(q);
    auto* warn = new QLabel(
        "<b>You are currently connected to VPN.<br></b>This will only exit the app, If you want to disconnect VPN "
        "please click on the stop button first.");
    warn->setObjectName("CloseDialogWarning");
    warn->setWordWrap(true);
    QFont wf = warn->font();
    wf.setPixelSize(12);
    warn->setFont(wf);
    warn->setStyleSheet("color:#F44336;");
    col->addWidget(warn);
  } else {
    auto* q = new QLabel("Do you want to exit the Corvanta app");
    q->setObjectName("CloseDialogText");
    q->setWordWrap(true);
    col->addWidget(q);
  }
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("CloseDialogCancel");
  auto* exit = new QPushButton("Exit");
  exit->setObjectName("CloseDialogExit");
  for (QPushButton* b : {cancel, exit}) {
    b->setFlat(true);
    // Flat, with a tint on the one the keyboard's Tab and Space act on.
    b->setStyleSheet(
        "QPushButton{border:none;background:transparent;padding:6px 14px;}"
        "QPushButton:focus{background:#E3E9F0;border-radius:4px;}");
  }
  row->addWidget(cancel);
  row->addWidget(exit);
  col->addLayout(row);
  auto handle = nav->showDialog(box, /*dismissible=*/true);
  // Only weak references go into the button handlers, so neither the dialog's handle nor the
  // screen's state is kept alive by an open dialog. Unlike the always-on dialog this one can be
  // dismissed, which leaves the application running just as Cancel does.
  std::weak_ptr<kit::DialogHandle> wh = handle;
  std::weak_ptr<HomePageNewUIV2State> w = weak();
  QObject::connect(cancel, &QPushButton::clicked, cancel, [wh] {
    if (auto h = wh.lock()) h->close(false);
  });
  // The dialog is still open when cleanupAndExit is called, so that method must not depend on it
  // having been closed.
  QObject::connect(exit, &QPushButton::clicked, exit, [w] {
    if (auto s = w.lock()) s->cleanupAndExit();
  });
}

}  // namespace ui
