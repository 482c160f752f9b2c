#include "ui/vo/tal_server.h"

namespace ui {

namespace {

template <typename T>
base::Status Read(const base::Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, QString>) {
    if (!it->is_string()) return base::Failf("TalServer: \"{}\" is not a text", key);
    out = QString::fromStdString(it->template get<std::string>());
  } else if constexpr (std::is_same_v<T, long long>) {
    if (!it->is_number_integer()) return base::Failf("TalServer: \"{}\" is not a whole number", key);
    out = it->template get<long long>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!it->is_number_float()) return base::Failf("TalServer: \"{}\" is not a floating-point number", key);
    out = it->template get<double>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return base::Failf("TalServer: \"{}\" is not a boolean", key);
    out = it->template get<bool>();
  }
  return {};
}

}  // namespace

base::Result<TalServer> TalServer::fromJson(const base::Json& j) {
  if (!j.is_object()) return base::Failf("TalServer: not an object");
  TalServer s;
  std::optional<long long> id;
  for (auto st :
       {Read(j, "id", id), Read(j, "name", s.name), Read(j, "addr", s.addr), Read(j, "smf_v4_subnet", s.smf_v4_subnet),
        Read(j, "status", s.status), Read(j, "ic", s.ic), Read(j, "test", s.test), Read(j, "x", s.x), Read(j, "y", s.y),
        Read(j, "isprvaccess", s.isprvaccess)}) {
    if (!st) return base::Fail(st.error());
  }
  return s;
}

}  // namespace ui
