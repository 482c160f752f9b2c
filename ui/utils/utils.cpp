#include "ui/utils/utils.h"

#include <yaml-cpp/yaml.h>

#include <QCoreApplication>
#include <QDir>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/paths.h"
#include "quill/method_channel.h"
#include "quill/plugins/plugins.h"
#include "ui/config/settings.h"
#include "ui/services/tallog.h"

namespace ui {

namespace {

QString g_appDocDir;
QString g_assetsDir;
quill::BinaryMessenger* g_messenger = nullptr;

QSslConfiguration SslConfig() {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  if (!settings().extraCaFile.isEmpty()) {
    auto cas = conf.caCertificates();
    cas += QSslCertificate::fromPath(settings().extraCaFile);
    conf.setCaCertificates(cas);
  }
  return conf;
}

QNetworkRequest MakeRequest(const QString& url, bool userAgent) {
  QNetworkRequest req{QUrl(url)};
  req.setSslConfiguration(SslConfig());
  if (userAgent) req.setHeader(QNetworkRequest::UserAgentHeader, kPlatformWord);
  return req;
}

// Aborts the request when the connection is not set up within `d` of the
// process clock. The request counts as connected once TLS is up or the
// answer's head has arrived.
void ArmConnectTimeout(QNetworkReply* reply, base::Duration d) {
  auto clock = base::GetClockPtr();
  QPointer<QNetworkReply> weak(reply);
  uint64_t id = clock->Schedule(d, [weak] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak] {
          if (weak && weak->isRunning()) {
            weak->setProperty("connectTimedOut", true);
            weak->abort();
          }
        },
        Qt::QueuedConnection);
  });
  auto cancel = [clock, id] { clock->Cancel(id); };
  QObject::connect(reply, &QNetworkReply::encrypted, reply, cancel);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, cancel);
  QObject::connect(reply, &QNetworkReply::finished, reply, cancel);
}

// Aborts the request when neither its body nor its answer moves for `d` of
// the process clock; each byte sent or received starts the wait again. The
// reply may live on another thread than the clock's callbacks: the callback
// reaches it only while it runs (under the watch's lock) and has it abort on
// its own thread.
void ArmStallTimeout(QNetworkReply* reply, base::Duration d) {
  auto clock = base::GetClockPtr();
  struct Watch {
    std::mutex mu;
    QNetworkReply* reply = nullptr;  // none once finished
    uint64_t id = 0;                 // read and written on the reply's thread only
  };
  auto watch = std::make_shared<Watch>();
  watch->reply = reply;
  auto arm = std::make_shared<std::function<void()>>();
  *arm = [clock, watch, d] {
    if (watch->id) clock->Cancel(watch->id);
    watch->id = clock->Schedule(d, [watch] {
      std::lock_guard l(watch->mu);
      QNetworkReply* r = watch->reply;
      if (!r) return;
      // Posted to the reply itself: dropped if it is gone first.
      QMetaObject::invokeMethod(
          r,
          [r] {
            if (r->isRunning()) {
              r->setProperty("stalled", true);
              r->abort();
            }
          },
          Qt::QueuedConnection);
    });
  };
  (*arm)();
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [arm](qint64, qint64) { if (*arm) (*arm)(); });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [arm](qint64, qint64) { if (*arm) (*arm)(); });
  QObject::connect(reply, &QNetworkReply::finished, reply, [clock, watch, arm] {
    {
      std::lock_guard l(watch->mu);
      watch->reply = nullptr;
    }
    if (watch->id) clock->Cancel(watch->id);
    watch->id = 0;
    *arm = nullptr;  // no cycle through the captures once done
  });
}

// The request's own client; it goes (with its connections) once the reply is done.
QNetworkReply* Start(const QByteArray& verb, const QNetworkRequest& req, const QByteArray& body,
                     std::optional<base::Duration> connect_timeout) {
  auto* nam = new QNetworkAccessManager();
  QNetworkReply* reply = nam->sendCustomRequest(req, verb, body);
  QObject::connect(reply, &QNetworkReply::finished, nam, &QObject::deleteLater);
  if (connect_timeout) ArmConnectTimeout(reply, *connect_timeout);
  return reply;
}

base::Error FailureOf(QNetworkReply* reply) {
  if (connectTimedOut(reply)) return base::Error::New("connection timed out");
  return base::Error::New(reply->errorString().toStdString());
}

base::Result<QString> DecodeUtf8(const QByteArray& raw) {
  QStringDecoder dec(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  QString text = dec.decode(raw);
  if (dec.hasError()) return base::Failf("the answer is not valid UTF-8");
  return text;
}

void FinishBody(QNetworkReply* reply, bool post, const BodyCallback& done) {
  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    done(base::Fail(FailureOf(reply)));
    return;
  }
  int code = status.toInt();
  if (post) TalLog::debug(QString("POST WITH HTTP response.statusCode : %1").arg(code));
  auto body = DecodeUtf8(reply->readAll());
  if (!body) {
    done(base::Fail(body.error()));
    return;
  }
  if (code != 200) {
    done(std::optional<QString>());
    return;
  }
  TalLog::debug("Response : " + *body);
  done(std::optional<QString>(*body));
}

QList<QPair<QByteArray, QByteArray>> Headers(QNetworkReply* reply) {
  QList<QPair<QByteArray, QByteArray>> out;
  for (const auto& p : reply->rawHeaderPairs()) out.append(p);
  return out;
}

// Calls `on_head` once with the reply when the answer's head has arrived, or
// with none when the request ended without one; the body is not read.
void OnHead(QNetworkReply* reply, std::function<void(QNetworkReply*)> on_head) {
  auto fired = std::make_shared<bool>(false);
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, fired, on_head] {
    if (*fired || !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return;
    *fired = true;
    on_head(reply);
    // The body is not read: the connection goes (after this signal has returned).
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, fired, on_head] {
    if (*fired) return;
    *fired = true;
    on_head(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() ? reply : nullptr);
  });
}

}  // namespace

namespace {

QString WithoutFinalSlash(QString d) {
  while (d.size() > 1 && d.endsWith('/')) d.chop(1);
  return d;
}

}  // namespace

QString appDocsDirFromEnv() {
  QString own = qEnvironmentVariable("CORVANTA_UI_DATA");
  if (!own.isEmpty()) return WithoutFinalSlash(own);
  QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return WithoutFinalSlash(xdg) + "/corvanta-ui";
  return WithoutFinalSlash(QDir::homePath()) + "/.local/share/corvanta-ui";
}

QString getAppDocsDir() {
  if (g_appDocDir.isEmpty()) g_appDocDir = appDocsDirFromEnv();
  return g_appDocDir;
}

base::Status makeAppDocsDir() {
  namespace fs = std::filesystem;
  for (const QString& d : {getAppDocsDir(), getAppDocsDir() + "/log"}) {
    fs::path p = d.toStdString();
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return base::Failf("cannot make the UI's folder {}: {}", p.string(), ec.message());
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return base::Failf("cannot set the mode of the UI's folder {}: {}", p.string(), ec.message());
  }
  return {};
}

QString serviceDataDir() { return WithoutFinalSlash(QString::fromStdString(platform::DataDir())); }

void setAssetsDir(const QString& dir) { g_assetsDir = dir; }
QString assetsDir() { return g_assetsDir; }

base::Result<std::optional<QString>> getCompeteVersion() {
  std::string path = (assetsDir() + "/" + kManifestName).toStdString();
  try {
    YAML::Node doc = YAML::LoadFile(path);
    YAML::Node v = doc["version"];
    if (!v || v.IsNull()) return std::optional<QString>();
    return std::optional<QString>(QString::fromStdString(v.as<std::string>()));
  } catch (const std::exception& e) {
    return base::Failf("cannot read the manifest {}: {}", path, e.what());
  }
}

base::Result<std::optional<QString>> getVersion() {
  auto v = getCompeteVersion();
  if (!v || !*v) return v;
  qsizetype plus = (*v)->indexOf('+');
  if (plus < 0) return v;
  return std::optional<QString>((*v)->left(plus));
}

void setUiMessenger(quill::BinaryMessenger* messenger) { g_messenger = messenger; }
quill::BinaryMessenger* uiMessenger() { return g_messenger; }

QNetworkRequest makeHttpsRequest(const QString& url, bool userAgent) { return MakeRequest(url, userAgent); }

QNetworkReply* startHttpsRequest(const QByteArray& verb, const QNetworkRequest& req, const QByteArray& body,
                                 std::optional<base::Duration> connectTimeout) {
  return Start(verb, req, body, connectTimeout);
}

bool connectTimedOut(const QNetworkReply* reply) { return reply->property("connectTimedOut").toBool(); }

void getWithHttpsUrl(const QString& url, BodyCallback done) {
  TalLog::trace("utils.getWithHttpsUrl");
  TalLog::debug("uri = " + url);
  QNetworkReply* reply = Start("GET", MakeRequest(url, true), {}, kHttpsTimeout);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] { FinishBody(reply, false, done); });
}

void postWithHttpsUrl(const QString& url, const QString& body, BodyCallback done) {
  TalLog::trace("utils.postWithHttpsUrl");
  TalLog::debug("uri = " + url);
  QNetworkRequest req = MakeRequest(url, true);
  req.setRawHeader("content-type", "application/json; charset=UTF-8");
  QNetworkReply* reply = Start("POST", req, body.toUtf8(), kHttpsTimeout);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done] { FinishBody(reply, true, done); });
}

void postWithHttpsUrlReturnResponse(const QString& url, const QString& body,
                                    std::function<void(base::Result<int>)> done) {
  QNetworkRequest req = MakeRequest(url, true);
  req.setRawHeader("content-type", "application/json; charset=UTF-8");
  QNetworkReply* reply = Start("POST", req, body.toUtf8(), kHttpsTimeout);
  OnHead(reply, [reply, done](QNetworkReply* head) {
    if (!head) {
      done(base::Fail(FailureOf(reply)));
      return;
    }
    done(head->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
  });
}

void simpleGetWithHttpsUrl(std::function<void(std::optional<HttpAnswer>)> done) {
  QString url = settings().probeUrl;
  TalLog::trace("utils.simpleGetWithHttpsUrl");
  TalLog::debug("uri = " + url);
  QNetworkReply* reply = Start("GET", MakeRequest(url, true), {}, kProbeTimeout);
  OnHead(reply, [reply, done](QNetworkReply* head) {
    if (!head) {
      TalLog::debug(QString::fromStdString(FailureOf(reply).Text()));
      done(std::nullopt);
      return;
    }
    HttpAnswer a;
    a.status = head->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.headers = Headers(head);
    done(a);
  });
}

// Qt's connection thread takes a streamed body from the device's thread one
// 16-KB piece at a time, each asked for and handed over through that thread's
// event loop. On the window's thread every piece would wait for the window's
// next turn (a frame being painted, a map being decoded), which held an upload
// to a small share of what the link carries. So the request and its body live
// on a thread of their own that does nothing else; progress and the answer
// come back to the caller's thread, in that order.
void executeMultipartRequest(MultipartRequest& request, std::function<void(base::Result<HttpAnswer>)> done) {
  TalLog::trace("executeMultipartRequest");
  auto body = request.finalize();
  if (!body) {
    done(base::Fail(body.error()));
    return;
  }
  QNetworkRequest req = MakeRequest(request.url().toString(), false);
  for (auto it = request.headers.begin(); it != request.headers.end(); ++it) req.setRawHeader(it.key(), it.value());
  // Progress and the answer are delivered on the caller's thread, through
  // this object, which goes with the answer.
  auto* home = new QObject();

  auto* thread = new QThread();
  thread->setObjectName("upload");
  auto* worker = new QObject();
  worker->moveToThread(thread);
  // The body streams from the device (the files are read as the connection
  // takes them); its length is in the headers, so Qt does not buffer it.
  MultipartBody* device = body->release();
  device->moveToThread(thread);
  QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();

  auto deliver = [home](std::function<void()> fn) { QMetaObject::invokeMethod(home, std::move(fn), Qt::QueuedConnection); };
  QMetaObject::invokeMethod(
      worker,
      [worker, thread, home, req, device, deliver, done, method = request.method().toUtf8(), progress = request.onProgress,
       stall = request.stallTimeout] {
        auto* nam = new QNetworkAccessManager(worker);
        QNetworkReply* reply = nam->sendCustomRequest(req, method, device);
        device->setParent(reply);
        if (progress) {
          auto last = std::make_shared<qint64>(-1);
          QObject::connect(reply, &QNetworkReply::uploadProgress, reply,
                           [progress, last, deliver](qint64 sent, qint64 total) {
                             if (total <= 0 || sent == *last) return;
                             *last = sent;
                             deliver([progress, sent, total] { progress(sent, total); });
                           });
        }
        if (stall) ArmStallTimeout(reply, *stall);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, nam, thread, home, deliver, done] {
          base::Result<HttpAnswer> result = base::Fail(base::Error::New("no answer"));
          QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
          const bool stalled = reply->property("stalled").toBool();
          if (!status.isValid() || stalled) {
            result = base::Fail(stalled ? base::Error::New("no progress, given up") : FailureOf(reply));
          } else {
            HttpAnswer a;
            a.status = status.toInt();
            a.headers = Headers(reply);
            a.body = reply->readAll();
            result = a;
          }
          nam->deleteLater();
          thread->quit();
          deliver([home, done, result] {
            home->deleteLater();
            if (result) TalLog::debug("Server response - " + QString::fromLatin1(result->body));
            done(result);
          });
        });
      },
      Qt::QueuedConnection);
}

void checkLatency(const QString& address, std::function<void(base::Result<int>)> done) {
  // The application owns the probe: one still pending when the application
  // ends goes with it, and so does its callback and what that holds.
  auto* socket = new QTcpSocket(QCoreApplication::instance());
  base::TimePoint start = base::Now();
  auto finished = std::make_shared<bool>(false);
  auto finish = [socket, finished, done](int ms) {
    if (*finished) return;
    *finished = true;
    socket->abort();
    socket->deleteLater();
    done(ms);
  };
  QObject::connect(socket, &QTcpSocket::connected, socket, [start, finish] {
    finish(int(std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - start).count()));
  });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [finish](QAbstractSocket::SocketError) { finish(-1); });
  socket->connectToHost(address, quint16(settings().latencyPort));
}

void checkLatencyUsingUrl(std::function<void(base::Result<int>)> done) {
  base::TimePoint start = base::Now();
  QHostInfo::lookupHost(settings().latencyLookupHost, QCoreApplication::instance(),
                        [start, done](const QHostInfo& info) {
                          if (info.error() != QHostInfo::NoError) {
                            TalLog::debug("not connected");
                            done(-1);
                            return;
                          }
                          if (info.addresses().isEmpty() || info.addresses().first().isNull()) {
                            done(-1);
                            return;
                          }
                          TalLog::debug("connected");
                          done(int(std::chrono::duration_cast<std::chrono::milliseconds>(base::Now() - start).count()));
                        });
}

void getPublicIP(std::function<void(std::optional<QString>)> done) {
  // No address service is asked: the answer is "no address", at once.
  done(std::nullopt);
}

base::Result<QString> getWorkspaceFromUsername(const QString& userName) {
  // From just after the first "@" (from the start when there is none) up to
  // the first "." + account domain behind that point.
  qsizetype start = userName.indexOf('@') + 1;
  QString suffix = "." + settings().accountDomain;
  qsizetype end = userName.indexOf(suffix, start);
  if (end < 0) return base::Failf("the user name does not hold the account domain \"{}\"", suffix.toStdString());
  return userName.mid(start, end - start);
}

void launchURL(const QString& link, std::function<void(base::Status)> done) {
  TalLog::debug("Launching Url Platform :Windows");
  auto fail = [link, done] {
    if (done) done(base::Failf("Could not launch with Windows {}", link.toStdString()));
  };
  // Only web pages and mail links: links come from the cloud too, and the
  // plug-in would open any scheme (local files, programs).
  const QString scheme = QUrl(link).scheme().toLower();
  if (!g_messenger || !(scheme == "https" || scheme == "http" || scheme == "mailto")) {
    fail();
    return;
  }
  auto channel = std::make_shared<quill::MethodChannel>(g_messenger, kUrlLauncherChannel);
  quill::EncodableValue args(
      quill::EncodableMap{{quill::EncodableValue("url"), quill::EncodableValue(link.toStdString())}});
  auto isTrue = [](const quill::EncodableValue& v) {
    auto* b = std::get_if<bool>(&v);
    return b && *b;
  };
  channel->InvokeMethod(
      "canLaunch", args,
      std::make_unique<quill::MethodResultFunctions>(
          [channel, args, isTrue, fail, done](const quill::EncodableValue& can) {
            if (!isTrue(can)) {
              fail();
              return;
            }
            channel->InvokeMethod(
                "launch", args,
                std::make_unique<quill::MethodResultFunctions>(
                    [isTrue, fail, done](const quill::EncodableValue& ok) {
                      if (!isTrue(ok)) {
                        fail();
                        return;
                      }
                      if (done) done({});
                    },
                    [fail](const std::string&, const std::string&, const quill::EncodableValue&) { fail(); }, fail));
          },
          [fail](const std::string&, const std::string&, const quill::EncodableValue&) { fail(); }, fail));
}

}  // namespace ui
