#include "ui/wire/config_wire.h"

#include <charconv>

namespace uiwire {

namespace {

const base::Json* Member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

base::Result<const base::Json*> ObjectMember(const base::Json& doc, std::string_view key) {
  const base::Json* v = Member(doc, key);
  if (!v) return base::Failf("the configuration has no \"{}\"", key);
  if (!v->is_object()) return base::Failf("\"{}\" of the configuration is not an object", key);
  return v;
}

base::Result<std::string> TextMember(const base::Json& obj, std::string_view owner, std::string_view key) {
  const base::Json* v = Member(obj, key);
  if (!v) return base::Failf("\"{}\" has no \"{}\"", owner, key);
  if (!v->is_string()) return base::Failf("\"{}\" of \"{}\" is not text", key, owner);
  return v->get<std::string>();
}

// A decimal whole number with an optional sign, nothing else.
std::optional<int64_t> DecimalWhole(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A value turned into text and read as a decimal whole number ("features").
base::Result<int64_t> WholeOfValue(const base::Json* v, std::string_view key) {
  std::string text;
  if (!v || v->is_null())
    text = "null";
  else if (v->is_string())
    text = v->get<std::string>();
  else
    text = v->dump();
  if (auto n = DecimalWhole(text)) return *n;
  return base::Failf("\"{}\" of \"features\" is not a whole number: {}", key, text);
}

base::Result<int64_t> Component(std::string_view version, const std::vector<std::string_view>& parts, size_t i) {
  if (i >= parts.size()) return base::Failf("version \"{}\" has no component {}", version, i + 1);
  if (auto n = DecimalWhole(parts[i])) return *n;
  return base::Failf("component {} of version \"{}\" is not a whole number: \"{}\"", i + 1, version, parts[i]);
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

base::Result<base::Json> ReadConfigObject(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Failf("the configuration is not a JSON object");
  return std::move(*j);
}

base::Result<LocationRecord> ReadLocationInfo(const base::Json& doc) {
  auto o = ObjectMember(doc, kLocationInfoKey);
  if (!o) return base::Fail(o.error());
  LocationRecord r;
  const base::Json* cc = Member(**o, "country_code");
  if (cc && !cc->is_null()) {
    if (!cc->is_string()) return base::Failf("\"country_code\" of \"location_info\" is not text");
    r.countryCode = cc->get<std::string>();
  }
  return r;
}

base::Result<AppVersionRecord> ReadAppVersion(const base::Json& doc) {
  auto o = ObjectMember(doc, kAppVersionKey);
  if (!o) return base::Fail(o.error());
  const base::Json& av = **o;
  AppVersionRecord r;
  struct Field {
    const char* key;
    std::string* out;
  };
  for (Field f : {Field{"version", &r.version}, Field{"release_date", &r.releaseDate}, Field{"dl_url", &r.dlUrl},
                  Field{"min_supported", &r.minSupported}}) {
    auto t = TextMember(av, kAppVersionKey, f.key);
    if (!t) return base::Fail(t.error());
    *f.out = std::move(*t);
  }
  const base::Json* wn = Member(av, "whats_new");
  if (!wn) return base::Failf("\"app_version\" has no \"whats_new\"");
  if (!wn->is_array()) return base::Failf("\"whats_new\" of \"app_version\" is not a list");
  for (const auto& line : *wn) {
    if (!line.is_string()) return base::Failf("\"whats_new\" of \"app_version\" holds a value that is not text");
    r.whatsNew.push_back(line.get<std::string>());
  }
  return r;
}

base::Result<FeaturesRecord> ReadFeatures(const base::Json& doc) {
  auto o = ObjectMember(doc, kFeaturesKey);
  if (!o) return base::Fail(o.error());
  FeaturesRecord r;
  auto speed = WholeOfValue(Member(**o, "speedtest"), "speedtest");
  if (!speed) return base::Fail(speed.error());
  auto ping = WholeOfValue(Member(**o, "pingtest"), "pingtest");
  if (!ping) return base::Fail(ping.error());
  r.speedtest = *speed;
  r.pingtest = *ping;
  return r;
}

base::Result<base::Json> ReadMsgCodes(const base::Json& doc) {
  auto o = ObjectMember(doc, kMsgCodesKey);
  if (!o) return base::Fail(o.error());
  return **o;
}

base::Result<GlobalParamsRecord> ReadGlobalParams(const base::Json& doc) {
  auto o = ObjectMember(doc, kGlobalParamsKey);
  if (!o) return base::Fail(o.error());
  GlobalParamsRecord r;
  const base::Json* reset = Member(**o, "reset_service_countdown_secs");
  if (reset && !reset->is_null()) {
    if (!reset->is_number_integer())
      return base::Failf("\"reset_service_countdown_secs\" of \"global_params\" is not a whole number");
    r.resetServiceCountdownSecs = reset->get<int64_t>();
  }
  if (const base::Json* poll = Member(**o, "config_poll_interval")) r.configPollInterval = *poll;
  return r;
}

base::Result<int64_t> ReadPollingInterval(const base::Json& value) {
  if (!value.is_number_integer()) return base::Failf("config_poll_interval is not a whole number: {}", value.dump());
  if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX))
    return base::Failf("config_poll_interval is out of range: {}", value.dump());
  int64_t v = value.get<int64_t>();
  if (v < kMinPollingSeconds)
    return base::Failf("config_poll_interval below {} s: {}", kMinPollingSeconds, v);
  return v;
}

std::optional<base::Json> ServersOf(const base::Json& doc) {
  if (const base::Json* s = Member(doc, kServersKey)) return *s;
  return std::nullopt;
}

base::Result<ConfigDocument> ReadConfigDocument(std::string_view text, bool isInit) {
  ConfigDocument d;
  auto o = ReadConfigObject(text);
  if (!o) return base::Fail(o.error());
  d.object = std::move(*o);
  if (isInit) {
    auto loc = ReadLocationInfo(d.object);
    if (!loc) return base::Fail(loc.error());
    d.location = std::move(*loc);
  } else {
    d.servers = ServersOf(d.object);
  }
  auto av = ReadAppVersion(d.object);
  if (!av) return base::Fail(av.error());
  d.appVersion = std::move(*av);
  auto f = ReadFeatures(d.object);
  if (!f) return base::Fail(f.error());
  d.features = *f;
  auto m = ReadMsgCodes(d.object);
  if (!m) return base::Fail(m.error());
  d.msgCodes = std::move(*m);
  auto g = ReadGlobalParams(d.object);
  if (!g) return base::Fail(g.error());
  d.globalParams = std::move(*g);
  return d;
}

std::string CacheText(std::string_view answer) {
  return base::Json(std::string(answer)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::string> ReadCacheText(std::string_view stored) {
  auto j = base::ParseJson(stored);
  if (!j) return base::Fail(j.error());
  if (!j->is_string()) return base::Failf("the cached configuration is not a JSON string");
  return j->get<std::string>();
}

std::string ConfigPostBody(std::string_view userId, std::string_view userLoc, std::string_view tenantName) {
  auto q = [](std::string_view v) {
    return base::Json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "{\"userid\": " + q(userId) + ",\"userloc\": " + q(userLoc) + ",\"tenantname\": " + q(tenantName) + "}";
}

base::Result<bool> IsOlderVersion(std::string_view own, std::string_view other) {
  const auto a = SplitDots(own);
  const auto b = SplitDots(other);
  for (size_t i = 0; i < 3; ++i) {
    auto x = Component(own, a, i);
    if (!x) return base::Fail(x.error());
    auto y = Component(other, b, i);
    if (!y) return base::Fail(y.error());
    if (*x < *y) return true;
    if (*x > *y) return false;
  }
  return false;
}

}  // namespace uiwire
