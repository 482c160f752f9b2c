#include "ui/utils/multipart_request.h"

#include <QRandomGenerator>

namespace ui {

QByteArray MultipartRequest::finalize() {
  if (boundary_.isEmpty()) {
    boundary_ = "quill-boundary-";
    for (int i = 0; i < 4; ++i) boundary_ += QByteArray::number(QRandomGenerator::global()->generate(), 16);
  }
  auto quote = [](const QString& s) {
    QByteArray b = s.toUtf8();
    b.replace("\\", "\\\\").replace("\"", "\\\"").replace("\r", "").replace("\n", "");
    return b;
  };
  QByteArray body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary_ + "\r\n";
    body += "content-disposition: form-data; name=\"" + quote(name) + "\"\r\n\r\n";
    body += value.toUtf8() + "\r\n";
  }
  for (const File& f : files) {
    body += "--" + boundary_ + "\r\n";
    body += "content-type: " + f.contentType + "\r\n";
    body += "content-disposition: form-data; name=\"" + quote(f.field) + "\"; filename=\"" + quote(f.filename) +
            "\"\r\n\r\n";
    body += f.content + "\r\n";
  }
  body += "--" + boundary_ + "--\r\n";
  headers["content-type"] = "multipart/form-data; boundary=" + boundary_;
  return body;
}

}  // namespace ui
