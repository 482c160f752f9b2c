/*
 * Runs the requests of the sign-in: checks of workspace and user name, one-time codes, the
 * activation poll, silent authentication and sign-up. Exchange sends a request, getWithHttpsUrl
 * turns refusals into failures, and GetAnswer reads the JSON and its status; the method then
 * stores values in TPrefs and reports through `done`. The error table and pollingDuration are
 * shared by all Auth objects. A user name check or silent authentication therefore has to come
 * before the poll if its "verifytimeout" is to set the poll's length.
 */
#include "ui/services/auth.h"

#include <QCoreApplication>
#include <QDebug>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>
#include <QUrl>
#include <QVariantList>
#include <limits>

#include "quill/widgets/ui_timer.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/utils.h"
#include "ui/wire/auth_wire.h"

namespace ui {

// Held by a shared pointer that the callbacks copy, so an answer that arrives after its Auth
// object is gone still has a place for the description.
struct Auth::State {
  QString description;
};

namespace {

// Empty until initWithErrorsList succeeds; refusals are then read without a table.
std::optional<uiwire::AuthErrorTable> g_table;

// The poll's wait between two requests.
constexpr base::Duration kPollWait = base::Second * 10;

AuthFailure Failure(AuthFailure::Kind kind, QString text) { return AuthFailure{kind, std::move(text)}; }
std::unexpected<AuthFailure> Fail(AuthFailure::Kind kind, QString text) {
  return std::unexpected<AuthFailure>(Failure(kind, std::move(text)));
}
// Errors from reading an answer carry no kind of their own, so they all become kOther and keep
// their text.
std::unexpected<AuthFailure> FailOther(const base::Error& e) {
  return Fail(AuthFailure::Kind::kOther, QString::fromStdString(e.Text()));
}

// The log lines for failures use this word in place of the failure's text. The return after the
// switch serves a value outside the enum.
const char* KindName(AuthFailure::Kind k) {
  switch (k) {
    case AuthFailure::Kind::kSocket: return "socket";
    case AuthFailure::Kind::kArgument: return "argument";
    case AuthFailure::Kind::kRefused: return "refused";
    case AuthFailure::Kind::kOther: return "other";
  }
  return "other";
}

// Runs `fn` on the event loop, after the caller has returned.
void Later(std::function<void()> fn) {
  // With no application object there is no loop to queue on, so `fn` runs at once, inside the
  // caller's call.
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
  else
    fn();
}

// Takes a single segment: callers add the slashes between segments themselves, outside this call.
QString Seg(const QString& value) {
  return QString::fromStdString(uiwire::PathSegment(value.toStdString()));
}

// The kind of a request that ended without an answer.
AuthFailure::Kind KindOf(QNetworkReply::NetworkError e) {
  // Asked only when no HTTP status arrived. Trouble reaching the host or a proxy is kSocket, an
  // address Qt can't use is kArgument, and the rest, a failed TLS handshake among them, is kOther.
  switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
      return AuthFailure::Kind::kSocket;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
      return AuthFailure::Kind::kArgument;
    default:
      return AuthFailure::Kind::kOther;
  }
}

// Any HTTP status makes an answer here, 404 and 500 included; it is for the caller of Exchange to
// judge it.
struct RawAnswer {
  int status = 0;
  QString body;
};

// Whether a segment of the address's path is a dot segment ("." or "..",
// also percent-encoded), which would name another folder once the address
// is normalised.
bool HasDotSegment(const QString& url) {
  QUrl u(url);
  // The path is split first and each part decoded after that. In /a/%2e%2e/b the part behind "a"
  // comes out as "..", so the address is turned down.
  for (const QString& seg : u.path(QUrl::FullyEncoded).split('/')) {
    QString d = QUrl::fromPercentEncoding(seg.toUtf8());
    if (d == "." || d == "..") return true;
  }
  return false;
}

// One request with a client of its own: user agent, the trust of the
// settings, a 60-s connection time-out, the body read as UTF-8. The address
// never reaches a log line or a failure text.
void Exchange(const QByteArray& verb, const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers,
              const QByteArray& body, std::function<void(AuthResult<RawAnswer>)> done) {
  // Strict mode rejects a malformed address where Qt's default would try to repair it. A host and
  // one of the two web schemes are required as well.
  QUrl u(url, QUrl::StrictMode);
  if (!u.isValid() || u.host().isEmpty() || (u.scheme() != "https" && u.scheme() != "http") || HasDotSegment(url)) {
    // Reported through the event loop, so a caller gets the failure after its own call has
    // returned, just as with a failure of the network.
    Later([done] { done(Fail(AuthFailure::Kind::kArgument, "the request's address is not valid")); });
    return;
  }
  QNetworkRequest req = makeHttpsRequest(url, true);
  for (const auto& [name, value] : headers) req.setRawHeader(name, value);
  QNetworkReply* reply = startHttpsRequest(verb, req, body, kHttpsTimeout);
  // With the reply as context object, the slot is disconnected when the reply is destroyed and
  // can't run on a dead one.
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, url, done] {
    QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The missing status, not the reply's error, tells that no answer came: Qt also sets an error
    // for a 404, which must go on as an answer with its body.
    if (!status.isValid()) {
      // Asked before the reply's own error is looked at, so a connection time-out is kSocket
      // whatever error code the reply carries.
      if (connectTimedOut(reply)) {
        done(Fail(AuthFailure::Kind::kSocket, "connection timed out"));
        return;
      }
      // Qt's texts may name the address: it goes.
      QString text = reply->errorString();
      // Removed in both spellings, as given and as encoded, because the two differ once the
      // address holds characters that need encoding.
      text.replace(url, "<address>");
      text.replace(QString::fromUtf8(QUrl(url).toEncoded()), "<address>");
      done(Fail(KindOf(reply->error()), text));
      return;
    }
    // Stateless makes a character cut off at the end of the body count as an error too, instead of
    // being kept for a next piece that won't come.
    QStringDecoder dec(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = dec.decode(reply->readAll());
    if (dec.hasError()) {
      done(Fail(AuthFailure::Kind::kOther, "the answer is not valid UTF-8"));
      return;
    }
    done(RawAnswer{status.toInt(), text});
  });
}

// Converts lists and objects by calling itself for each member. A JSON null becomes an invalid
// QVariant, as does a type with no case here.
QVariant ToVariant(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::null: return QVariant();
    case base::Json::value_t::boolean: return j.get<bool>();
    case base::Json::value_t::number_integer: return qlonglong(j.get<int64_t>());
    case base::Json::value_t::number_unsigned: {
      uint64_t v = j.get<uint64_t>();
      // Unsigned values that fit become qlonglong, so 5 and -5 reach the caller as the same type;
      // only from 2^63 upwards is qulonglong needed.
      return v <= uint64_t(std::numeric_limits<qlonglong>::max()) ? QVariant(qlonglong(v)) : QVariant(qulonglong(v));
    }
    case base::Json::value_t::number_float: return j.get<double>();
    case base::Json::value_t::string: return QString::fromStdString(j.get<std::string>());
    case base::Json::value_t::array: {
      QVariantList l;
      for (const auto& e : j) l.append(ToVariant(e));
      return l;
    }
    case base::Json::value_t::object: {
      QVariantMap m;
      for (const auto& [k, v] : j.items()) m.insert(QString::fromStdString(k), ToVariant(v));
      return m;
    }
    default: return QVariant();
  }
}

void LogStatus(const char* op, int64_t status) { TalLog::debug(QString("Auth.%1 status : %2").arg(op).arg(status)); }

// The answer's object and its "status" (which must fit an int).
struct Answer {
  base::Json json;
  int status = 0;
};
// Fails when the body can't be read as an answer or its status can't be read, so whoever gets an
// Answer can use both fields at once.
AuthResult<Answer> ReadAnswer(const char* op, const QString& body) {
  auto j = uiwire::ReadAuthAnswer(body.toStdString());
  if (!j) return FailOther(j.error());
  auto s = uiwire::ReadAuthStatus(*j);
  if (!s) return FailOther(s.error());
  // Checked before the cast: a status of 3000000000 ends as a failure and is not wrapped into some
  // other int.
  if (*s < std::numeric_limits<int>::min() || *s > std::numeric_limits<int>::max())
    return Fail(AuthFailure::Kind::kOther, "the answer's \"status\" is out of range");
  LogStatus(op, *s);
  return Answer{std::move(*j), int(*s)};
}

// "verifytimeout" and "description", as the user name check and the silent
// authentications treat them.
AuthResult<void> TakeTimeoutAndDescription(const base::Json& j, QString& description) {
  auto t = uiwire::ReadVerifyTimeout(j);
  if (!t) return FailOther(t.error());
  // The outer value is the result of reading, the inner one is empty when the answer has no
  // time-out; the previous duration then stays. Larger values are cut to the largest int.
  if (*t) Auth::pollingDuration = int(std::min<int64_t>(**t, std::numeric_limits<int>::max()));
  // An answer without a description leaves the earlier one in place.
  if (auto d = uiwire::TextOf(j, "description")) description = QString::fromStdString(*d);
  return {};
}

// Without text under `key` the stored value stays as it was, unlike extractDataToPrefs, which
// falls back to a default or removes it.
void StoreText(const base::Json& j, const char* key, const QString& pref) {
  if (auto v = uiwire::TextOf(j, key)) TPrefs::getInstance().setString(pref, QString::fromStdString(*v));
}

// The workspace's logo address and its six links.
void StoreWorkspaceData(const base::Json& j, const QString& defaultLogo) {
  // Only the logo has a default. A link that is missing from the answer is removed, so links of an
  // earlier workspace don't linger.
  Auth::extractDataToPrefs(j, "logourl", defaultLogo);
  for (const char* key : {"terms_link", "privacy_link", "company_link", "support_link", "support_email", "help_link"})
    Auth::extractDataToPrefs(j, key);
}

// The request, then the answer read with its status; failures go to `done`.
template <typename T>
void GetAnswer(const char* op, const QString& url, AuthDone<T> done, std::function<void(Answer)> then) {
  // Either `done` gets the failure or `then` gets the answer, not both. Once `then` runs, calling
  // `done` is its duty, or the caller would wait without end.
  Auth::getWithHttpsUrl(url, [op, done, then](AuthResult<QString> r) {
    if (!r) {
      TalLog::debug(QString("Auth.%1 failed (%2)").arg(op, KindName(r.error().kind)));
      done(std::unexpected(r.error()));
      return;
    }
    auto a = ReadAnswer(op, *r);
    if (!a) {
      TalLog::debug(QString("Auth.%1 failed (%2)").arg(op, KindName(a.error().kind)));
      done(std::unexpected(a.error()));
      return;
    }
    then(std::move(*a));
  });
}

// Shared by the request and the timer that wait for the next step, which keeps it alive from round
// to round without an owner elsewhere.
struct Poll {
  QString transId;
  QString username;
  // Starts at 1 and goes up before each request, so a limit of 4 allows three requests (counter 2,
  // 3 and 4). A limit of 2 or less still allows one.
  int64_t counter = 1;
  int64_t limit = 0;
  AuthDone<int> done;
};

void PollRound(std::shared_ptr<Poll> p) {
  ++p->counter;
  QString url = TalAuth::getUserActivationStatusURI() + Seg(p->transId);
  // `done` goes along for failures, so the first failed request ends the poll; there is no retry.
  GetAnswer<int>("checkUserActivationStatus", url, p->done, [p](Answer a) {
    // Only 3 ends the poll with success; any other status leads to another wait.
    if (a.status == 3) {
      std::optional<QString> username;
      if (auto supi = uiwire::TextOf(a.json, "supi")) {
        // Shortened before anything is stored, so an identity that can't be read leaves the
        // preferences untouched.
        auto shortened = uiwire::ShortenSupi(*supi);
        if (!shortened) {
          p->done(FailOther(shortened.error()));
          return;
        }
        // An identity with "!" supplies the user name in its shortened form; without one, the name
        // given at the start of the poll is kept.
        username = supi->find('!') != std::string::npos ? QString::fromStdString(*shortened) : p->username;
      }
      StoreText(a.json, "sessionid", "session_id");
      if (username) {
        StoreText(a.json, "supi", "supi");
        TPrefs::getInstance().setString("username", *username);
      }
      StoreWorkspaceData(a.json, settings().defaultLogoUrl);
      p->done(3);
      return;
    }
    TalLog::debug("Sleeping for 10 secs");
    // The wait comes before the limit is checked, so it also follows the last request. With a
    // limit of 4, three requests go out and 408 is reported about 30 seconds after the start, plus
    // the time the answers take. That 408 is made here and doesn't come from the server.
    kit::UiTimer::once(QCoreApplication::instance(), kPollWait, [p] {
      TalLog::debug("Done sleeping");
      if (p->counter < p->limit)
        PollRound(p);
      else
        p->done(408);
    });
  });
}

// Steps 2-4 of the silent authentications: the status, the polling
// duration, the description and, for 2 or 3, what the answer stores.
// `username` gives the user name to store from the subscriber identity.
AuthResult<void> StoreSilent(const Answer& a, QString& description,
                             const std::function<AuthResult<QString>(const std::string&)>& username,
                             const std::function<void()>& more) {
  // Done for every status, so the time-out and description are taken over even when nothing else
  // is stored.
  if (auto r = TakeTimeoutAndDescription(a.json, description); !r) return r;
  // Any other status is no failure: the caller still gets it and decides what comes next.
  if (a.status != 2 && a.status != 3) return {};
  std::optional<QString> user;
  auto supi = uiwire::TextOf(a.json, "supi");
  if (supi) {
    // Asked before the first preference is written, so a failure here can't leave a session stored
    // without its user.
    auto u = username(*supi);
    if (!u) return std::unexpected(u.error());
    user = *u;
  }
  StoreText(a.json, "sessionid", "session_id");
  // User, tenant and transaction are stored only together with an identity; the session and the
  // workspace data don't depend on it.
  if (supi) {
    StoreText(a.json, "supi", "supi");
    TPrefs::getInstance().setString("username", *user);
    StoreText(a.json, "userid", "user_id");
    StoreText(a.json, "tenant", "tenant");
    StoreText(a.json, "transid", "trans_id");
    more();
  }
  StoreWorkspaceData(a.json, settings().defaultLogoUrl);
  return {};
}

// A missing key leaves `name` out of the map, while a key with JSON null puts an entry with an
// invalid value there, so callers can tell the two apart.
void PutIfPresent(QVariantMap& m, const QString& name, const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it != j.end()) m.insert(name, ToVariant(*it));
}

}  // namespace

Auth::Auth() : state_(std::make_shared<State>()) {}
Auth::~Auth() = default;

QString Auth::description() const { return state_->description; }
void Auth::setdescription(const QString& description) { state_->description = description; }

void Auth::getWithHttpsUrl(const QString& url, AuthDone<QString> done) {
  Exchange("GET", url, {}, {}, [done](AuthResult<RawAnswer> r) {
    if (!r) {
      done(std::unexpected(r.error()));
      return;
    }
    // Only 200 counts as success. Any other status, 204 as well as 404, ends as kRefused with the
    // text meant for the user.
    if (r->status == 200) {
      done(std::move(r->body));
      return;
    }
    // The table is looked at when the answer arrives, so one loaded or reset while the request was
    // under way already counts.
    uiwire::Refusal refusal = uiwire::ReadRefusal(r->body.toStdString(), g_table ? &*g_table : nullptr);
    if (refusal.errorMsg) TalLog::error("Error Occurred - " + QString::fromStdString(*refusal.errorMsg));
    done(Fail(AuthFailure::Kind::kRefused, QString::fromStdString(refusal.userText)));
  });
}

// Doesn't use GetAnswer, because here an answer without a readable status is no failure: the
// status is only logged and the whole object goes to the caller.
void Auth::validateOrganisation(const QString& workspace, AuthDone<QVariantMap> done) {
  QString url = TalAuth::getTenantSSOCheckURI() + Seg(workspace) + TalAuth::getTenantSSOVersion();
  getWithHttpsUrl(url, [done](AuthResult<QString> r) {
    if (!r) {
      TalLog::debug(QString("Auth.validateOrganisation failed (%1)").arg(KindName(r.error().kind)));
      done(std::unexpected(r.error()));
      return;
    }
    auto j = uiwire::ReadAuthAnswer(r->toStdString());
    if (!j) {
      done(FailOther(j.error()));
      return;
    }
    if (auto s = uiwire::ReadAuthStatus(*j)) LogStatus("validateOrganisation", *s);
    done(ToVariant(*j).toMap());
  });
}

void Auth::validateUsername(const QString& username, const QString& transId, AuthDone<int> done) {
  QString url = TalAuth::getUsernameCheckURI() + Seg(transId) + "/" + Seg(username);
  // The callback holds the state and not `this`, so the Auth object may go while the request runs.
  auto st = state_;
  GetAnswer<int>("validateUsername", url, done, [st, username, done](Answer a) {
    if (auto r = TakeTimeoutAndDescription(a.json, st->description); !r) {
      done(std::unexpected(r.error()));
      return;
    }
    // For other statuses nothing is stored, though the time-out and description above have been
    // taken over already.
    if (a.status == 2 || a.status == 3) {
      StoreText(a.json, "sessionid", "session_id");
      if (auto supi = uiwire::TextOf(a.json, "supi")) {
        TPrefs::getInstance().setString("supi", QString::fromStdString(*supi));
        // Stores the name as it was typed, not one derived from the identity.
        TPrefs::getInstance().setString("username", username);
      }
    }
    done(a.status);
  });
}

void Auth::sendOtp(const QString& transId, AuthDone<int> done) {
  GetAnswer<int>("sendOtp", TalAuth::getSendOTPURI() + Seg(transId), done, [done](Answer a) { done(a.status); });
}

void Auth::verifyOtp(const QString& transId, const QString& code, AuthDone<int> done) {
  QString url = TalAuth::getVerifyOTPURI() + Seg(transId) + "/" + Seg(code);
  // What the answer holds is stored whatever its status says; the verified flag, though, is set
  // only when an identity came with it. The caller has to look at the status for the outcome.
  GetAnswer<int>("verifyOtp", url, done, [done](Answer a) {
    StoreText(a.json, "sessionid", "session_id");
    if (auto supi = uiwire::TextOf(a.json, "supi")) {
      TPrefs::getInstance().setString("supi", QString::fromStdString(*supi));
      TPrefs::getInstance().setBool("is_verified_20210908", true);
    }
    StoreWorkspaceData(a.json, settings().defaultOtpLogoUrl);
    done(a.status);
  });
}

void Auth::checkUserActivationStatus(const QString& transId, const QString& username, AuthDone<int> done) {
  auto p = std::make_shared<Poll>();
  p->transId = transId;
  p->username = username;
  // Worked out once at the start, so a later change of pollingDuration doesn't touch a running
  // poll.
  p->limit = uiwire::PollLimit(pollingDuration);
  p->done = std::move(done);
  // The first request goes out at once; the waits lie behind the requests.
  PollRound(p);
}

void Auth::silentAuthentication(const QString& credential, AuthDone<QVariantMap> done) {
  QString url = TalAuth::getSilentAuthenticationURI() + "/" + Seg(credential) + "/" + kPlatformWord;
  auto st = state_;
  GetAnswer<QVariantMap>("silentAuthentication", url, done, [st, done](Answer a) {
    auto r = StoreSilent(
        a, st->description,
        [](const std::string& supi) -> AuthResult<QString> {
          // An identity without "!" gives an empty user name, as there is no typed name to fall
          // back on here.
          if (supi.find('!') == std::string::npos) return QString();
          auto s = uiwire::ShortenSupi(supi);
          if (!s) return FailOther(s.error());
          return QString::fromStdString(*s);
        },
        [] {});
    if (!r) {
      done(std::unexpected(r.error()));
      return;
    }
    // The status is there for every answer that could be read; the other entries appear only when
    // the answer has them.
    QVariantMap m{{"status", qlonglong(a.status)}};
    PutIfPresent(m, "transId", a.json, "transid");
    PutIfPresent(m, "tenant", a.json, "tenant");
    PutIfPresent(m, "user", a.json, "user");
    done(m);
  });
}

void Auth::silentAuthenticationRMMType(const QString& deviceId, AuthDone<QVariantMap> done) {
  QString url = TalAuth::getSilentAuthenticationRmmURI() + "/" + Seg(deviceId);
  auto st = state_;
  GetAnswer<QVariantMap>("silentAuthenticationRMMType", url, done, [st, deviceId, done](Answer a) {
    auto r = StoreSilent(
        a, st->description, [](const std::string& supi) -> AuthResult<QString> { return QString::fromStdString(supi); },
        [deviceId] { TPrefs::getInstance().setString("device_id", deviceId); });
    if (!r) {
      done(std::unexpected(r.error()));
      return;
    }
    QVariantMap m{{"status", qlonglong(a.status)}};
    PutIfPresent(m, "transId", a.json, "transid");
    done(m);
  });
}

void Auth::signup(const QString& firstName, const QString& lastName, const QString& email, const QString& username,
                  AuthDone<QString> done) {
  const std::string domain = settings().signupRealmDomain.toStdString();
  const std::string none = "00000000-0000-0000-0000-000000000000";
  base::Json body = base::Json::object();
  body["altnames"] = base::Json::array();
  body["email"] = email.toStdString();
  body["firstname"] = firstName.toStdString();
  body["lastname"] = lastName.toStdString();
  body["orgname"] = "@talvoios";
  body["usernameext"] = domain;
  body["usertype"] = 0;
  body["username"] = username.toStdString() + "@talvoios." + domain;
  body["groups"] = base::Json::array();
  body["phone"] = "";
  body["policygroups"] = base::Json::array();
  body["policyrules"] = base::Json::array();
  body["sessionqos"] = none;
  body["authtype"] = "EAP-TLS";
  body["tenantid"] = none;
  body["fullname"] = firstName.toStdString() + " " + lastName.toStdString();
  QList<QPair<QByteArray, QByteArray>> headers = {
      {"content-type", "application/json; charset=UTF-8"},
      {"X-AUTH-TOKEN", settings().signupAccessToken.toUtf8()},
  };
  // Writes compact JSON. Bytes that are not valid UTF-8 are replaced; by default the library would
  // throw on them.
  std::string text = body.dump(-1, ' ', false, base::Json::error_handler_t::replace);
  // Goes to Exchange directly, since this is a POST with its own headers. The body is handed on
  // for any HTTP status, which is only logged, so the caller must read the outcome from the body.
  Exchange("POST", TalAuth::getTalvoIosSignupURI(), headers, QByteArray::fromStdString(text),
           [done](AuthResult<RawAnswer> r) {
             if (!r) {
               TalLog::debug(QString("Auth.signup failed (%1)").arg(KindName(r.error().kind)));
               done(std::unexpected(r.error()));
               return;
             }
             LogStatus("signup", r->status);
             done(std::move(r->body));
           });
}

// Three ways out: a text that isn't empty is stored, else a given default is, else the key is
// removed. An empty text in the answer is thus treated like a missing one.
void Auth::extractDataToPrefs(const base::Json& answer, const QString& key, const QString& defaultVal) {
  auto v = uiwire::TextOf(answer, key.toStdString());
  if (v && !v->empty()) {
    TPrefs::getInstance().setString(key, QString::fromStdString(*v));
  } else if (!defaultVal.isEmpty()) {
    TPrefs::getInstance().setString(key, defaultVal);
  } else {
    TPrefs::getInstance().remove(key);
  }
}

base::Result<QMap<QString, AuthErrorCode>> Auth::initWithErrorsList(const base::Json& msgCodes) {
  auto t = uiwire::ReadAuthErrorTable(msgCodes);
  // Leaves before the assignment, so a list that can't be read keeps the previous table in force.
  if (!t) return base::Fail(t.error());
  g_table = std::move(*t);
  return *authErrorCodes();
}

// Builds a new map on each call, so changes to the result don't reach the table. An empty optional
// means no table has been set, which differs from a table without entries.
std::optional<QMap<QString, AuthErrorCode>> Auth::authErrorCodes() {
  if (!g_table) return std::nullopt;
  QMap<QString, AuthErrorCode> m;
  for (const auto& [code, entry] : *g_table) m.insert(QString::fromStdString(code), AuthErrorCode::fromEntry(entry));
  return m;
}

void Auth::resetErrorsList() { g_table.reset(); }

void Auth::signOut() { qDebug().noquote() << "signOut"; }

bool Auth::isEmailVerified() {
  qDebug().noquote() << "isEmailVerified";
  return true;
}

void Auth::sendEmailVerification() { qDebug().noquote() << "sendEmailVerification"; }

}  // namespace ui
