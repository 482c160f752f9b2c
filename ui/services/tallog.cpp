/*
 * Appends stamped, tagged lines to one log file from any thread, and cuts off its oldest lines on
 * a timer. The level methods go through write, which filters by level and echoes to the console,
 * and then dolog, which drops the line until initializeLogging has run and otherwise appends it
 * under _lock. init does the set-up in order: path, file and header, level, notice, timer. A trim
 * reads and replaces the file while holding _lock, so its own messages are collected in Notes and
 * logged once the lock is released.
 */
#include "ui/services/tallog.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QStringDecoder>
#include <QtDebug>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "common/base/clock.h"
#include "platform/fs.h"
#include "ui/config/settings.h"
#include "ui/services/tprefs.h"
#include "ui/utils/utils.h"

namespace ui {

// Not recursive: code that holds it must not call error, trace or the other level methods, because
// dolog locks it again.
std::mutex TalLog::_lock;

namespace {

// The open UI log file (append mode); guarded by TalLog::_lock.
QFile* g_file = nullptr;
// The one trim timer.
std::atomic<bool> g_trimRunning{false};

// Called with _lock held. A failed open leaves g_file null, and Append then returns false until a
// later open succeeds.
bool OpenFile(const QString& path) {
  delete g_file;
  g_file = new QFile(path);
  if (!g_file->open(QIODevice::WriteOnly | QIODevice::Append)) {
    delete g_file;
    g_file = nullptr;
  }
  return g_file != nullptr;
}

bool Append(const QByteArray& bytes) {
  if (!g_file) return false;
  bool ok = g_file->write(bytes) == bytes.size();
  return g_file->flush() && ok;
}

// The file's lines read as UTF-8; a line ends at "\n", "\r" or "\r\n".
base::Result<QStringList> ReadLines(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return base::Failf("{}", f.errorString().toStdString());
  QByteArray raw = f.readAll();
  QStringDecoder dec(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  // decode is lazy: the conversion runs on assignment to the QString, so hasError has a meaning
  // only after this line. Stateless makes a sequence cut off at the end of the file an error too.
  QString text = dec.decode(raw);
  if (dec.hasError()) return base::Failf("FormatException: the file is not valid UTF-8");
  QStringList lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    QChar c = text[i];
    if (c == '\n' || c == '\r') {
      lines.append(text.mid(start, i - start));
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Text after the last break is a line, but a final break adds none: "a\r\nb\n" gives a and b.
  if (start < text.size()) lines.append(text.mid(start));
  return lines;
}

void ScheduleTrim() {
  base::GetClock().Schedule(base::Second * TalLog::kTrimIntervalSeconds, [] {
    // Trims run on the UI's event loop.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { TalLog::clearLogFile(); }, Qt::QueuedConnection);
    ScheduleTrim();
  });
}

}  // namespace

QString TalLog::trayAppLogFileWithPath() { return settings().trayLogPath(); }

QString TalLog::timestamp() {
  auto now = base::Now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(secs));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, micros / 1000);
  QString s = buf;
  // 123456 microseconds give ".123" and then "456"; 123000 give ".123" alone.
  if (micros % 1000 != 0) s += QString::asprintf("%03lld", micros % 1000);
  return s;
}

void TalLog::write(int threshold, const char* tag, const QString& message) {
  // At the default level 2, panic, fatal and error pass, while info (4), debug (5) and trace (6)
  // are dropped before any output.
  if (level < threshold) return;
  QString tagged = QString::fromLatin1(tag) + message;
  qDebug().noquote() << tagged;
  dolog(tagged);
}

void TalLog::panic(const QString& m) { write(0, "[PANIC] ", m); }
void TalLog::fatal(const QString& m) { write(1, "[FATAL] ", m); }
void TalLog::error(const QString& m) { write(2, "[ERROR] ", m); }
void TalLog::info(const QString& m) { write(4, "[INFO ] ", m); }
void TalLog::debug(const QString& m) { write(5, "[DEBUG] ", m); }
void TalLog::trace(const QString& m) { write(6, "[TRACE] ", m); }

void TalLog::dolog(const QString& tagged) {
  QString text = "[QL]" + tagged;
  if (!isInitialised) return;
  // The stamp below is taken under the lock, so lines are stamped in the order they are appended.
  std::lock_guard<std::mutex> l(_lock);
  // A failed append is not reported and does not stop later ones.
  Append((timestamp() + ": " + text + "\n").toUtf8());
}

base::Result<QString> TalLog::getVersionDetails() {
  auto v = getCompeteVersion();
  if (!v) return base::Fail(v.error());
  return v->value_or(QString());
}

base::Status TalLog::initializeLogging(const QString& path) {
  // Read before anything is changed: if this fails, no file is opened and isInitialised stays as
  // it was.
  auto version = getVersionDetails();
  if (!version) return base::Fail(version.error());
  std::lock_guard<std::mutex> l(_lock);
  bool opened = OpenFile(path);
  isInitialised = true;
  // An unknown version leaves an empty gap between the dashes. The four line breaks make the
  // header four lines to the trim, three of them empty.
  QString header = timestamp() + ": " + QString(38, '-') + " " + *version + " " + QString(38, '-') + "\n\n\n\n";
  if (!opened || !Append(header.toUtf8())) return base::Failf("cannot write the UI log {}", path.toStdString());
  return {};
}

base::Status TalLog::init() {
  TPrefs& prefs = TPrefs::getInstance();
  QString path = getAppDocsDir() + "/log/" + _logFilename;
  {
    std::lock_guard<std::mutex> l(_lock);
    logFilePath = path;
  }
  if (auto st = initializeLogging(path); !st) return st;
  auto stored = prefs.getInt("log_level");
  // The first test is for a read that worked, the second for a value that is present; otherwise
  // the level in force is stored.
  if (stored && *stored) {
    level = int(**stored);
    qDebug().noquote() << QString("log_level = %1").arg(level.load());
  } else {
    prefs.setInt("log_level", level.load());
  }
  if (onLogConfig) onLogConfig();
  startLogCheck();
  return {};
}

void TalLog::startLogCheck() {
  // exchange returns the old value, so of several callers, even on different threads, just the
  // first schedules.
  if (g_trimRunning.exchange(true)) return;
  ScheduleTrim();
}

// Must run with _lock free, as each line takes it again. The level applies here, so at level 2 the
// trace notes are dropped.
void TalLog::Notes::flush() const {
  for (const auto& [isError, text] : lines) {
    if (isError)
      TalLog::error(text);
    else
      TalLog::trace(text);
  }
}

int TalLog::clearLogFile(bool* failed) {
  trace("clearLogFile");
  Notes notes;
  int count;
  {
    // No line is appended between the first read and the last write; lines
    // written meanwhile (this trim's own included) follow it.
    std::lock_guard<std::mutex> l(_lock);
    bool f = false;
    count = clearLogFileLocked(notes, f);
    if (failed) *failed = f;
  }
  notes.flush();
  return count;
}

int TalLog::clearLogFileLocked(Notes& notes, bool& failed) {
  int count = 0;
  QString path = logFilePath;
  long long toDelete = 0;
  const int limit = 9999;
  auto lines = ReadLines(path);
  if (lines) {
    count = int(lines->size());
  } else {
    failed = true;
    notes.error("Exception found while accessing log file lines before deletion");
    notes.error("Exception : " + QString::fromStdString(lines.error().Text()));
  }
  notes.trace(QString(" Lines Range%1  0 to %2 - -- ---").arg(path).arg(count - 1));
  if (count >= limit) {
    // With 10,250 lines the oldest 250 go and 10,000 stay; with exactly 10,000 this is 0 and the
    // rewrite is skipped.
    toDelete = count - 10000;
  } else {
    notes.trace("No lines to delete ");
    notes.trace(QString("LinesToDelete  0 to %1").arg(toDelete));
  }
  notes.trace(QString(" LinesToDelete  0 to %1 ").arg(toDelete));
  if (toDelete != 0 && !deleteFileLineLocked(path, toDelete, notes)) failed = true;
  count = 0;
  // Counts again from disk, so the result is what the file holds now, whether or not the rewrite
  // worked. An unreadable file counts as 0.
  auto after = ReadLines(path);
  if (after) {
    count = int(after->size());
  } else {
    failed = true;
    notes.error("Exception found while accessing log file lines  after deletion");
    notes.error("Exception : " + QString::fromStdString(after.error().Text()));
  }
  notes.trace(QString("Lines Deleted  0 to %1").arg(count - 1));
  return count;
}

void TalLog::deleteFileLine(const QString& path, long long n) {
  Notes notes;
  {
    std::lock_guard<std::mutex> l(_lock);
    // Its failures are in the notes.
    deleteFileLineLocked(path, n, notes);
  }
  notes.flush();
}

// Called with _lock held. After the rename an open handle still points at the replaced file, which
// is why the UI log is reopened at the end; another path leaves g_file alone. A negative n changes
// nothing and is not reported as a failure.
bool TalLog::deleteFileLineLocked(const QString& path, long long n, Notes& notes) {
  notes.trace(QString("Deleting until lastIndex: %1").arg(n));
  if (n < 0) {
    notes.error("Last index is less than 0");
    return true;
  }
  auto lines = ReadLines(path);
  if (!lines) {
    notes.error("Exception found while deleting log lines");
    notes.error("Exception : " + QString::fromStdString(lines.error().Text()));
    return false;
  }
  QByteArray rest;
  for (qsizetype i = qsizetype(std::min<long long>(n, lines->size())); i < lines->size(); ++i)
    rest += (*lines)[i].toUtf8() + "\n";
  // Written beside and renamed over the file, so a failure leaves it as it was.
  auto st =
      platform::WriteFileAtomic(path.toStdString(), std::string_view(rest.constData(), size_t(rest.size())), 0644);
  if (!st) {
    notes.error("Exception found while deleting log lines");
    notes.error("Exception : " + QString::fromStdString(st.error().Text()));
    return false;
  }
  // Appends go on into the new file.
  if (path == logFilePath && g_file) OpenFile(path);
  return true;
}

}  // namespace ui
