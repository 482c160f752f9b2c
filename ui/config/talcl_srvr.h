// Addresses of the client-configuration service. The base is the setting
// configApiBase; every address is the base and a path joined by exactly one
// "/" whatever slashes the base ends with or the path starts with, so the
// diagnostics upload and the configuration client form theirs the same way.
#pragma once

#include <QString>

namespace ui {

class TalclSrvr {
 public:
  // base + "/config/" + platform word (the first fetch, GET).
  static QString getConfigApiUri();
  // base + "/config/v2/" + platform word (the periodic fetch, POST).
  static QString getConfigApiUriV2();
  // The configApiBase setting joined to `path`.
  static QString configApiUrl(const QString& path);
  // `base` and `path` joined by exactly one "/".
  static QString join(const QString& base, const QString& path);
};

}  // namespace ui
