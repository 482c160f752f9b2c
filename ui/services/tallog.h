// The UI's own levelled log: one line per accepted message appended to the UI
// log file (and echoed to the debug console), trimmed to its newest 10,000
// lines every 15 minutes. Levels on the service's scale: 0 panic, 1 fatal,
// 2 error, 3 warn, 4 info, 5 debug, 6 trace; default 2. Static state only.
#pragma once

#include <QList>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "common/base/error.h"

namespace ui {

class TalLog {
 public:
  static QString trayAppLogFileWithPath();  // the setting trayLogFile (<service folder>/log/corvantaTrayLog.log)
  static inline const QString _logFilename = "corvantauiql.log";
  // Read by writers on any thread.
  static inline std::atomic<int> level{2};
  static inline QString logFilePath;
  static inline std::atomic<bool> isInitialised{false};

  // Sets the log up: path, header, level from the preference "log_level"
  // (stored there when absent), the LogConfig notice to the service and the
  // trim timer. Fails when the header cannot be written.
  static base::Status init();

  static void panic(const QString& message);
  static void fatal(const QString& message);
  static void error(const QString& message);
  static void info(const QString& message);
  static void debug(const QString& message);
  static void trace(const QString& message);
  static void d() { debug("build()"); }

  // Appends "[QL]" + the tagged message as one line, once initialised.
  static void dolog(const QString& tagged);
  // Opens the file and appends the header.
  static base::Status initializeLogging(const QString& path);
  static base::Result<QString> getVersionDetails();
  // Starts the periodic trim (every 900 s of the process clock). However
  // often it is called, one timer runs.
  static void startLogCheck();
  // Trims the file to its newest 10,000 lines; the count of lines after it.
  // `failed` (when given) says whether a read or the rewrite failed.
  static int clearLogFile(bool* failed = nullptr);
  // Deletes the first n lines of the file.
  static void deleteFileLine(const QString& path, long long n);

  // Sends the LogConfig command to the service; installed by the service link.
  static inline std::function<void()> onLogConfig;

  // The local date and time of a line: 2021-09-08 13:05:02.123456
  // (the microsecond digits left out when they are 000).
  static QString timestamp();

  static constexpr int kTrimIntervalSeconds = 900;

 private:
  static void write(int threshold, const char* tag, const QString& message);
  // The trace and error lines of a trim, in the order they arise; written
  // once the append lock is free again.
  struct Notes {
    QList<std::pair<bool, QString>> lines;  // (is an error, text)
    void trace(const QString& t) { lines.append({false, t}); }
    void error(const QString& t) { lines.append({true, t}); }
    void flush() const;
  };
  static int clearLogFileLocked(Notes& notes, bool& failed);
  // False when the file could not be read or written.
  static bool deleteFileLineLocked(const QString& path, long long n, Notes& notes);
  static std::mutex _lock;
};

}  // namespace ui
