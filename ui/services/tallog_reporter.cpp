/*
 * Works through a queue of log uploads, one at a time. sendLogsToTalClientServer queues a request
 * and StartNext passes the front one to Run, which gathers paths and user information on the event
 * loop and leaves the packing to a pool thread. The result comes back to the loop as a queued call
 * and goes on to postLogFile or to Fail. Both ways end in Finish, which frees the slot and starts
 * the next run. g_running and g_queue have no lock, so uploads must be asked for on the event
 * loop's thread.
 */
#include "ui/services/tallog_reporter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QThreadPool>
#include <cmath>
#include <ctime>
#include <deque>

#include "common/utils/zip.h"
#include "platform/fs.h"
#include "ui/config/settings.h"
#include "ui/config/talcl_srvr.h"
#include "ui/services/tallog.h"
#include "ui/services/tprefs.h"

namespace ui::tallog_reporter {

namespace {

struct Pending {
  std::shared_ptr<LogFileUploadHandler> handler;
  QString tag;
  Done done;
};

// True from StartNext until Finish, so it covers the packing and the request as well.
bool g_running = false;
std::deque<Pending> g_queue;

std::tm LocalTime(base::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

QString BaseName(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }

QString FolderOf(const QString& path) {
  qsizetype slash = path.lastIndexOf('/');
  return slash < 0 ? QString(".") : path.left(slash);
}

// A JSON string (quotes and escapes) for `text`.
QString JsonString(const QString& text) {
  // QJsonDocument takes just an array or object at the top, so the text is wrapped in an array of
  // one and the two brackets are cut off again.
  QString arr = QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact));
  return arr.mid(1, arr.size() - 2);
}

// Whether the UI's user can read the file (the service owns its log).
bool Readable(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly);
}

void StartNext();

void Finish(const Pending& run, std::optional<HttpAnswer> answer) {
  // done runs while g_running is still true: an upload asked for inside it is queued, and the
  // check below then finds it.
  if (run.done) run.done(std::move(answer));
  g_running = false;
  if (!g_queue.empty()) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { StartNext(); }, Qt::QueuedConnection);
  }
}

// Ends a run that broke before the request was sent. Once postLogFile has been called, it tells
// the handler the outcome itself, so this must not be used after it.
void Fail(const Pending& run, const QString& why, const QString& archive) {
  TalLog::error("error = " + why);
  run.handler->onUploadComplete(false);
  if (!archive.isEmpty()) deleteZip(archive);
  Finish(run, std::nullopt);
}

void Run(Pending run) {
  TalLog::trace("sendLogsToTalClientServer");
  // Logged as errors, these lines are kept at the default level 2, where trace and debug lines are
  // dropped.
  TalLog::error("Invoked from line: " + run.tag);
  run.handler->onUploadStart();

  // logFilePath is empty until the log is set up; the fallback is the same path that TalLog::init
  // builds.
  const QString uiLog =
      TalLog::logFilePath.isEmpty() ? getAppDocsDir() + "/log/" + TalLog::_logFilename : TalLog::logFilePath;
  const QString mainLog = settings().serviceLogPath();
  const QString trayLog = TalLog::trayAppLogFileWithPath();
  TalLog::error("--- -== - --- LOG FILE : " + uiLog + " -== -");
  TalLog::error("--- -== - --- MAIN LOG FILE : " + mainLog + " -== -");
  TalLog::error("--- -== - --- TRAY LOG FILE : " + trayLog + " -== -");
  bool uiExists = QFileInfo::exists(uiLog), mainExists = QFileInfo::exists(mainLog),
       trayExists = QFileInfo::exists(trayLog);
  if (uiExists && mainExists && trayExists) {
    TalLog::error("All the log files exist");
  } else {
    TalLog::error("One or more log file(s) missing");
    // Names one file at most, looking at the UI log, then the tray log, then the service log.
    if (!uiExists)
      TalLog::error(BaseName(uiLog) + " was missing.");
    else if (!trayExists)
      TalLog::error(BaseName(trayLog) + " was missing.");
    else
      TalLog::error(BaseName(mainLog) + " was missing.");
  }

  // The archive's entries: the logs that exist and that this user can read,
  // in the order UI log, service log, tray log.
  std::vector<utils::ZipEntry> entries;
  for (const QString& p : {uiLog, mainLog, trayLog}) {
    if (!QFileInfo::exists(p)) continue;
    if (!Readable(p)) {
      TalLog::error(BaseName(p) + " could not be read and was left out: " + p);
      continue;
    }
    entries.push_back({p.toStdString(), BaseName(p).toStdString()});
  }

  // One time serves both the archive's name and the user information, so the two agree.
  base::TimePoint start = base::Now();
  const QString folder = FolderOf(uiLog);
  const QString name = archiveName(start);
  const QString archive = folder + "/" + name;
  TalLog::debug(QString("OS = ") + kPlatformWord);
  TalLog::debug("Compressed File Path:" + folder + "/" + name);
  TalLog::debug("Compressed File: " + archive);

  // The user information, written before the archive work leaves the loop.
  auto user = TPrefs::getInstance().getString("username");
  // A name that is absent or cannot be read becomes a bare null, not a quoted string.
  QString userId = (user && *user) ? JsonString(**user) : QString("null");
  QString info = "{\"user_id\":" + userId + ",\"timeStamp\":" + JsonString(userInfoTimeStamp(start)) + "}";
  TalLog::debug("User Info - " + info);
  const QString infoPath = folder + "/userInfo.json";

  // Packing a large log takes a while: it runs off the event loop.
  auto shared = std::make_shared<Pending>(std::move(run));
  std::string dest = archive.toStdString();
  QThreadPool::globalInstance()->start([shared, entries, dest, archive, info, infoPath] {
    base::Status zipped = utils::ZipFiles(dest, entries);
    base::Status wrote = zipped ? platform::WriteFileAtomic(infoPath.toStdString(), info.toStdString(), 0600)
                                : base::Status();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [shared, zipped, wrote, archive, infoPath] {
          // zipped is tested first because wrote holds no real result when packing failed.
          if (!zipped) return Fail(*shared, QString::fromStdString(zipped.error().Text()), archive);
          if (!wrote) return Fail(*shared, QString::fromStdString(wrote.error().Text()), archive);
          postLogFile(diagUploadUrl(), {infoPath, archive}, shared->handler,
                      [shared, archive](std::optional<HttpAnswer> answer) {
                        // The archive must be gone before Finish lets the next run start: a run
                        // begun in the same second uses the same name.
                        deleteZip(archive);
                        Finish(*shared, std::move(answer));
                      });
        },
        Qt::QueuedConnection);
  });
}

void StartNext() {
  // Also covers a queued StartNext that arrives after another call has already started the waiting
  // run.
  if (g_running || g_queue.empty()) return;
  g_running = true;
  Pending next = std::move(g_queue.front());
  g_queue.pop_front();
  Run(std::move(next));
}

}  // namespace

QString diagUploadUrl() { return TalclSrvr::configApiUrl("diag/upload"); }

QString archiveName(base::TimePoint start) {
  std::tm tm = LocalTime(start);
  return QString::asprintf("%s-%04d-%02d-%02d-%02d-%02d-%02d.zip", kPlatformWord, tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

QString userInfoTimeStamp(base::TimePoint start) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = LocalTime(start);
  // Hours 0 and 12 both become 12, and 13 becomes 1. No am or pm is added, so 01:05 and 13:05 read
  // the same.
  int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return QString::asprintf("%s %s %02d %02d:%02d:%02d %04d", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
                           hour12, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

void sendLogsToTalClientServer(std::shared_ptr<LogFileUploadHandler> handler, const QString& tag, Done done) {
  // With a stand-by handler in place, the later steps can call it without a null check.
  if (!handler) handler = std::make_shared<LogFileUploadHandler>();
  g_queue.push_back({std::move(handler), tag, std::move(done)});
  StartNext();
}

void postLogFile(const QString& url, const QStringList& files, std::shared_ptr<LogFileUploadHandler> handler,
                 Done done) {
  TalLog::trace("postLogFile");
  // -1 is no possible fraction, so the first report gets through even when it is 0.
  auto last = std::make_shared<double>(-1);
  auto request = std::make_shared<MultipartRequest>("POST", QUrl(url), [handler, last](qint64 sent, qint64 total) {
    // 340 of 1000 bytes give 3.4, rounded to 3, so 0.3. From 95% on the result is 1.0, so 1.0 does
    // not mean that the last byte has left.
    double fraction = std::round(double(sent) * 10.0 / double(total)) / 10.0;
    // The handler hears each tenth once.
    if (fraction == *last) return;
    *last = fraction;
    handler->onUploadProgressChange(fraction);
  });
  request->headers["Content-ID"] = "userInfo";
  request->stallTimeout = kStallTimeout;
  for (const QString& f : files) {
    QString name = BaseName(f);
    request->files.append({name, name, {}, "multipart/form-data", f});
  }
  // The lambda holds request so that the object passed by reference lives until the answer comes.
  executeMultipartRequest(*request, [request, handler, done](base::Result<HttpAnswer> answer) {
    if (!answer) {
      TalLog::error("error = " + QString::fromStdString(answer.error().Text()));
      handler->onUploadComplete(false);
      if (done) done(std::nullopt);
      return;
    }
    // Only 200 counts as success; another status, 204 included, ends as a failure without an error
    // line.
    if (answer->status == 200) {
      handler->onUploadComplete(true);
      if (done) done(std::move(*answer));
      return;
    }
    handler->onUploadComplete(false);
    if (done) done(std::nullopt);
  });
}

void deleteZip(const QString& path) {
  TalLog::trace("deleteZipFile");
  if (!QFileInfo::exists(path)) return;
  TalLog::trace("File exists");
  if (QFile::remove(path)) TalLog::trace("ZipFile Deleted " + path);
}

bool running() { return g_running; }

}  // namespace ui::tallog_reporter
