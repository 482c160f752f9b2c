// A multipart/form-data request that reports how much of its body has been
// handed to the connection.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <functional>

namespace ui {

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
  };
  QList<File> files;

  const QString& method() const { return method_; }
  const QUrl& url() const { return url_; }
  Progress onProgress;

  // Builds the body; sets the "content-type" header to multipart/form-data
  // with this request's boundary.
  QByteArray finalize();
  const QByteArray& boundary() const { return boundary_; }

 private:
  QString method_;
  QUrl url_;
  QByteArray boundary_;
};

}  // namespace ui
