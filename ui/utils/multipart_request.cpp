/*
 * Builds a multipart/form-data body and serves it as a readable device. finalize() turns fields
 * and file parts into an ordered list of segments, and MultipartBody lays them end to end, so one
 * offset, off_, tells which segment the next byte comes from. Files are checked and measured in
 * finalize() but opened only when readData() reaches them.
 */
#include "ui/utils/multipart_request.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cstring>

namespace ui {

MultipartBody::MultipartBody(std::vector<Segment> segments, QObject* parent)
    : QIODevice(parent), segments_(std::move(segments)) {
  for (auto& s : segments_) {
    // A fixed run is measured here, so finalize() can pass 0 as its size; a file segment keeps the
    // size it was given.
    if (s.path.isEmpty()) s.size = s.bytes.size();
    starts_.push_back(total_);
    total_ += s.size;
  }
  QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool MultipartBody::seek(qint64 pos) {
  if (pos < 0 || pos > total_) return false;
  QIODevice::seek(pos);
  off_ = pos;
  return true;
}

qint64 MultipartBody::readData(char* data, qint64 maxSize) {
  qint64 done = 0;
  while (done < maxSize && off_ < total_) {
    // The segment that holds the offset.
    auto it = std::upper_bound(starts_.begin(), starts_.end(), off_);
    // Segments of 10, 0 and 5 bytes start at 0, 10 and 10: offset 10 gives index 2, so an empty
    // segment is stepped over.
    int i = int(it - starts_.begin()) - 1;
    const Segment& s = segments_[size_t(i)];
    qint64 within = off_ - starts_[size_t(i)];
    qint64 n = std::min(maxSize - done, s.size - within);
    if (n <= 0) break;
    if (s.path.isEmpty()) {
      std::memcpy(data + done, s.bytes.constData() + within, size_t(n));
    } else {
      if (openIndex_ != i) {
        file_.close();
        file_.setFileName(s.path);
        if (!file_.open(QIODevice::ReadOnly)) {
          setErrorString("cannot read " + s.path + ": " + file_.errorString());
          // Bytes already copied are reported first; the next call starts at this segment with
          // nothing done and returns -1 if it still fails.
          return done > 0 ? done : -1;
        }
        openIndex_ = i;
      }
      if (file_.pos() != within && !file_.seek(within)) {
        setErrorString("cannot read " + s.path);
        return done > 0 ? done : -1;
      }
      qint64 got = file_.read(data + done, n);
      if (got <= 0) {
        // The file became shorter than when the length was computed.
        setErrorString("the file " + s.path + " changed while it was sent");
        return done > 0 ? done : -1;
      }
      // A short file read is no error: the loop goes on from where it ended.
      n = got;
    }
    done += n;
    off_ += n;
  }
  if (off_ >= total_ && openIndex_ >= 0) {
    file_.close();
    openIndex_ = -1;
  }
  return done;
}

base::Result<std::unique_ptr<MultipartBody>> MultipartRequest::finalize() {
  if (boundary_.isEmpty()) {
    boundary_ = "quill-boundary-";
    for (int i = 0; i < 4; ++i) boundary_ += QByteArray::number(QRandomGenerator::global()->generate(), 16);
  }
  auto quote = [](const QString& s) {
    QByteArray b = s.toUtf8();
    // Backslashes go first, or those added before quotes would be doubled. Without CR and LF a
    // name cannot break out of its header line.
    b.replace("\\", "\\\\").replace("\"", "\\\"").replace("\r", "").replace("\n", "");
    return b;
  };
  std::vector<MultipartBody::Segment> segs;
  QByteArray run;
  for (const auto& [name, value] : fields) {
    run += "--" + boundary_ + "\r\n";
    run += "content-disposition: form-data; name=\"" + quote(name) + "\"\r\n\r\n";
    run += value.toUtf8() + "\r\n";
  }
  for (const File& f : files) {
    run += "--" + boundary_ + "\r\n";
    run += "content-type: " + f.contentType + "\r\n";
    run += "content-disposition: form-data; name=\"" + quote(f.field) + "\"; filename=\"" + quote(f.filename) +
           "\"\r\n\r\n";
    if (f.path.isEmpty()) {
      run += f.content;
    } else {
      QFileInfo info(f.path);
      if (!info.isFile() || !info.isReadable())
        return base::Failf("cannot read {}", f.path.toStdString());
      // The text so far must precede the file, so one field and one disk file give three segments:
      // heads, file, closing boundary.
      segs.push_back({run, {}, 0});
      run.clear();
      segs.push_back({{}, f.path, info.size()});
    }
    run += "\r\n";
  }
  run += "--" + boundary_ + "--\r\n";
  segs.push_back({run, {}, 0});
  auto body = std::make_unique<MultipartBody>(std::move(segs));
  headers["content-type"] = "multipart/form-data; boundary=" + boundary_;
  headers["content-length"] = QByteArray::number(body->size());
  return body;
}

}  // namespace ui
