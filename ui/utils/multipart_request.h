// A multipart/form-data request that reports how much of its body has been
// handed to the connection. File parts may name a file on disk instead of
// holding their content: such a part is read from the file while the body is
// sent, so a large file never sits in memory.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"

namespace ui {

// The body of a multipart request as a random-access device: fixed byte runs
// (the part heads, in-memory contents, the closing boundary) and files read
// from disk at their offset when the connection asks for them. Its size is
// known before the first byte is read.
class MultipartBody : public QIODevice {
  Q_OBJECT

 public:
  struct Segment {
    QByteArray bytes;  // a fixed run, or
    QString path;      // a file's first `size` bytes
    qint64 size = 0;
  };
  explicit MultipartBody(std::vector<Segment> segments, QObject* parent = nullptr);

  bool isSequential() const override { return false; }
  qint64 size() const override { return total_; }
  bool seek(qint64 pos) override;
  bool atEnd() const override { return off_ >= total_; }
  qint64 bytesAvailable() const override { return total_ - off_ + QIODevice::bytesAvailable(); }

 protected:
  qint64 readData(char* data, qint64 maxSize) override;
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  std::vector<Segment> segments_;
  std::vector<qint64> starts_;
  qint64 total_ = 0;
  qint64 off_ = 0;
  int openIndex_ = -1;
  QFile file_;
};

class MultipartRequest {
 public:
  // (bytes handed over so far, total body length)
  using Progress = std::function<void(qint64 count, qint64 total)>;

  MultipartRequest(QString method, QUrl url, Progress onProgress = nullptr)
      : onProgress(std::move(onProgress)), method_(std::move(method)), url_(std::move(url)) {}

  QMap<QByteArray, QByteArray> headers;
  QList<QPair<QString, QString>> fields;
  struct File {
    QString field;
    QString filename;
    QByteArray content;
    QByteArray contentType = "application/octet-stream";
    // When set, the part's content is this file, read while the body is sent
    // (`content` is not used).
    QString path;
  };
  QList<File> files;

  const QString& method() const { return method_; }
  const QUrl& url() const { return url_; }
  Progress onProgress;
  // When set, a request whose body and answer make no progress for this
  // long on the process clock is given up.
  std::optional<base::Duration> stallTimeout;

  // Builds the body: fixes this request's boundary, sets the "content-type"
  // header to multipart/form-data with it and "content-length" to the body's
  // length (the files' lengths are taken now). Fails when a file part's file
  // cannot be read.
  base::Result<std::unique_ptr<MultipartBody>> finalize();
  const QByteArray& boundary() const { return boundary_; }

 private:
  QString method_;
  QUrl url_;
  QByteArray boundary_;
};

}  // namespace ui
