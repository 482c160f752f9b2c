/*
 * Forms the client-configuration addresses from the base in the settings, with one join deciding
 * how base and path meet.
 */
#include "ui/config/talcl_srvr.h"

#include "ui/config/settings.h"
#include "ui/utils/utils.h"

namespace ui {

// Only the seam is trimmed: "a//" and "/b/" give "a/b/", and an empty path gives "a/".
QString TalclSrvr::join(const QString& base, const QString& path) {
  qsizetype end = base.size();
  while (end > 0 && base[end - 1] == '/') --end;
  qsizetype start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  return base.left(end) + "/" + path.mid(start);
}

QString TalclSrvr::configApiUrl(const QString& path) { return join(settings().configApiBase, path); }

QString TalclSrvr::getConfigApiUri() { return configApiUrl(QString("config/") + kPlatformWord); }

QString TalclSrvr::getConfigApiUriV2() { return configApiUrl(QString("config/v2/") + kPlatformWord); }

}  // namespace ui
