// The sign-in client against the fake subscriber API over real HTTPS (its
// test CA as the settings' extra CA file), the poll's waits on a manual clock.
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "common/base/clock.h"
#include "tools/fakecloud/subscriber_api.h"
#include "ui/config/settings.h"
#include "ui/config/tal_auth.h"
#include "ui/services/auth.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"
#include "ui/utils/utils.h"

using namespace ui;
using fakecloud::SubscriberApi;
using Kind = AuthFailure::Kind;

// QTest::addColumn and QFETCH carry their values through QVariant, so the enum is made known to
// the meta-type system. The macro belongs at global scope, ahead of the first column of this type.
Q_DECLARE_METATYPE(ui::AuthFailure::Kind)

namespace {

// Runs one asynchronous operation to its end: starts it with a callback that fills `out`, then
// turns the event loop until the callback has run or `ms` have passed. The result has two layers:
// an empty optional means no answer in time, and the AuthResult inside tells success from failure.
// Tests therefore check `r && r->has_value()` before they read `**r`. T has to be named at the
// call, since it cannot be deduced from a lambda.
template <typename T>
std::optional<AuthResult<T>> Await(std::function<void(AuthDone<T>)> start, int ms = 15000) {
  std::optional<AuthResult<T>> out;
  start([&](AuthResult<T> r) { out.emplace(std::move(r)); });
  (void)QTest::qWaitFor([&] { return out.has_value(); }, ms);
  return out;
}

// Listens on a port the system picks, notes its number and closes again, so that a connection to
// it on the local host is refused.
quint16 ClosedPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost);
  quint16 p = s.serverPort();
  s.close();
  return p;
}

// Folds a failed read and a missing key into nullopt. A stored empty text still comes back as an
// engaged optional, and silentAuthentication() relies on that difference for "username".
std::optional<QString> Pref(const char* key) {
  auto v = TPrefs::getInstance().getString(key);
  return v && *v ? std::optional<QString>(**v) : std::nullopt;
}

// The error table of the tests: entry 12 with its texts.
base::Json MsgCodes() {
  // Entry 13 has neither a "de" text nor a "cli_msg", so loading this table also shows that both
  // may be left out.
  return base::Json::parse(R"({"auth_error_codes":{
    "12":{"error_msg":"otp mismatch","gui_msg":{"en":"The code is not right.","de":"Falsch."},"cli_msg":"x"},
    "13":{"error_msg":"no user","gui_msg":{"en":"No such user."}}}})");
}

// The sign-up body of Jo"e Smith, byte for byte.
const char* kSignupBody =
    "{\"altnames\":[],\"email\":\"jo@example.org\",\"firstname\":\"Jo\\\"e\",\"lastname\":\"Smith\","
    "\"orgname\":\"@talvoios\",\"usernameext\":\"corvanta.cloud\",\"usertype\":0,"
    "\"username\":\"joe@talvoios.corvanta.cloud\",\"groups\":[],\"phone\":\"\",\"policygroups\":[],"
    "\"policyrules\":[],\"sessionqos\":\"00000000-0000-0000-0000-000000000000\",\"authtype\":\"EAP-TLS\","
    "\"tenantid\":\"00000000-0000-0000-0000-000000000000\",\"fullname\":\"Jo\\\"e Smith\"}";

// Everything the tests hand the client that must never reach the log.
const char* kSecrets[] = {"987654", "cred/+=secret", "sess-SECRET", "tok-4f1c2d3e", "BODYMARK", "/otp/verify/"};

}  // namespace

// Qt Test runs the private slots in the order of their declaration, with init() ahead of each data
// row, and one fake cloud serves them all. Preferences, settings, the error table and the clock
// are process-wide, so a test clears or sets what it depends on. logHoldsNoSecret() has to stay
// the last test, because it reads what the earlier ones logged.
class AuthTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;
  // Filled in initTestCase(), once the temporary directory is known. Its CA file becomes the
  // client's extra CA and its certificates serve the fake.
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  // Built on *cloud_, so it is declared after it and released before it.
  std::unique_ptr<SubscriberApi> api_;
  QString base_;

  // The count runs on over the whole test run; compare it with a value taken before the operation,
  // not with a fixed number.
  std::size_t Seen() { return api_->Requests().size(); }

 private slots:
  // Prepares the shared surroundings in order: data directory, log, certificates, fake server,
  // then the settings that lead the client to it. The log is opened before the first request so
  // that it covers everything the later tests do.
  void initTestCase() {
    qputenv("CORVANTA_UI_DATA", (dir_.path() + "/data").toUtf8());
    QVERIFY(makeAppDocsDir().has_value());
    setAssetsDir(UI_ASSETS_DIR);
    TalLog::level = 6;
    TalLog::logFilePath = dir_.path() + "/data/log/corvantauiql.log";
    QVERIFY(TalLog::initializeLogging(TalLog::logFilePath).has_value());
    pki_ = fakecloud::TestPki::Make(dir_.path().toStdString() + "/pki");
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    api_ = std::make_unique<SubscriberApi>(*cloud_);
    cloud_->Start();
    base_ = QString::fromStdString(cloud_->Url(""));
    settings().subscriberApiHost = base_;
    // Without this the fake's certificate would have an unknown issuer, and requests would end
    // like the "unknown CA" row of failures().
    settings().extraCaFile = QString::fromStdString(pki_.ca_file);
    TalAuth::env = 1;
  }
  // Restores what a row may have changed. A failing QVERIFY or QCOMPARE returns from the test at
  // once and skips the clean-up at its end, so the defaults are set here, ahead of the next row,
  // and not left to the test before.
  void init() {
    Auth::pollingDuration = 600;
    Auth::resetErrorsList();
    settings().subscriberApiHost = base_;
  }
  void cleanupTestCase() {
    // A poll test that failed midway leaves its manual clock in force, so it is taken out here as
    // well.
    base::SetClock(nullptr);
    api_.reset();
    cloud_.reset();
  }

  // --- The environment and the addresses ---------------------------------

  void defaults() {
    // A fresh Settings object, because the global one already points at the fake.
    Settings d;
    QCOMPARE(d.subscriberApiHost, QString("https://api.corvanta.cloud"));
    QCOMPARE(d.accountDomain, QString("corvanta.cloud"));
    QVERIFY(d.subscriberApiStagingHost.isEmpty());
    QVERIFY(d.signupAccessToken.isEmpty());
    QString domain = settings().accountDomain;
    settings().accountDomain = d.accountDomain;
    auto ws = getWorkspaceFromUsername("alice@acme.corvanta.cloud");
    settings().accountDomain = domain;
    QVERIFY(ws.has_value());
    QCOMPARE(*ws, QString("acme"));
  }

  // A row sets the stored "auth_api_env" and the two staging hosts, and expects the resulting
  // environment, both address bases and whether an error line is logged. Environment 1 is
  // production, 2 is staging.
  void addresses_data() {
    QTest::addColumn<int>("pref");  // -1: none stored
    QTest::addColumn<QString>("staging");
    QTest::addColumn<QString>("silent");
    QTest::addColumn<int>("env");
    QTest::addColumn<QString>("signIn");      // base of the sign-in addresses
    QTest::addColumn<QString>("silentBase");  // base of silent authentication
    QTest::addColumn<bool>("refusedLine");
    const QString p = "https://prod.test", s = "https://stage.test", a = "https://silent.test";
    QTest::newRow("1") << 1 << s << a << 1 << p << p << false;
    QTest::newRow("2") << 2 << s << a << 2 << s << a << false;
    // A stored value other than 1 or 2, or none, leaves the environment as it was, which
    // addresses() has set to 1.
    QTest::newRow("3 keeps 1") << 3 << s << a << 1 << p << p << false;
    QTest::newRow("none keeps 1") << -1 << s << a << 1 << p << p << false;
    // With no staging hosts the environment still becomes 2, but both bases fall back to
    // production, and no error is logged for it.
    QTest::newRow("2 without staging") << 2 << QString() << QString() << 2 << p << p << false;
    // The two hosts are judged apart: a plain-HTTP sign-in host falls back to production while the
    // https host for silent authentication stays in use. The next row is the reverse.
    QTest::newRow("2, plain-HTTP staging refused") << 2 << QString("http://stage.test") << a << 2 << p << a << true;
    QTest::newRow("2, plain-HTTP silent refused") << 2 << s << QString("http://silent.test") << 2 << s << p << true;
  }
  // Stores the preference, lets setEnv() read it and compares the addresses the getters form. No
  // request is sent, so the .test hosts need not exist.
  void addresses() {
    QFETCH(int, pref);
    QFETCH(QString, staging);
    QFETCH(QString, silent);
    QFETCH(int, env);
    QFETCH(QString, signIn);
    QFETCH(QString, silentBase);
    QFETCH(bool, refusedLine);
    // qInstallMessageHandler takes a plain function pointer, so the lambda may not capture. A
    // static list can be used without a capture, but it outlives the row and has to be cleared
    // first.
    static QStringList errors;
    errors.clear();
    auto old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      if (m.startsWith("[ERROR]")) errors << m;
    });
    settings().subscriberApiHost = "https://prod.test";
    settings().subscriberApiStagingHost = staging;
    settings().subscriberApiStagingSilentAuthHost = silent;
    TalAuth::env = 1;
    if (pref < 0)
      TPrefs::getInstance().remove("auth_api_env");
    else
      TPrefs::getInstance().setInt("auth_api_env", pref);
    TalAuth::setEnv();
    // The old handler comes back before the checks, since the handler above drops what it does not
    // collect.
    qInstallMessageHandler(old);
    QCOMPARE(TalAuth::getEnv(), env);
    const QString p = "https://prod.test";
    QStringList got = {TalAuth::getTenantSSOCheckURI(),         TalAuth::getTenantSSOVersion(),
                       TalAuth::getUsernameCheckURI(),          TalAuth::getSendOTPURI(),
                       TalAuth::getVerifyOTPURI(),              TalAuth::getUserActivationStatusURI(),
                       TalAuth::getUserLogoutURI(),             TalAuth::getSilentAuthenticationURI(),
                       TalAuth::getSilentAuthenticationRmmURI(), TalAuth::getTalvoIosSignupURI(),
                       TalAuth::getServerListURI()};
    // Same order as `got`. Device silent authentication, sign-up and the server list keep the
    // production base even in environment 2; of the two silent authentications only
    // "talsilentauth" follows `silentBase`.
    QStringList want = {signIn + "/tenant/sso_status/", "/v3",
                        signIn + "/user/status/client/", signIn + "/otp/send/",
                        signIn + "/otp/verify/",        signIn + "/trans/status/client/",
                        signIn + "/user/client/logout", silentBase + "/tenant/talsilentauth",
                        p + "/tenant/silentauth",       p + "/subscriber/user/talvoios",
                        p + "/system/taledgeinfo"};
    QCOMPARE(got, want);
    // Comparing the count also proves that the rows without a refused host log no error.
    QCOMPARE(errors.size(), refusedLine ? 1 : 0);
    if (refusedLine) QVERIFY2(errors[0].contains("is not an https address; production stays in force"), qPrintable(errors[0]));
    settings().subscriberApiStagingHost.clear();
    settings().subscriberApiStagingSilentAuthHost.clear();
    TPrefs::getInstance().remove("auth_api_env");
    TalAuth::env = 1;
  }

  // --- Every value in an address is one path segment ---------------------

  void pathSegments_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("value");
    // The values hold characters that would split the path, end it or need UTF-8 escapes. "%2F"
    // must be escaped again, to "%252F": sent as it stands, it would decode to "/" and not to the
    // text the user typed. The two dot names expect a refusal instead.
    for (const char* ws : {"a/b", "../x", "a?b#c", "a b", "sales.acme", "é", "Zoë", "%2F", "..", "."})
      QTest::newRow(qPrintable(QString("workspace ") + QString::fromUtf8(ws))) << "workspace" << QString::fromUtf8(ws);
    QTest::newRow("credential") << "credential" << "ab/cd+ef==";
    QTest::newRow("device") << "device" << "dev/1?x";
    QTest::newRow("code") << "code" << "12/34";
    QTest::newRow("user") << "user" << "a#b@acme.corvanta.cloud";
    QTest::newRow("transaction") << "transaction" << "t/../x";
  }
  // Sends one value through the operation named by `op` and looks at the undecoded path the fake
  // received. The value has to fill exactly one segment and come back unchanged after one
  // decoding. For workspace "a/b" the path /tenant/sso_status/a%2Fb/v3 has 4 segments with the
  // value at index 2; a bare slash would make it 5.
  void pathSegments() {
    QFETCH(QString, op);
    QFETCH(QString, value);
    Auth auth;
    std::size_t before = Seen();
    // A dot segment would name another folder: no request, an argument failure.
    const bool dots = value == "." || value == "..";
    // The result may come after this row ended: held in shared memory.
    auto refused = std::make_shared<std::optional<AuthFailure>>();
    // Whatever the fake answers: only the path it saw counts here.
    auto ignore = [refused](auto r) {
      if (!r) *refused = r.error();
    };
    // Position of the value and number of segments, counted from 0 after the leading slash. These
    // defaults fit the workspace and the credential, which are both followed by one more segment;
    // the branches below change what differs.
    int index = 2;
    std::size_t count = 4;
    if (op == "workspace") {
      auth.validateOrganisation(value, ignore);
    } else if (op == "credential") {
      auth.silentAuthentication(value, ignore);
    } else if (op == "device") {
      auth.silentAuthenticationRMMType(value, ignore);
      count = 3;
    } else if (op == "code") {
      auth.verifyOtp("t1", value, ignore);
      // The transaction id "t1" takes index 2, so the code comes after it.
      index = 3;
    } else if (op == "user") {
      auth.validateUsername(value, "t1", ignore);
      index = 4;
      count = 5;
    } else {
      auth.sendOtp(value, ignore);
      count = 3;
    }
    // The failure arrives through the callback, hence the wait. An unchanged request count shows
    // that the address was turned down before anything was sent.
    if (dots) {
      QTRY_VERIFY(refused->has_value());
      QCOMPARE((*refused)->kind, Kind::kArgument);
      QCOMPARE(Seen(), before);
      return;
    }
    // Waits for the request to be recorded, not for its answer, which may come after this row has
    // returned.
    QTRY_COMPARE(Seen(), before + 1);
    SubscriberApi::Seen s = api_->Requests().back();
    // The split is done on the raw path, since a decoded "%2F" could not be told from a real
    // separator. mid(1) drops the leading slash, which would otherwise yield an empty first
    // element and shift the indexes.
    QStringList raw = QString::fromStdString(s.rawPath).mid(1).split('/');
    QCOMPARE(raw.size(), qsizetype(count));
    QCOMPARE(QString::fromStdString(SubscriberApi::Decode(raw[index].toStdString())), value);
    QVERIFY(!raw[index].contains('?') && !raw[index].contains('#') && !raw[index].contains(' '));
  }

  // --- Refusals and failures ---------------------------------------------

  void refusals_data() {
    // Rows run from answers the table can explain to those that end in the generic text. `text` is
    // what the user sees, from "gui_msg"; `logged` is the "error_msg" of the same entry.
    QTest::addColumn<bool>("table");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");  // the "Error Occurred - " line's text, or none
    const QString generic = uiwire::kGenericRefusal;
    QTest::newRow("401 known code") << true << 401 << R"({"errcode":12})" << "The code is not right." << "otp mismatch";
    // Even a 2xx status is a refusal unless it is 200.
    QTest::newRow("201 known code") << true << 201 << R"({"errcode":13})" << "No such user." << "no user";
    QTest::newRow("unknown code") << true << 401 << R"({"errcode":99})" << generic << QString();
    // The table's keys are texts, yet "errcode" has to be a number: 12 finds entry "12", while the
    // text "12" does not.
    QTest::newRow("code as text") << true << 401 << R"({"errcode":"12"})" << generic << QString();
    QTest::newRow("no JSON") << true << 500 << "<html>oops</html>" << generic << QString();
    // No table is loaded for this row, and init() has dropped the one from the row before.
    QTest::newRow("no table") << false << 401 << R"({"errcode":12})" << generic << QString();
  }
  // Scripts one answer for the code request and checks both outlets of a refusal: the text handed
  // to the screen and the error line in the log.
  void refusals() {
    QFETCH(bool, table);
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, text);
    QFETCH(QString, logged);
    if (table) QVERIFY(Auth::initWithErrorsList(MsgCodes()).has_value());
    api_->Refuse("/otp/send/", status, 0, 1, body.toStdString());
    static QStringList errors;
    errors.clear();
    auto old = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
      if (m.startsWith("[ERROR]")) errors << m;
    });
    // The temporary Auth is gone at the end of this statement, before the answer arrives, so the
    // call also checks that the callback does not need it.
    auto r = Await<int>([](auto cb) { Auth().sendOtp("t1", cb); });
    qInstallMessageHandler(old);
    QVERIFY(r.has_value());
    QVERIFY(!r->has_value());
    QCOMPARE(r->error().kind, Kind::kRefused);
    QCOMPARE(r->error().text, text);
    // The whole list is compared, so an additional error line fails the row as much as a missing
    // one.
    QCOMPARE(errors, logged.isEmpty() ? QStringList() : QStringList{"[ERROR] Error Occurred - " + logged});
  }

  // Only the refused connection counts as kSocket. A certificate that does not verify is kOther,
  // so that the user is not told to check the internet connection.
  void failures_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<ui::AuthFailure::Kind>("kind");
    QTest::newRow("refused port") << "port" << Kind::kSocket;
    QTest::newRow("unknown CA") << "ca" << Kind::kOther;
    QTest::newRow("address not formed") << "address" << Kind::kArgument;
    QTest::newRow("200 not UTF-8") << "utf8" << Kind::kOther;
    QTest::newRow("200 not JSON") << "json" << Kind::kOther;
    QTest::newRow("200 status no integer") << "status" << Kind::kOther;
    QTest::newRow("200 empty organisation") << "empty" << Kind::kOther;
  }
  // Each branch prepares one cause; one request then meets it. The changed host needs no clean-up
  // here, because init() sets it back.
  void failures() {
    QFETCH(QString, what);
    QFETCH(ui::AuthFailure::Kind, kind);
    // Both live until the function ends, so the second server still runs while the request is
    // under way. `stranger` is built from `other` and is destroyed first.
    fakecloud::TestPki other;
    std::unique_ptr<fakecloud::FakeCloud> stranger;
    if (what == "port") {
      settings().subscriberApiHost = QString("https://127.0.0.1:%1").arg(ClosedPort());
    } else if (what == "ca") {
      // The settings still name the CA file of pki_, so a server certified by this second CA does
      // not verify.
      other = fakecloud::TestPki::Make(dir_.path().toStdString() + "/other", "Stranger CA");
      stranger = std::make_unique<fakecloud::FakeCloud>(other);
      stranger->Start();
      settings().subscriberApiHost = QString::fromStdString(stranger->Url(""));
    } else if (what == "address") {
      // A scheme without a host gives an address that cannot be formed.
      settings().subscriberApiHost = "https://";
    } else if (what == "utf8") {
      // The bytes 0xFF and 0xFE do not occur in UTF-8, so the body fails as text even though its
      // JSON frame is complete.
      api_->Refuse("/tenant/sso_status/", 200, 0, 1, "{\"status\":\"\xff\xfe\"}");
    } else if (what == "json") {
      api_->Refuse("/tenant/sso_status/", 200, 0, 1, "not json");
    } else if (what == "status") {
      // The status is the text "2" where an integer is required. The row needs an operation that
      // reads the status, so it goes through sendOtp; validateOrganisation hands the answer on
      // whatever its status.
      api_->Refuse("/otp/send/", 200, 0, 1, R"({"status":"2"})");
    } else {
      api_->Refuse("/tenant/sso_status/", 200, 0, 1, " ");
    }
    std::optional<AuthFailure> failure;
    if (what == "status") {
      auto r = Await<int>([](auto cb) { Auth().sendOtp("t1", cb); });
      QVERIFY(r && !r->has_value());
      failure = r->error();
    } else {
      auto r = Await<QVariantMap>([](auto cb) { Auth().validateOrganisation("acme", cb); });
      QVERIFY(r && !r->has_value());
      failure = r->error();
    }
    QCOMPARE(failure->kind, kind);
    QVERIFY(!failure->text.isEmpty());
    // The workspace name is part of the requested address, so its absence shows that the failure
    // text does not quote the address.
    QVERIFY2(!failure->text.contains("acme"), qPrintable(failure->text));
  }

  void errorTable() {
    // A first table, then failures that keep it, then one that replaces it.
    QVERIFY(Auth::initWithErrorsList(MsgCodes()).has_value());
    // In order: the table is missing, it is an array, an entry is no object, "error_msg" is a
    // number, "error_msg" is missing. After each of them the keys of the first table are still
    // there.
    for (const char* bad : {R"({})", R"({"auth_error_codes":[]})", R"({"auth_error_codes":{"1":"x"}})",
                            R"({"auth_error_codes":{"1":{"error_msg":5,"gui_msg":{"en":"e"}}}})",
                            R"({"auth_error_codes":{"1":{"gui_msg":{"en":"e"}}}})"}) {
      QVERIFY2(!Auth::initWithErrorsList(base::Json::parse(bad)).has_value(), bad);
      QCOMPARE(Auth::authErrorCodes()->keys(), (QList<QString>{"12", "13"}));
    }
    auto t = Auth::initWithErrorsList(MsgCodes());
    QVERIFY(t.has_value());
    QCOMPARE((*t)["12"].error_msg, QString("otp mismatch"));
    QCOMPARE((*t)["12"].gui_msg.value("en"), QString("The code is not right."));
    QCOMPARE((*t)["12"].gui_msg.value("de"), QString("Falsch."));
    // A new table replaces the old one as a whole and is not merged: 12 and 13 are gone and "7"
    // alone is left. An empty "gui_msg" is accepted.
    auto replaced = Auth::initWithErrorsList(base::Json::parse(R"({"auth_error_codes":{"7":{"error_msg":"e","gui_msg":{}}}})"));
    QVERIFY(replaced.has_value());
    QCOMPARE(Auth::authErrorCodes()->keys(), QList<QString>{"7"});
    // An empty object is a valid table, so the call succeeds and replaces "7". That differs from
    // the missing "auth_error_codes" above, which fails and changes nothing.
    auto empty = Auth::initWithErrorsList(base::Json::parse(R"({"auth_error_codes":{}})"));
    QVERIFY(empty.has_value() && empty->isEmpty());
    // An empty table: a refusal gets the generic text.
    api_->Refuse("/otp/send/", 401, 12);
    auto r = Await<int>([](auto cb) { Auth().sendOtp("t1", cb); });
    QVERIFY(r && !r->has_value());
    QCOMPARE(r->error().text, QString(uiwire::kGenericRefusal));
  }

  // --- The steps -----------------------------------------------------------

  void validateOrganisation() {
    api_->AddWorkspace("acme", {.ssotype = 6, .transid = "t-acme", .redirecturl = "https://sso.test/x"});
    auto r = Await<QVariantMap>([](auto cb) { Auth().validateOrganisation("acme", cb); });
    QVERIFY(r && r->has_value());
    QCOMPARE((**r)["ssotype"], QVariant(qlonglong(6)));
    QCOMPARE((**r)["transid"], QVariant("t-acme"));
    QCOMPARE((**r)["redirecturl"], QVariant("https://sso.test/x"));
    // A status reporting failure is still the answer.
    api_->Refuse("/tenant/sso_status/", 200, 0, 1, R"({"status":404,"msg":"no"})");
    // The 404 stands inside the body of an HTTP 200 answer. Only the HTTP status makes a refusal,
    // so the object reaches the caller as a success.
    r = Await<QVariantMap>([](auto cb) { Auth().validateOrganisation("acme", cb); });
    QVERIFY(r && r->has_value());
    QCOMPARE((**r)["status"], QVariant(qlonglong(404)));
  }

  // The rows pair the status, which decides whether the session is stored, with the time-out,
  // which decides the poll's length. 0 and -5 both give 600, 25 is taken as it is, and without the
  // key the earlier value stays.
  void validateUsername_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("timeout");  // 1000: none in the answer
    QTest::addColumn<int>("polling");
    QTest::addColumn<bool>("stores");
    QTest::newRow("2, timeout 0") << 2 << 0 << 600 << true;
    QTest::newRow("3, timeout -5") << 3 << -5 << 600 << true;
    QTest::newRow("2, timeout 25") << 2 << 25 << 25 << true;
    QTest::newRow("4, no timeout") << 4 << 1000 << 77 << false;
  }
  void validateUsername() {
    QFETCH(int, status);
    QFETCH(int, timeout);
    QFETCH(int, polling);
    QFETCH(bool, stores);
    // 77 is neither the default nor a time-out of the rows, so a duration left alone can be told
    // from one reset to 600.
    Auth::pollingDuration = 77;
    base::Json body = {{"status", status}, {"description", "Acme staff"}, {"sessionid", "sess-SECRET"},
                       {"supi", "alice@acme"}};
    if (timeout != 1000) body["verifytimeout"] = timeout;
    api_->Refuse("/user/status/client/", 200, 0, 1, body.dump());
    // Keys left by an earlier row would satisfy the checks below, or break those of the row that
    // stores nothing.
    for (const char* k : {"session_id", "supi", "username"}) TPrefs::getInstance().remove(k);
    Auth auth;
    auto r = Await<int>([&](auto cb) { auth.validateUsername("alice@acme.corvanta.cloud", "t-u", cb); });
    QVERIFY(r && r->has_value());
    QCOMPARE(**r, status);
    QCOMPARE(Auth::pollingDuration, polling);
    // The description is taken over for status 4 too, where the three preferences stay unset.
    QCOMPARE(auth.description(), QString("Acme staff"));
    if (stores) {
      QCOMPARE(Pref("session_id"), std::optional<QString>("sess-SECRET"));
      QCOMPARE(Pref("supi"), std::optional<QString>("alice@acme"));
      QCOMPARE(Pref("username"), std::optional<QString>("alice@acme.corvanta.cloud"));
    } else {
      for (const char* k : {"session_id", "supi", "username"}) QVERIFY(!Pref(k));
    }
  }

  // The first answer carries a "supi" and a logo. The second has another status, no "supi" and an
  // empty "logourl", for which the default OTP logo has to be stored.
  void verifyOtp_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("verified");
    QTest::addColumn<QString>("logo");
    QTest::newRow("3 with supi, logo") << R"({"status":3,"sessionid":"sess-SECRET","supi":"alice@acme","logourl":"https://l/x.png","terms_link":"https://t/BODYMARK"})"
                                       << 3 << true << "https://l/x.png";
    QTest::newRow("5, empty logo, no supi") << R"({"status":5,"logourl":"","terms_link":"https://t/BODYMARK"})" << 5
                                            << false << settings().defaultOtpLogoUrl;
  }
  // Checks what a scripted answer leaves in the preferences: the verified mark, the logo, the link
  // it carries and the removal of the links it lacks.
  void verifyOtp() {
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(bool, verified);
    QFETCH(QString, logo);
    auto& prefs = TPrefs::getInstance();
    prefs.remove("is_verified_20210908");
    // Stale values under five keys that the answers do not carry. They have to be gone afterwards,
    // so that the links of a former workspace do not outlive a new sign-in.
    for (const char* k : {"privacy_link", "company_link", "support_link", "support_email", "help_link"})
      prefs.setString(k, "old");
    api_->Refuse("/otp/verify/", 200, 0, 1, body.toStdString());
    auto r = Await<int>([](auto cb) { Auth().verifyOtp("t-u", "987654", cb); });
    QVERIFY(r && r->has_value());
    QCOMPARE(**r, status);
    // Without verification the key has to be absent, not merely false.
    QCOMPARE(prefs.containsKey("is_verified_20210908"), verified);
    if (verified) QCOMPARE(**prefs.getBool("is_verified_20210908"), true);
    QCOMPARE(Pref("logourl"), std::optional<QString>(logo));
    // The marker in this link is stored as it came, yet logHoldsNoSecret() searches the log for
    // it, so an answer body written to the log would be found.
    QCOMPARE(Pref("terms_link"), std::optional<QString>("https://t/BODYMARK"));
    for (const char* k : {"privacy_link", "company_link", "support_link", "support_email", "help_link"})
      QVERIFY2(!prefs.containsKey(k), k);
  }

  // Walks the whole code sign-in through the fake's own state, where the other tests script single
  // answers: workspace, user name, sending the code, a wrong code, the right one. The wrong code
  // is refused but does not spend the transaction, so the same id succeeds with the next try.
  void otpAgainstTheFake() {
    api_->AddWorkspace("otp", {.ssotype = 1, .transid = "t-otp", .data = {{"logourl", "https://l/otp.png"}}});
    api_->AddUser("bob@otp.corvanta.cloud", {.status = 2, .sessionid = "sess-SECRET", .supi = "bob@otp", .otp = "987654"});
    Auth auth;
    auto org = Await<QVariantMap>([&](auto cb) { auth.validateOrganisation("otp", cb); });
    QVERIFY(org && org->has_value());
    auto u = Await<int>([&](auto cb) { auth.validateUsername("bob@otp.corvanta.cloud", "t-otp", cb); });
    QVERIFY(u && u->has_value() && **u == 2);
    auto sent = Await<int>([&](auto cb) { auth.sendOtp("t-otp", cb); });
    QVERIFY(sent && sent->has_value() && **sent == 2);
    auto wrong = Await<int>([&](auto cb) { auth.verifyOtp("t-otp", "000000", cb); });
    QVERIFY(wrong && !wrong->has_value());
    QCOMPARE(wrong->error().kind, Kind::kRefused);
    auto right = Await<int>([&](auto cb) { auth.verifyOtp("t-otp", "987654", cb); });
    QVERIFY(right && right->has_value() && **right == 3);
    QCOMPARE(Pref("logourl"), std::optional<QString>("https://l/otp.png"));
  }

  // --- The activation poll on the manual clock -----------------------------

  void poll_data() {
    // The number of requests follows from duration / 10 − 1 without integer division, rounded up
    // and at least one: 600 gives 59; 25 gives 1.5, so two; 4 gives −0.6, still one.
    QTest::addColumn<int>("duration");
    QTest::addColumn<int>("signedInAt");  // 0: never
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("result");
    QTest::newRow("default, never") << 600 << 0 << 59 << 408;
    QTest::newRow("default, at the first") << 600 << 1 << 1 << 3;
    QTest::newRow("default, at the 59th") << 600 << 59 << 59 << 3;
    QTest::newRow("25 s: two requests") << 25 << 0 << 2 << 408;
    QTest::newRow("4 s: one request") << 4 << 0 << 1 << 408;
  }
  // Steps the poll through its requests by hand. Time moves only through Advance, so the 59 waits
  // of the default duration cost no real minutes. The loop checks that the requests come 10 s
  // apart, and the end checks the result and that no further request was made.
  void poll() {
    QFETCH(int, duration);
    QFETCH(int, signedInAt);
    QFETCH(int, requests);
    QFETCH(int, result);
    auto clock = std::make_shared<base::ManualClock>();
    // Set before the poll starts, because its waits run on the process clock.
    base::SetClock(clock);
    // An id of its own for each row, so that the fake's poll count starts at zero.
    const std::string trans = "t-poll-" + std::to_string(duration) + "-" + std::to_string(signedInAt);
    api_->AddWorkspace(trans, {.ssotype = 2, .transid = trans, .pollsUntilSignedIn = signedInAt,
                               .ssoUser = "carol@sso.corvanta.cloud"});
    // The identity has a part between "!" and "@", which the stored user name has to lose:
    // "carol!x@sso" becomes "carol@sso", while "supi" keeps the full text.
    api_->AddUser("carol@sso.corvanta.cloud", {.status = 2, .sessionid = "sess-SECRET", .supi = "carol!x@sso"});
    (void)Await<QVariantMap>([&](auto cb) { Auth().validateOrganisation(QString::fromStdString(trans), cb); });
    Auth::pollingDuration = duration;
    std::optional<AuthResult<int>> got;
    Auth().checkUserActivationStatus(QString::fromStdString(trans), "carol@sso.corvanta.cloud",
                                     [&](AuthResult<int> r) { got.emplace(std::move(r)); });
    for (int i = 1; i <= requests; ++i) {
      QTRY_COMPARE(api_->Polls(trans), i);
      // The request that finds the user signed in ends the poll, so no wait follows it.
      if (i == signedInAt) break;
      // The next request waits for 10 s of the clock.
      QTRY_COMPARE(clock->Pending(), std::size_t(1));
      // A little real time lets the event loop run, so that a request sent too early would show up
      // in the count.
      QTest::qWait(20);
      QCOMPARE(api_->Polls(trans), i);
      QVERIFY(!got.has_value());
      // The wait is covered in two steps: after 9 s there must be no new request, and the last
      // second releases it. The final request is followed by a wait as well, so 408 comes after
      // requests × 10 s, 590 s for the default duration.
      clock->Advance(base::Second * 9);
      QTest::qWait(10);
      QCOMPARE(api_->Polls(trans), i);
      clock->Advance(base::Second * 1);
    }
    QTRY_VERIFY(got.has_value());
    QVERIFY(got->has_value());
    QCOMPARE(**got, result);
    QCOMPARE(api_->Polls(trans), requests);
    if (result == 3) {
      QCOMPARE(Pref("supi"), std::optional<QString>("carol!x@sso"));
      QCOMPARE(Pref("username"), std::optional<QString>("carol@sso"));
    }
    base::SetClock(nullptr);
  }

  // Two ways for a running poll to end in a failure. An empty `text` means that the wording is not
  // checked.
  void pollEnds_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<ui::AuthFailure::Kind>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("refusal at the third") << "refuse" << Kind::kRefused << "The code is not right.";
    QTest::newRow("supi without @ after !") << "supi" << Kind::kOther << QString();
  }
  // Lets two polls pass without a sign-in and makes the third answer fail. The poll has to report
  // that failure at once and not carry on to its 408.
  void pollEnds() {
    QFETCH(QString, script);
    QFETCH(ui::AuthFailure::Kind, kind);
    QFETCH(QString, text);
    QVERIFY(Auth::initWithErrorsList(MsgCodes()).has_value());
    auto clock = std::make_shared<base::ManualClock>();
    base::SetClock(clock);
    const std::string trans = "t-end-" + script.toStdString();
    api_->AddWorkspace(trans, {.ssotype = 2, .transid = trans, .ssoUser = "dave@sso.corvanta.cloud"});
    api_->AddUser("dave@sso.corvanta.cloud", {.status = 2, .sessionid = "sess-SECRET", .supi = "dave!x"});
    (void)Await<QVariantMap>([&](auto cb) { Auth().validateOrganisation(QString::fromStdString(trans), cb); });
    std::optional<AuthResult<int>> got;
    Auth().checkUserActivationStatus(QString::fromStdString(trans), "dave@sso.corvanta.cloud",
                                     [&](AuthResult<int> r) { got.emplace(std::move(r)); });
    for (int i = 1; i <= 2; ++i) {
      QTRY_COMPARE(api_->Polls(trans), i);
      QTRY_COMPARE(clock->Pending(), std::size_t(1));
      clock->Advance(base::Second * 10);
    }
    // Scripted after the second Advance with no turn of the test's event loop in between, for the
    // third request to meet. Code 12 brings the text of the table loaded above; in the other
    // script "dave!x" has no "@" after its "!", so it cannot be shortened to a user name.
    if (script == "refuse")
      api_->Refuse("/trans/status/client/", 401, 12);
    else
      api_->Refuse("/trans/status/client/", 200, 0, 1, R"({"status":3,"supi":"dave!x"})");
    QTRY_VERIFY(got.has_value());
    QVERIFY(!got->has_value());
    QCOMPARE(got->error().kind, kind);
    if (!text.isEmpty()) QCOMPARE(got->error().text, text);
    // No wait is left on the clock, so a failed poll does not go on in the background.
    QCOMPARE(clock->Pending(), std::size_t(0));
    base::SetClock(nullptr);
  }

  // Covers the way through a browser: the poll is already running when the redirect address is
  // opened, and it has to notice the sign-in at its next request.
  void browserSignIn() {
    // The redirect address signs the transaction in; the next poll sees it.
    auto clock = std::make_shared<base::ManualClock>();
    base::SetClock(clock);
    api_->AddWorkspace("sso", {.ssotype = 2, .transid = "t-sso", .ssoUser = "erin@sso.corvanta.cloud"});
    api_->AddUser("erin@sso.corvanta.cloud", {.status = 2, .supi = "erin@sso"});
    auto org = Await<QVariantMap>([](auto cb) { Auth().validateOrganisation("sso", cb); });
    QVERIFY(org && org->has_value());
    std::optional<AuthResult<int>> got;
    Auth().checkUserActivationStatus("t-sso", "erin@sso.corvanta.cloud", [&](AuthResult<int> r) { got.emplace(std::move(r)); });
    QTRY_COMPARE(api_->Polls("t-sso"), 1);
    QString redirect = (**org)["redirecturl"].toString();
    // A plain GET takes the browser's part. The first poll has been counted by now, so the sign-in
    // can be seen at the second at the earliest.
    auto page = Await<QString>([&](auto cb) { Auth::getWithHttpsUrl(redirect, cb); });
    QVERIFY(page && page->has_value());
    QTRY_COMPARE(clock->Pending(), std::size_t(1));
    clock->Advance(base::Second * 10);
    QTRY_VERIFY(got.has_value());
    QVERIFY(got->has_value() && **got == 3);
    // "erin@sso" has no "!" to shorten, and the user name given to the poll is stored unchanged;
    // compare "carol@sso" in poll().
    QCOMPARE(Pref("username"), std::optional<QString>("erin@sso.corvanta.cloud"));
    base::SetClock(nullptr);
  }

  // --- Silent authentication -------------------------------------------------

  void silentAuthentication() {
    // One answer with every key the operation reads. Its parts go three ways: four into the
    // returned map, the others into the preferences, the description and the poll's duration.
    api_->AddCredential("cred/+=secret", {{"status", 3}, {"sessionid", "sess-SECRET"}, {"supi", "frank@ws"},
                                          {"userid", "u-1"}, {"tenant", "ws"}, {"transid", "t-s"},
                                          {"user", {{"name", "Frank"}}}, {"description", "WS"},
                                          {"verifytimeout", 40}, {"logourl", "https://l/s.png"}});
    Auth auth;
    auto r = Await<QVariantMap>([&](auto cb) { auth.silentAuthentication("cred/+=secret", cb); });
    QVERIFY(r && r->has_value());
    QCOMPARE(**r, (QVariantMap{{"status", qlonglong(3)}, {"transId", "t-s"}, {"tenant", "ws"},
                               {"user", QVariantMap{{"name", "Frank"}}}}));
    // Stored as an empty text, which Pref() keeps apart from a missing key.
    QCOMPARE(Pref("username"), std::optional<QString>(""));
    QCOMPARE(Pref("supi"), std::optional<QString>("frank@ws"));
    QCOMPARE(Pref("user_id"), std::optional<QString>("u-1"));
    QCOMPARE(Pref("tenant"), std::optional<QString>("ws"));
    QCOMPARE(Pref("trans_id"), std::optional<QString>("t-s"));
    QCOMPARE(Pref("logourl"), std::optional<QString>("https://l/s.png"));
    QCOMPARE(auth.description(), QString("WS"));
    QCOMPARE(Auth::pollingDuration, 40);
    // The request's last segment names the platform; it follows the credential and accounts for
    // the fourth segment counted in pathSegments().
    QCOMPARE(api_->Requests().back().segments.back(), std::string("windows"));

    api_->AddDevice("dev-9", {{"status", 3}, {"supi", "gina!p@ws"}, {"transid", "t-d"}, {"tenant", "ws"}});
    auto d = Await<QVariantMap>([&](auto cb) { auth.silentAuthenticationRMMType("dev-9", cb); });
    QVERIFY(d && d->has_value());
    // The answer has a "tenant" too, but the device variant returns just the status and the
    // transaction id.
    QCOMPARE(**d, (QVariantMap{{"status", qlonglong(3)}, {"transId", "t-d"}}));
    // Here the identity is stored as the user name in full, "!p" included, unlike in the
    // activation poll.
    QCOMPARE(Pref("username"), std::optional<QString>("gina!p@ws"));
    QCOMPARE(Pref("device_id"), std::optional<QString>("dev-9"));
    // This answer has no logo, so the one stored from the credential above has to give way to the
    // default.
    QCOMPARE(Pref("logourl"), std::optional<QString>(settings().defaultLogoUrl));

    // HTTP 200 and status 3 are not enough: an identity with "!" but no "@" after it cannot be
    // shortened, and the operation fails with kOther.
    api_->AddCredential("short", {{"status", 3}, {"supi", "h!x"}});
    auto bad = Await<QVariantMap>([&](auto cb) { auth.silentAuthentication("short", cb); });
    QVERIFY(bad && !bad->has_value());
    QCOMPARE(bad->error().kind, Kind::kOther);
  }

  // --- Sign-up -----------------------------------------------------------------

  void signup() {
    // The client and the fake are given the same token; the header check below shows that it
    // travels as X-AUTH-TOKEN.
    settings().signupAccessToken = "tok-4f1c2d3e";
    settings().signupRealmDomain = "corvanta.cloud";
    api_->SetSignupToken("tok-4f1c2d3e");
    // The quote in the first name has to be escaped in both "firstname" and "fullname". The body
    // is compared as text further down, so the order of the keys and the spacing count as well.
    auto r = Await<QString>([](auto cb) { Auth().signup("Jo\"e", "Smith", "jo@example.org", "joe", cb); });
    QVERIFY(r && r->has_value());
    // Sign-up succeeds for an answer of whatever status, so has_value() says nothing about
    // acceptance; the missing "errcode" does.
    QVERIFY2(!(**r).contains("errcode"), qPrintable(**r));
    auto seen = api_->Signups();
    QCOMPARE(seen.size(), std::size_t(1));
    QCOMPARE(seen[0].Header("X-AUTH-TOKEN"), std::string("tok-4f1c2d3e"));
    QCOMPARE(seen[0].Header("content-type"), std::string("application/json; charset=UTF-8"));
    QCOMPARE(seen[0].Header("User-Agent"), std::string("windows"));
    QCOMPARE(QString::fromStdString(seen[0].body),
             QString(kSignupBody));
    // The same user again: the 400 answer comes back unchanged.
    auto again = Await<QString>([](auto cb) { Auth().signup("Jo\"e", "Smith", "jo@example.org", "joe", cb); });
    QVERIFY(again && again->has_value());
    QCOMPARE(**again, QString(R"({"errcode":1007,"errmsg":"User already exists"})"));
    settings().signupAccessToken.clear();
  }

  void trivialOperations() {
    Auth auth;
    auth.setdescription("D");
    QCOMPARE(auth.description(), QString("D"));
    // The count is taken after the setter and compared after a short turn of the event loop, so
    // that a request started by one of these calls would have had time to arrive.
    std::size_t before = Seen();
    auth.signOut();
    QVERIFY(auth.isEmailVerified());
    auth.sendEmailVerification();
    QTest::qWait(20);
    QCOMPARE(Seen(), before);
  }

  // Last: nothing secret reached the UI log in all of the above.
  void logHoldsNoSecret() {
    QFile f(TalLog::logFilePath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QString log = QString::fromUtf8(f.readAll());
    // Checked first, because an empty log would pass the search below without proving anything.
    // The line stems from the first row of verifyOtp().
    QVERIFY(log.contains("Auth.verifyOtp status : 3"));
    for (const char* s : kSecrets) QVERIFY2(!log.contains(QString::fromUtf8(s)), s);
    // The credential would appear percent-encoded in a logged address, and the plain text in
    // kSecrets would not match that form.
    QVERIFY2(!log.contains("cred%2F"), "an address");
  }
};

// Supplies main() with the application object whose event loop carries the callbacks. The moc
// output is included below because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(AuthTest)
#include "auth_test.moc"
