// Test helper: collects the UI log's lines (every level) as they are written.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "ui/services/tallog.h"

namespace ui::testing {

// Takes over Qt's process-wide message handler for its lifetime and puts back the previous handler
// and log level at the end. The handler is a plain function without an object, so it finds its
// collector through one static pointer; keep one instance alive at a time.
class LogLines {
 public:
  LogLines() {
    saved_ = TalLog::level.load();
    TalLog::level = 6;
    current() = this;
    previous_ = qInstallMessageHandler(&LogLines::handler);
  }
  ~LogLines() {
    qInstallMessageHandler(previous_);
    current() = nullptr;
    TalLog::level = saved_;
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  const QStringList& lines() const { return lines_; }
  void clear() { lines_.clear(); }
  // Lines holding `text`.
  QStringList matching(const QString& text) const { return lines_.filter(text); }
  // Counts lines, not occurrences: a line holding the text twice counts once.
  int count(const QString& text) const { return static_cast<int>(matching(text).size()); }
  bool has(const QString& text) const { return count(text) > 0; }
  // Index of the first line holding `text`, -1 when none.
  int indexOf(const QString& text) const {
    for (int i = 0; i < lines_.size(); ++i)
      if (lines_[i].contains(text)) return i;
    return -1;
  }
  QString all() const { return lines_.join('\n'); }

 private:
  static LogLines*& current() {
    static LogLines* c = nullptr;
    return c;
  }
  static void handler(QtMsgType, const QMessageLogContext&, const QString& msg) {
    // Messages are stored and not passed on to the previous handler, so that one stays silent
    // meanwhile.
    if (current()) current()->lines_ << msg;
  }
  QStringList lines_;
  QtMessageHandler previous_ = nullptr;
  int saved_ = 2;
};

}  // namespace ui::testing
