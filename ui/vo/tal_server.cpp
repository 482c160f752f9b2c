#include "ui/vo/tal_server.h"

namespace ui {

namespace {
std::optional<QString> Text(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return QString::fromStdString(*s);
}
}  // namespace

TalServer TalServer::fromEntry(const uiwire::ServerEntry& e) {
  TalServer s;
  s.name = Text(e.name);
  s.addr = Text(e.addr);
  s.smf_v4_subnet = Text(e.smf_v4_subnet);
  s.status = Text(e.status);
  s.ic = Text(e.ic);
  if (e.test) s.test = static_cast<long long>(*e.test);
  s.x = e.x;
  s.y = e.y;
  s.isprvaccess = e.isprvaccess;
  return s;
}

base::Result<TalServer> TalServer::fromJson(const base::Json& j) {
  auto e = uiwire::ReadServerEntry(j);
  if (!e) return base::Fail(e.error());
  return fromEntry(*e);
}

}  // namespace ui
