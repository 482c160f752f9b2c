/*
 * Drives one configuration fetch from request to applied state and, when it fails, the fall-back
 * to a stored answer. getGlobalConfig hands the answer to parseGlobalConfigurations, which brings
 * in the master server list and its maps; parseRest then applies the remaining parts and writes
 * the cache last. Success leads on to checkUpdate, failure through failurePath to the
 * smart-location list and then the mode's cache or the error alert. The steps are chained by
 * callbacks holding copies of the text and document, since the starting frame may be gone. Dialogs
 * find their navigator through context, which must be set first.
 */
#include "ui/config/config_service.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "quill/widgets/app_close.h"
#include "quill/widgets/navigator.h"
#include "quill/widgets/ui_timer.h"
#include "ui/config/settings.h"
#include "ui/config/tal_auth.h"
#include "ui/config/talcl_srvr.h"
#include "ui/services/auth.h"
#include "ui/services/tal_servers.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/assets.h"
#include "ui/utils/utils.h"
#include "ui/wire/config_wire.h"

namespace ui {

namespace {

// Q and S convert between the UTF-8 std::string of the wire and base layers and the QString used
// here.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

}  // namespace

base::Result<AppVersion> AppVersion::fromJson(const base::Json& doc) {
  auto r = uiwire::ReadAppVersion(doc);
  if (!r) return base::Fail(r.error());
  // The braces fill the members in their declared order, so reordering the fields of AppVersion
  // would silently swap these texts.
  AppVersion a{Q(r->version), Q(r->releaseDate), Q(r->dlUrl), Q(r->minSupported), {}};
  for (const auto& line : r->whatsNew) a.whatsNew << Q(line);
  return a;
}

base::Result<LocationInfo> LocationInfo::fromJson(const base::Json& doc) {
  auto r = uiwire::ReadLocationInfo(doc);
  if (!r) return base::Fail(r.error());
  LocationInfo l;
  // An absent country code is not a failure: the result is a LocationInfo without one, and
  // parseRest will read the location again on the next init parse.
  if (r->countryCode) l.countryCode = Q(*r->countryCode);
  return l;
}

std::optional<LocationInfo> LocationInfo::myLocation;

QString LocationInfo::describe(const std::optional<LocationInfo>& l) {
  if (!l) return "null";
  return "LocationInfo(country_code: " + l->countryCode.value_or("null") + ")";
}

base::Status Features::fromJson(const base::Json& doc) {
  // The values read are dropped, but a failure still matters: both parse paths stop on it.
  auto r = uiwire::ReadFeatures(doc);
  if (!r) return base::Fail(r.error());
  return {};
}

ServerListSteps defaultServerListSteps() {
  ServerListSteps s;
  s.fetchServerMasterList = [](std::function<void(base::Result<std::optional<QString>>)> done) {
    tal_servers::fetchServerMasterList(std::move(done));
  };
  s.storeServerMasterList = [](const QString& text) { tal_servers::storeServerMasterList(text); };
  s.initMasterServerList = [] { tal_servers::initMasterServerList(); };
  s.createMapsForAllServers = [](std::function<void()> done) { tal_servers::createMapsForAllServers(std::move(done)); };
  // populateSmartLocationServer returns its status directly, so this wrapper turns it into a
  // callback step. A failure is logged and done still runs; without that call the parse or the
  // failure path waiting on it would stop here.
  s.populateSmartLocationServer = [](std::function<void()> done) {
    if (auto st = tal_servers::populateSmartLocationServer(); !st)
      TalLog::error("populateSmartLocationServer error = " + Q(st.error().Text()));
    done();
  };
  s.initServerList = [](const base::Json& servers, std::function<void()> done) {
    tal_servers::initServerList(servers, [done](const QList<TalServer>&) { done(); });
  };
  return s;
}

ServerListSteps& serverListSteps() {
  // Built on first use and handed out by reference, so a member replaced by a test is seen by
  // later calls until resetForTest assigns the defaults again.
  static ServerListSteps steps = defaultServerListSteps();
  return steps;
}

namespace config_service {

namespace {

std::shared_ptr<kit::DialogHandle> g_errorAlert;
std::shared_ptr<kit::DialogHandle> g_updateDialog;

using StatusDone = std::function<void(base::Status)>;

// The public operations default done to an empty function, and calling an empty std::function
// throws, so results go through this check.
void finish(const StatusDone& done, base::Status st) {
  if (done) done(std::move(st));
}

// Runs `fn` on a later turn of the event loop ("start without waiting").
void later(std::function<void()> fn) {
  // Even a delay of 0 waits for control to return to the event loop, so the caller finishes first.
  // The application object is the context, and the call is dropped if that object is destroyed.
  QTimer::singleShot(0, QCoreApplication::instance(), std::move(fn));
}

// context is a QPointer and turns null when its widget is deleted. Callers must therefore handle a
// null result, which here also covers a context that was not set.
kit::Navigator* navigatorOfContext() {
  QWidget* c = context.data();
  return c ? kit::Navigator::of(c) : nullptr;
}

// A white card of a fixed width whose height follows its layout.
class Card : public QWidget {
 public:
  explicit Card(int width) : width_(width) { setFixedWidth(width); }
  // Word-wrapped labels need more height the narrower they are, so the height is asked for at the
  // card's real width and the larger of the two values wins. The layout's plain hint alone could
  // cut off the last lines. A card without a layout gets height 0.
  QSize sizeHint() const override {
    int h = layout() ? layout()->sizeHint().height() : 0;
    if (layout() && layout()->hasHeightForWidth()) h = std::max(h, layout()->heightForWidth(width_));
    return {width_, h};
  }

 private:
  int width_;
};

QWidget* card(const char* name, int width) {
  auto* box = new Card(width);
  box->setObjectName(name);
  box->setAttribute(Qt::WA_StyledBackground, true);
  // The selector names the card's own object name, so the white background and the rounded corners
  // do not spread to the labels and buttons inside.
  box->setStyleSheet(QString("#%1{background:white;border-radius:6px;}").arg(name));
  return box;
}

QLabel* textLabel(const QString& text, const QString& name, int pixels, bool bold) {
  auto* l = new QLabel(text);
  l->setObjectName(name);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPixelSize(pixels);
  f.setBold(bold);
  l->setFont(f);
  // Set on the label itself, because a widget's own sheet takes precedence over an inherited one
  // such as a screen's rule for QLabel.
  l->setStyleSheet("color:black;");
  return l;
}

QPushButton* button(const QString& text, const QString& name) {
  auto* b = new QPushButton(text);
  b->setObjectName(name);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// The cache of the mode after a failed fetch: parsed when there is one, else
// the error alert.
void useCacheOrAlert(bool isInit) {
  // The cache is looked up under the key of the same mode, so an init fetch does not fall back to
  // a periodic answer or the other way round.
  std::optional<QString> cached = getGlobalConfigCache(isInit);
  if (!cached) {
    TalLog::error("Global Cache found NUll in exception ");
    alertOnNullGlobalCache();
    return;
  }
  TalLog::error("Global Cache Found");
  // The stored text was written through CacheText and has to be turned back before it can be
  // parsed. If that fails, the entry is logged and no alert is shown, as the alert is for a cache
  // that is absent.
  auto text = uiwire::ReadCacheText(S(*cached));
  if (!text) {
    TalLog::error("Global cache unreadable: " + Q(text.error().Text()));
    return;
  }
  // Not waited for; its failure goes no further than the log.
  parseGlobalConfigurations(Q(*text), isInit, [](base::Status st) {
    if (!st) TalLog::error("Global cache parse error = " + Q(st.error().Text()));
  });
}

void failurePath(const base::Error& err, bool isInit, std::function<void()> done) {
  TalLog::error("initGlobalConfig error = " + Q(err.Text()));
  // This path does not reach checkUpdate, so the check is marked as ended here; otherwise the flag
  // would stay false after a failed first fetch.
  isUpdateCheckDone = true;
  TalLog::debug("LocationInfo.myLocation : " + LocationInfo::describe(LocationInfo::myLocation));
  // The visible list is filled from the built-in locations first, and the cached configuration is
  // applied on top afterwards. done follows useCacheOrAlert, which does not wait for the cached
  // parse to finish.
  serverListSteps().populateSmartLocationServer([isInit, done] {
    useCacheOrAlert(isInit);
    if (done) done();
  });
}

// Steps 3 to 10 of a parse, over the decoded document.
void parseRest(const QString& text, const base::Json& doc, bool isInit, StatusDone done) {
  // The common tail of both modes, run once the server list step has completed. It stops at the
  // first failure, and what was applied before that stays: bad message codes, for example, leave
  // the new update record in globalConfig.
  auto afterServers = [text, doc, isInit, done] {
    auto av = AppVersion::fromJson(doc);
    if (!av) return finish(done, base::Fail(av.error()));
    globalConfig->appVersion = *av;
    if (auto f = Features::fromJson(doc); !f) return finish(done, base::Fail(f.error()));
    auto codes = uiwire::ReadMsgCodes(doc);
    if (!codes) return finish(done, base::Fail(codes.error()));
    if (auto t = Auth::initWithErrorsList(*codes); !t) return finish(done, base::Fail(t.error()));
    auto params = uiwire::ReadGlobalParams(doc);
    if (!params) return finish(done, base::Fail(params.error()));
    checkAndUpdateResetServiceSecs(params->resetServiceCountdownSecs);
    checkAndUpdatePollingStatus(params->configPollInterval);
    // Written after the last step that can fail, so an answer that could not be applied in full
    // does not replace the last good one.
    setGlobalConfigCache(text, isInit);
    TalLog::trace("Parsing complete");
    finish(done, {});
  };
  auto& steps = serverListSteps();
  if (isInit) {
    // The location is taken from the document while no country is known. Once a country code is
    // held, later init parses leave it alone, and it goes into the body of the periodic POST.
    if (!LocationInfo::myLocation || !LocationInfo::myLocation->countryCode) {
      auto loc = LocationInfo::fromJson(doc);
      if (!loc) return finish(done, base::Fail(loc.error()));
      LocationInfo::myLocation = *loc;
    }
    // The init answer's own servers are not looked at: the start-up screen works from the
    // smart-location list.
    steps.populateSmartLocationServer(afterServers);
    return;
  }
  std::optional<base::Json> servers = uiwire::ServersOf(doc);
  if (!servers) {
    TalLog::trace("SERVERS NOT FOUND IN JSON: " + text);
    // The step is copied so that the delayed call does not depend on the shared table. It is not
    // waited for: the rest of the document is applied at once, and the smart-location list is
    // filled on a later turn.
    auto smart = steps.populateSmartLocationServer;
    later([smart] { smart([] {}); });
    afterServers();
    return;
  }
  steps.initServerList(*servers, afterServers);
}

QString boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

namespace {
std::function<void(QWidget*)>& initStep() {
  static std::function<void(QWidget*)> step;
  return step;
}
}  // namespace

void setInitStepForTest(std::function<void(QWidget*)> step) { initStep() = std::move(step); }

void init(QWidget* c) {
  // A test's step takes the place of the whole fetch and runs at once, not on a later turn.
  if (initStep()) {
    initStep()(c);
    return;
  }
  // The widget may be deleted before the later turn comes. The QPointer then yields null and the
  // fetch still runs, but with no screen for its dialogs.
  QPointer<QWidget> ctx(c);
  later([ctx] { getGlobalConfig(ctx.data(), true); });
}

std::optional<int> runConfig(QWidget* c) {
  // Copied before the fetch is scheduled, so the caller gets the old interval. If 10 was in force
  // and the answer brings 30, this returns 10 and the next call can return 30.
  std::optional<int> before = pollingIntervalSeconds;
  QPointer<QWidget> ctx(c);
  later([ctx] { getGlobalConfig(ctx.data(), false); });
  return before;
}

void getGlobalConfig(QWidget* c, bool isInit, std::function<void()> done) {
  TalLog::trace("ConfigService.initGlobalConfig");
  // Set before the request goes out, since the update dialog and the error alert look up their
  // navigator through it when the answer arrives.
  context = c;
  // The version must be in place before checkUpdate compares it with the offered one. If it cannot
  // be read it becomes empty, so a value from an earlier fetch is not kept.
  auto succeeded = [isInit, done] {
    auto v = getVersion();
    version = (v && *v) ? **v : QString();
    checkUpdate(isInit);
    if (done) done();
  };
  if (testLocalData) {
    getLocalConfigResponse([isInit, done, succeeded](base::Status st) {
      if (!st) return failurePath(st.error(), isInit, done);
      succeeded();
    });
    return;
  }
  auto onAnswer = [isInit, done, succeeded](base::Result<std::optional<QString>> answer, bool logAnswer) {
    // An answer has three outcomes: an error from the request, no text for a status other than
    // 200, or the text. The first two go to failurePath, and so does a text that fails to parse,
    // so done runs at the end of each.
    if (!answer) return failurePath(answer.error(), isInit, done);
    if (logAnswer) TalLog::error("====== RESPONSE BODY FOR CONFIG POST CALL:" + answer->value_or("null"));
    if (!*answer) return failurePath(base::Error::New("the configuration service gave no answer (status other than 200)"),
                                     isInit, done);
    QString text = **answer;
    parseGlobalConfigurations(text, isInit, [text, isInit, done, succeeded](base::Status st) {
      if (!st) return failurePath(st.error(), isInit, done);
      TalLog::trace("RSP Servers :" + text);
      succeeded();
    });
  };
  if (isInit) {
    getWithHttpsUrl(TalclSrvr::getConfigApiUri(),
                    [onAnswer](base::Result<std::optional<QString>> a) { onAnswer(std::move(a), false); });
    return;
  }
  // A failed read of the preference ends the fetch, whereas a user name that was simply not stored
  // is sent on as an empty text.
  auto user = TPrefs::getInstance().getString(kUsernameKey);
  if (!user) return failurePath(user.error(), isInit, done);
  QString userName = user->value_or(QString());
  // Sent as "any" until an init parse has stored a country code; with DE held, the body carries
  // DE.
  QString location = "any";
  TalLog::debug("LocationInfo.myLocation : " + LocationInfo::describe(LocationInfo::myLocation));
  if (LocationInfo::myLocation && LocationInfo::myLocation->countryCode)
    location = *LocationInfo::myLocation->countryCode;
  auto tenant = getWorkspaceFromUsername(userName);
  if (!tenant) return failurePath(tenant.error(), isInit, done);
  QString body = Q(uiwire::ConfigPostBody(S(userName), S(location), S(*tenant)));
  TalLog::error("====== REQUEST BODY FOR CONFIG POST CALL:" + body);
  postWithHttpsUrl(TalclSrvr::getConfigApiUriV2(), body,
                   [onAnswer](base::Result<std::optional<QString>> a) { onAnswer(std::move(a), true); });
}

void parseGlobalConfigurations(const QString& text, bool isInit, std::function<void(base::Status)> done) {
  TalLog::trace("ConfigService.parseGlobalConfigurations");
  auto doc = uiwire::ReadConfigObject(S(text));
  if (!doc) return finish(done, base::Fail(doc.error()));
  // Replaced once the text has proved readable, so an unreadable answer leaves the earlier
  // configuration in place. A failure further on leaves it without an update record, and
  // isUpdateAvailable then answers false.
  globalConfig = GlobalConfig{};
  auto& steps = serverListSteps();
  base::Json object = std::move(*doc);
  steps.fetchServerMasterList([text, object, isInit, done](base::Result<std::optional<QString>> list) {
    if (!list) return finish(done, base::Fail(list.error()));
    auto& s = serverListSteps();
    // A list that came back as none leaves the stored one untouched and the parse goes on with
    // that. An error, handled above, ends the parse.
    if (*list) s.storeServerMasterList(**list);
    // The pictures are those of the master list's servers: it is filled from
    // the store before they are made, or the first parse of a fresh install
    // would find it empty and draw nothing until the next poll.
    s.initMasterServerList();
    s.createMapsForAllServers([text, object, isInit, done] { parseRest(text, object, isInit, done); });
  });
}

void getLocalConfigResponse(std::function<void(base::Status)> done) {
  TalLog::trace("ConfigService.getLocalConfigResponse");
  // Set at the start because the callback below writes the update record into it.
  globalConfig = GlobalConfig{};
  auto common = getFileData("assets/json/config/common/config.json");
  if (!common) return finish(done, base::Fail(common.error()));
  auto doc = uiwire::ReadConfigObject(S(*common));
  if (!doc) return finish(done, base::Fail(doc.error()));
  auto params = uiwire::ReadGlobalParams(*doc);
  if (!params) return finish(done, base::Fail(params.error()));
  checkAndUpdateResetServiceSecs(params->resetServiceCountdownSecs);
  checkAndUpdatePollingStatus(params->configPollInterval);
  // A document without servers counts as an empty list here, unlike the periodic parse, which
  // turns to the smart-location list itself.
  base::Json servers = uiwire::ServersOf(*doc).value_or(base::Json::array());
  base::Json object = std::move(*doc);
  serverListSteps().initServerList(servers, [object, done] {
    auto codes = uiwire::ReadMsgCodes(object);
    if (!codes) return finish(done, base::Fail(codes.error()));
    if (auto t = Auth::initWithErrorsList(*codes); !t) return finish(done, base::Fail(t.error()));
    // The common document has supplied the intervals, servers and message codes; the platform's
    // own document supplies the update record and the features.
    auto platform = getFileData(QString("assets/json/config/") + kPlatformWord + "/config.json");
    if (!platform) return finish(done, base::Fail(platform.error()));
    auto pdoc = uiwire::ReadConfigObject(S(*platform));
    if (!pdoc) return finish(done, base::Fail(pdoc.error()));
    auto av = AppVersion::fromJson(*pdoc);
    if (!av) return finish(done, base::Fail(av.error()));
    globalConfig->appVersion = *av;
    if (auto f = Features::fromJson(*pdoc); !f) return finish(done, base::Fail(f.error()));
    TalLog::trace("Parsing complete");
    finish(done, {});
  });
}

void setGlobalConfigCache(const QString& text, bool isInit) {
  // CacheText and ReadCacheText belong together: a change to the stored form on one side must be
  // matched in useCacheOrAlert.
  TPrefs::getInstance().setString(isInit ? kCacheV1Key : kCacheV2Key, Q(uiwire::CacheText(S(text))));
}

std::optional<QString> getGlobalConfigCache(bool isInit) {
  auto v = TPrefs::getInstance().getString(isInit ? kCacheV1Key : kCacheV2Key);
  // A failed read counts the same as nothing stored, which makes useCacheOrAlert show the error
  // alert.
  std::optional<QString> out = v ? *v : std::nullopt;
  TalLog::debug("GET Global cache : " + out.value_or("null"));
  return out;
}

void checkAndUpdatePollingStatus(const std::optional<base::Json>& seconds) {
  if (!seconds) {
    TalLog::debug("Config JSON PollingValue not found: the polling interval in force stays");
    // Called for its side effect: it loads the stored interval, or 10, into
    // pollingIntervalSeconds, so runConfig has a value to return even when the document gives
    // none. The refused case below does the same.
    getPollingSeconds();
    return;
  }
  auto valid = uiwire::ReadPollingInterval(*seconds);
  if (!valid) {
    TalLog::error("Config JSON PollingValue refused: " + Q(valid.error().Text()));
    getPollingSeconds();
    return;
  }
  // The wire value has 64 bits and the preference goes through an int, so 3000000000 is stored as
  // 2147483647 instead of wrapping to a negative number.
  int value = int(std::min<int64_t>(*valid, INT32_MAX));
  if (!checkPollingSeconds()) {
    TalLog::debug(QString("PollingValue dose't exist in Share Pref : %1").arg(value));
    setPollingSeconds(value);
    return;
  }
  // Reading the stored value also refreshes pollingIntervalSeconds, so the early return for an
  // equal value still leaves the module state up to date.
  int stored = getPollingSeconds();
  if (stored == value) {
    TalLog::debug("Polling interval value are same at SharePref and in Config json");
    return;
  }
  TalLog::debug("Polling interval value mismatched at SharePref and in Config json");
  TalLog::debug(QString("SharePref PollingValue: %1").arg(stored));
  TalLog::debug(QString("Config JSON PollingValue: %1").arg(value));
  setPollingSeconds(value);
}

bool checkPollingSeconds() {
  bool has = TPrefs::getInstance().containsKey(kPollingKey);
  TalLog::debug("Polling SharePref contains: " + boolText(has));
  return has;
}

int getPollingSeconds() {
  auto v = TPrefs::getInstance().getInt(kPollingKey);
  // Both a failed read and an absent key give 10. That default goes into the module state but is
  // not written to the preferences.
  int value = (v && *v) ? int(**v) : 10;
  pollingIntervalSeconds = value;
  TalLog::debug(QString("Polling value from SharePref: %1").arg(value));
  return value;
}

void setPollingSeconds(int seconds) {
  TPrefs::getInstance().setInt(kPollingKey, seconds);
  // The value is read back so that the module state follows what the store holds. If the read
  // gives nothing, the interval in force is kept.
  auto v = TPrefs::getInstance().getInt(kPollingKey);
  if (v && *v) pollingIntervalSeconds = int(**v);
  TalLog::debug("New Polling value set : " +
                (pollingIntervalSeconds ? QString::number(*pollingIntervalSeconds) : QString("null")));
}

void checkAndUpdateResetServiceSecs(std::optional<int64_t> seconds) {
  if (!seconds) {
    TalLog::debug("Config JSON ResetServiceValue found null: null");
    // Unlike the polling interval, a missing value overwrites the stored one: with 90 stored and
    // none in the document, 60 is in force afterwards.
    setResetServiceSeconds(60);
    return;
  }
  // Clamped at both ends because no lower limit has been checked here: 5000000000 becomes
  // 2147483647, and a negative number within range passes through unchanged.
  int value = int(std::clamp<int64_t>(*seconds, INT32_MIN, INT32_MAX));
  TalLog::debug(QString("Config JSON ResetServiceValue Not found null: %1").arg(value));
  if (!checkResetServiceSeconds()) {
    TalLog::debug(QString("ResetServiceValue dose't exist in Share Pref : %1").arg(value));
    setResetServiceSeconds(value);
    return;
  }
  int stored = getResetServiceSeconds();
  if (stored == value) {
    TalLog::debug("Reset Service interval value are same at SharePref and in Config json");
    return;
  }
  TalLog::debug("Reset Service interval value mismatched at SharePref and in Config json");
  TalLog::debug(QString("SharePref ResetServiceValue: %1").arg(stored));
  TalLog::debug(QString("Config JSON ResetServiceValue: %1").arg(value));
  setResetServiceSeconds(value);
}

bool checkResetServiceSeconds() {
  bool has = TPrefs::getInstance().containsKey(kResetServiceKey);
  TalLog::debug("Reset Service SharePref contains: " + boolText(has));
  return has;
}

int getResetServiceSeconds() {
  auto v = TPrefs::getInstance().getInt(kResetServiceKey);
  // The same 60 that is stored when a configuration gives no value. The module variable starts at
  // 10 and keeps that until a value is read or set.
  int value = (v && *v) ? int(**v) : 60;
  resetIntervalSeconds = value;
  TalLog::debug(QString("ResetService Interval value from SharePref: %1").arg(value));
  return value;
}

void setResetServiceSeconds(int seconds) {
  TPrefs::getInstance().setInt(kResetServiceKey, seconds);
  auto v = TPrefs::getInstance().getInt(kResetServiceKey);
  if (v && *v) resetIntervalSeconds = int(**v);
  TalLog::debug(QString("New ResetServiceInterval value set : %1").arg(resetIntervalSeconds));
}

std::shared_ptr<kit::DialogHandle> alertOnNullGlobalCache() {
  // One alert at a time: every poll of a cloud out of reach would stack another.
  if (g_errorAlert && g_errorAlert->isOpen()) {
    TalLog::debug("The error alert is showing already");
    return g_errorAlert;
  }
  kit::Navigator* nav = navigatorOfContext();
  if (!nav) {
    TalLog::error("No screen to show the error alert over");
    return nullptr;
  }
  // While this is true, a periodic checkUpdate returns early and does not lay an update dialog
  // over the alert.
  showingDialog = true;
  QWidget* box = card("ConfigErrorAlert", 340);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(24, 20, 24, 8);
  col->setSpacing(12);
  col->addWidget(textLabel(kErrorTitle, "ConfigErrorAlertTitle", 20, false));
  col->addWidget(textLabel(kErrorText, "ConfigErrorAlertText", 15, true));
  auto* row = new QHBoxLayout;
  row->addStretch();
  QPushButton* exit = button("Exit App", "ConfigErrorAlertExitApp");
  row->addWidget(exit);
  col->addLayout(row);
  // The card cannot be dismissed by other means, so the button is the way out. The handle is kept
  // so that the next failed poll finds the open alert and returns it.
  g_errorAlert = nav->showDialog(box, /*dismissible=*/false);
  QObject::connect(exit, &QPushButton::clicked, exit, [] {
    showingDialog = false;
    TalLog::info("ConfigService: Exit App");
    kit::closeApplication(0);
  });
  exit->setFocus();
  return g_errorAlert;
}

bool isUpdateAvailable() {
  TalLog::trace("ConfigService.isUpdateAvailable");
  // Both optionals have to be set: globalConfig is empty before the first parse, and its record is
  // empty until app_version has been read.
  const AppVersion* av = globalConfig && globalConfig->appVersion ? &*globalConfig->appVersion : nullptr;
  TalLog::debug("Current version = " + version + ", available update = " + (av ? av->version : QString("null")));
  if (!av) {
    TalLog::error("no update record");
    return false;
  }
  auto r = uiwire::IsOlderVersion(S(version), S(av->version));
  // Versions that cannot be compared count as no update, so a malformed record does not bring up a
  // dialog.
  if (!r) {
    TalLog::error(Q(r.error().Text()));
    return false;
  }
  return *r;
}

bool isForceUpdate() {
  TalLog::trace("ConfigService.isForceUpdate");
  const AppVersion* av = globalConfig && globalConfig->appVersion ? &*globalConfig->appVersion : nullptr;
  TalLog::debug("Current version = " + version + ", force update = " + (av ? av->minSupported : QString("null")));
  if (!av) {
    TalLog::error("no update record");
    return false;
  }
  // Compares with the oldest supported version, not the offered one. With 1.2.0 supported and
  // 1.5.0 offered, a client at 1.3.0 may skip the update, while one at 1.1.0 gets the forced
  // dialog.
  auto r = uiwire::IsOlderVersion(S(version), S(av->minSupported));
  if (!r) {
    TalLog::error(Q(r.error().Text()));
    return false;
  }
  return *r;
}

void checkUpdate(bool isInit) {
  TalLog::trace("ConfigService.checkUpdate");
  if (!isUpdateAvailable()) {
    TalLog::debug("No Update available.");
    // Nothing to ask the user, so the check ends at once. When a dialog is shown, the flag is left
    // to the dialog's buttons.
    isUpdateCheckDone = true;
    return;
  }
  TalLog::debug("Update available.");
  TalLog::debug("isInit :" + boolText(isInit));
  if (isInit) {
    // A skipped version does not count at start.
    TalLog::debug("Showing update dialog at init");
    showAppUpdateDialog(isForceUpdate());
    return;
  }
  if (showingDialog) {
    TalLog::debug("Dialog is showing prior inside minimum support");
    return;
  }
  QString skipped = getUpdateCancelVersion().value_or("0.0.0");
  const QString offered = globalConfig->appVersion->version;
  if (offered == skipped) {
    TalLog::debug("Update Canceled Version and Update Version is same : " + offered);
    return;
  }
  TalLog::debug("New Update Version found : " + offered);
  showAppUpdateDialog(isForceUpdate());
}

std::optional<QString> getUpdateCancelVersion() {
  auto v = TPrefs::getInstance().getString(kSkippedVersionKey);
  std::optional<QString> out = v ? *v : std::nullopt;
  TalLog::debug("GET Update Cancel Version : " + out.value_or("null"));
  return out;
}

void setUpdateCancelForVersion(const QString& v) {
  TPrefs::getInstance().setString(kSkippedVersionKey, v);
  // Read back for the log line alone; the skip takes effect when the next periodic check reads the
  // key.
  auto back = TPrefs::getInstance().getString(kSkippedVersionKey);
  TalLog::debug("Update Cancel Version SET: " + ((back && *back) ? **back : QString("null")));
}

std::shared_ptr<kit::DialogHandle> showAppUpdateDialog(bool isForce) {
  TalLog::trace("ConfigService.showAppUpdateDialog");
  kit::Navigator* nav = navigatorOfContext();
  if (!nav || !globalConfig || !globalConfig->appVersion) {
    TalLog::error("No screen to show the update dialog over");
    return nullptr;
  }
  showingDialog = true;
  // A copy, because the dialog can stay open while a periodic parse replaces globalConfig. The
  // buttons act on the version and address that the user was shown.
  const AppVersion av = *globalConfig->appVersion;
  // The label shows rich text, so each value from the document is escaped before it is joined with
  // the markup. A line such as "a < b" becomes "a &lt; b" and is displayed as written.
  QString body = "<b>New Version: </b>" + av.version.toHtmlEscaped() + "<br><br><b>Release Date: </b>" +
                 av.releaseDate.toHtmlEscaped() + "<br><br><b>What's New?:</b>";
  for (int i = 0; i < av.whatsNew.size(); ++i)
    body += QString("<br>%1. ").arg(i + 1) + av.whatsNew[i].toHtmlEscaped();

  QWidget* box = card("UpdateDialog", 360);
  auto* col = new QVBoxLayout(box);
  col->setContentsMargins(24, 20, 24, 8);
  col->setSpacing(8);
  col->addWidget(textLabel(kUpdateTitle, "UpdateDialogTitle", 20, false));
  QLabel* text = textLabel(body, "UpdateDialogText", 14, false);
  // Stated outright, so the label does not have to guess from its content whether the text is
  // markup.
  text->setTextFormat(Qt::RichText);
  text->setContentsMargins(8, 8, 8, 8);
  col->addWidget(text);
  auto* row = new QHBoxLayout;
  row->addStretch();
  QPushButton* download = button("Download", "UpdateDialogDownload");
  QPushButton* other = isForce ? button("Exit App", "UpdateDialogExitApp") : button("Skip", "UpdateDialogSkip");
  row->addWidget(download);
  row->addWidget(other);
  col->addLayout(row);
  auto handle = nav->showDialog(box, /*dismissible=*/false);
  g_updateDialog = handle;
  // The click handlers hold the handle weakly, so they do not keep it alive; lock gives null once
  // the dialog is gone, and the close is then left out.
  std::weak_ptr<kit::DialogHandle> wh = handle;
  // The button is also the connection's context, so the handler goes away with it.
  QObject::connect(download, &QPushButton::clicked, download, [wh, isForce, url = av.dlUrl] {
    showingDialog = false;
    openBrowserForDownloadingApp(url);
    if (isForce) {
      // The dialog stays; the application's screens close 2 s later.
      kit::UiTimer::once(QCoreApplication::instance(), base::Second * 2, [] { kit::closeApplication(0); });
      return;
    }
    if (auto h = wh.lock()) h->close();
    isUpdateCheckDone = true;
  });
  if (isForce) {
    QObject::connect(other, &QPushButton::clicked, other, [] {
      TalLog::info("ConfigService: Exit App");
      kit::closeApplication(0);
    });
  } else {
    // Skip records the version shown in this dialog, and periodic checks then stay quiet about it.
    // An init check does not read that record, so the next start offers the version again.
    QObject::connect(other, &QPushButton::clicked, other, [wh, v = av.version] {
      showingDialog = false;
      setUpdateCancelForVersion(v);
      if (auto h = wh.lock()) h->close();
      isUpdateCheckDone = true;
    });
  }
  download->setFocus();
  return handle;
}

void openBrowserForDownloadingApp(const QString& url) {
  // Opening the address is not waited for and a failure reaches the log alone, so the dialog's
  // handlers carry on either way.
  launchURL(url, [url](base::Status st) {
    if (!st) TalLog::error("URI not valid? = " + url);
  });
}

// The static handle may outlive its dialog, so a closed one is reported as null. updateDialog
// follows the same rule.
std::shared_ptr<kit::DialogHandle> errorAlert() { return g_errorAlert && g_errorAlert->isOpen() ? g_errorAlert : nullptr; }
std::shared_ptr<kit::DialogHandle> updateDialog() {
  return g_updateDialog && g_updateDialog->isOpen() ? g_updateDialog : nullptr;
}

void resetForTest() {
  globalConfig.reset();
  version.clear();
  context = nullptr;
  isUpdateCheckDone = false;
  pollingIntervalSeconds.reset();
  resetIntervalSeconds = 10;
  showingDialog = false;
  testLocalData = false;
  // Dropping the handles here does not call close on them; a test closes its dialogs itself. The
  // step set through setInitStepForTest and the stored preferences are not touched.
  g_errorAlert.reset();
  g_updateDialog.reset();
  LocationInfo::myLocation.reset();
  serverListSteps() = defaultServerListSteps();
}

}  // namespace config_service
}  // namespace ui
