#include "common/base/json.h"

#include <strings.h>

#include "common/base/gofmt.h"

namespace base {

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &i.value();
  }
  return nullptr;
}

bool IsEmptyValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

Duration DurationFromJson(const Json& v) {
  if (v.is_number_integer()) return Duration(v.get<int64_t>());
  if (v.is_number()) return Duration(static_cast<int64_t>(v.get<double>()));
  return Duration::zero();
}

Json TimeJson(TimePoint t) { return FormatRFC3339Nano(t); }

std::optional<TimePoint> TimeFromJson(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return ParseRFC3339(v.get_ref<const std::string&>());
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Failf("{}", e.what());
  }
}

}  // namespace base
