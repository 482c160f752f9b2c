#include "ueapp/common/records.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <cmath>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"

namespace common {

namespace {

template <typename T>
void Read(const base::Json& j, std::string_view key, T& out) {
  if (!base::ReadKey(j, key, out))
    throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {}", j.type_name(), key));
}

void ReadAny(const base::Json& j, std::string_view key, base::Json& out) {
  const base::Json* v = base::FindKey(j, key);
  out = v ? *v : base::Json();
}

void ReadMap(const base::Json& j, std::string_view key, AddlInfoMap& out) {
  const base::Json* v = base::FindKey(j, key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) throw std::runtime_error(fmt::format("json: cannot unmarshal into field {}", key));
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = it.value();
}

// A JSON value as Go writes it back after reading it into an interface{}:
// object keys sorted at every level, and a number without a fractional part
// written without one (1, not 1.0).
base::Json GoJson(const base::Json& v) {
  if (v.is_object()) {
    std::map<std::string, const base::Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    base::Json o = base::Json::object();
    for (const auto& [k, e] : sorted) o[k] = GoJson(*e);
    return o;
  }
  if (v.is_array()) {
    base::Json a = base::Json::array();
    for (const auto& e : v) a.push_back(GoJson(e));
    return a;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e18) return base::Json(static_cast<int64_t>(d));
  }
  return v;
}

base::Json GoFloat(double d) { return GoJson(base::Json(d)); }

base::Json MapJson(const AddlInfoMap& m) {
  base::Json o = base::Json::object();
  for (const auto& [k, v] : m) o[k] = GoJson(v);
  return o;
}

// %v of one JSON value the way Go prints an interface{} holding it.
std::string GoValue(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_array()) {
    std::string s = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) s += ' ';
      first = false;
      s += GoValue(e);
    }
    return s + "]";
  }
  AddlInfoMap m;
  for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = it.value();
  return GoMapString(m);
}

std::string UrlSafeBase64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool NeedsQuotes(const std::string& f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
  return f[0] == ' ' || f[0] == '\t' || f[0] == '\n' || f[0] == '\r' || f[0] == '\v' || f[0] == '\f';
}

}  // namespace

std::string GoMapString(const AddlInfoMap& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += k + ":" + GoValue(v);
  }
  return s + "]";
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

std::string StripCsvHeader(std::string csv, const std::string& header) {
  std::string needle = header + "\n";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = csv.find(needle, pos);
    if (at == std::string::npos) break;
    out.append(csv, pos, at - pos);
    pos = at + needle.size();
  }
  out.append(csv, pos);
  return out;
}

// ------------------------------------------------------------------ UserInfo

std::vector<std::string> UserInfo::CsvColumns() {
  return {"timestamp",    "session_id", "supi",     "user_id",       "user_ip",        "user_city", "user_state",
          "user_country", "user_long",  "user_lat", "user_timezone", "client_version", "client_os"};
}

std::vector<std::string> UserInfo::CsvRow() const {
  return {Timestamp,   SessionId,     Supi,         UserId,       UserIp,        UserCity, UserState,
          UserCountry, UserLongitude, UserLatitude, UserTimezone, ClientVersion, ClientOS};
}

void UserInfo::GenerateSessionId() {
  std::string text = UserId + " " + UserLatitude + " " + UserLongitude + " " + Timestamp;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  SessionId = UrlSafeBase64(d, sizeof d);
}

std::string GetUserInfoCsvHeader() {
  std::string out;
  utils::Guarded(true, [&] { out = GetCsvHeader(UserInfo{}); });
  return out;
}

base::Result<std::string> UserInfo::GetCsvData() const {
  base::Result<std::string> out = std::string();
  utils::Guarded(true, [&] { out = common::GetCsvData(std::vector<UserInfo>{*this}, GetUserInfoCsvHeader()); });
  return out;
}

void to_json(base::Json& j, const UserInfo& v) {
  j = base::Json::object();
  j["timestamp"] = v.Timestamp;
  j["session_id"] = v.SessionId;
  j["supi"] = v.Supi;
  j["user_id"] = v.UserId;
  j["user_ip"] = v.UserIp;
  j["user_city"] = v.UserCity;
  j["user_state"] = v.UserState;
  j["user_country"] = v.UserCountry;
  j["user_country_code"] = v.UserCountryCode;
  j["user_long"] = v.UserLongitude;
  j["user_lat"] = v.UserLatitude;
  j["user_timezone"] = v.UserTimezone;
  base::PutOmitEmpty(j, "client_version", v.ClientVersion);
  base::PutOmitEmpty(j, "client_os", v.ClientOS);
  if (!v.AddlInfo.empty()) j["additional_info"] = MapJson(v.AddlInfo);
}

void from_json(const base::Json& j, UserInfo& v) {
  if (!j.is_object())
    throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into UserInfo");
  Read(j, "timestamp", v.Timestamp);
  Read(j, "session_id", v.SessionId);
  Read(j, "supi", v.Supi);
  Read(j, "user_id", v.UserId);
  Read(j, "user_ip", v.UserIp);
  Read(j, "user_city", v.UserCity);
  Read(j, "user_state", v.UserState);
  Read(j, "user_country", v.UserCountry);
  Read(j, "user_country_code", v.UserCountryCode);
  Read(j, "user_long", v.UserLongitude);
  Read(j, "user_lat", v.UserLatitude);
  Read(j, "user_timezone", v.UserTimezone);
  Read(j, "client_version", v.ClientVersion);
  Read(j, "client_os", v.ClientOS);
  ReadMap(j, "additional_info", v.AddlInfo);
}

// --------------------------------------------------------------- ClientEvent

std::string ClientEvent::String() const {
  return fmt::format(
      "UserId[{}], ClientVersion[{}], Tag[{}], ProcType[{}], Result[{}], Reason[{}], Taledgename[{}], AddlInfo[{}], "
      "retryCount[{}]",
      Info.UserId, Info.ClientVersion, Tag, ProcType, Result, Reason, TaledgeName, GoMapString(AddlInfo), retryCount);
}

void to_json(base::Json& j, const ClientEvent& v) {
  j = base::Json::object();
  j["user_info"] = v.Info;
  j["tag"] = v.Tag;
  j["proc_type"] = v.ProcType;
  j["result"] = v.Result;
  j["reason"] = v.Reason;
  j["taledge_name"] = v.TaledgeName;
  if (!v.AddlInfo.empty()) j["addl_info"] = MapJson(v.AddlInfo);
}

void from_json(const base::Json& j, ClientEvent& v) {
  if (!j.is_object())
    throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into ClientEvent");
  if (const base::Json* u = base::FindKey(j, "user_info"); u && !u->is_null()) from_json(*u, v.Info);
  Read(j, "tag", v.Tag);
  Read(j, "proc_type", v.ProcType);
  Read(j, "result", v.Result);
  Read(j, "reason", v.Reason);
  Read(j, "taledge_name", v.TaledgeName);
  ReadMap(j, "addl_info", v.AddlInfo);
}

// ---------------------------------------------------------- UserReportHeader

std::vector<std::string> UserReportHeader::CsvColumns() {
  return {"timestamp", "supi",           "id",        "session_id",    "user_ip",
          "user_city", "client_version", "client_os", "vpn_connected", "vpn_server"};
}

std::vector<std::string> UserReportHeader::CsvRow() const {
  return {Timestamp, Supi, Id, SessionId, UserIp, UserCity, ClientVersion, ClientOS, VpnConnected, VpnServer};
}

void to_json(base::Json& j, const UserReportHeader& v) {
  j = base::Json::object();
  j["timestamp"] = v.Timestamp;
  j["supi"] = v.Supi;
  j["id"] = v.Id;
  j["session_id"] = v.SessionId;
  base::PutOmitEmpty(j, "user_ip", v.UserIp);
  j["user_city"] = v.UserCity;
  j["client_version"] = v.ClientVersion;
  j["client_os"] = v.ClientOS;
  j["VpnConnected"] = v.VpnConnected;
  j["VpnServer"] = v.VpnServer;
}

void from_json(const base::Json& j, UserReportHeader& v) {
  Read(j, "timestamp", v.Timestamp);
  Read(j, "supi", v.Supi);
  Read(j, "id", v.Id);
  Read(j, "session_id", v.SessionId);
  Read(j, "user_ip", v.UserIp);
  Read(j, "user_city", v.UserCity);
  Read(j, "client_version", v.ClientVersion);
  Read(j, "client_os", v.ClientOS);
  Read(j, "VpnConnected", v.VpnConnected);
  Read(j, "VpnServer", v.VpnServer);
}

// ------------------------------------------------------------ remote config

void to_json(base::Json& j, const ErrorCode& v) {
  j = base::Json::object();
  j["error_msg"] = v.ErrorMsg;
  j["user_msg"] = v.UserMsg;
}
void from_json(const base::Json& j, ErrorCode& v) {
  Read(j, "error_msg", v.ErrorMsg);
  Read(j, "user_msg", v.UserMsg);
}

void to_json(base::Json& j, const AppVersion& v) {
  j = base::Json::object();
  j["dl_url"] = v.DlUrl;
  j["min_supported"] = v.MinSupported;
  j["release_date"] = v.ReleaseDate;
  j["version"] = v.Version;
  j["whats_new"] = v.WhatsNew.empty() ? base::Json(nullptr) : base::Json(v.WhatsNew);
}
void from_json(const base::Json& j, AppVersion& v) {
  Read(j, "dl_url", v.DlUrl);
  Read(j, "min_supported", v.MinSupported);
  Read(j, "release_date", v.ReleaseDate);
  Read(j, "version", v.Version);
  Read(j, "whats_new", v.WhatsNew);
}

void to_json(base::Json& j, const TaleServer& v) {
  j = base::Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["addr"] = v.Addr;
  j["dnsiparr"] = GoJson(v.DnsIp);
  j["status"] = v.Status;
  j["test"] = v.Test;
  j["ic"] = v.Country;
  j["isprvaccess"] = v.IsPrvAccess;
  j["cloud"] = v.Cloud;
  j["talestatus"] = v.Talestatus;
  j["talostatus"] = v.Talostatus;
  j["groupid"] = v.Groupid;
  j["isonprem"] = v.Isonprem;
  j["lastmodified"] = v.Lastmodified;
  j["ln"] = GoFloat(v.Ln);
  j["loadfactor"] = v.Loadfactor;
  j["lt"] = GoFloat(v.Lt);
  j["region"] = v.Region;
  j["shortname"] = v.Shortname;
  j["tenant"] = GoJson(v.Tenant);
  j["uuid"] = v.UUID;
  j["x"] = GoFloat(v.X);
  j["y"] = GoFloat(v.Y);
  j["smf_v4_subnet"] = v.SMFv4Subnet;
  j["smf_v6_subnet"] = v.SMFv6Subnet;
}

void from_json(const base::Json& j, TaleServer& v) {
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "addr", v.Addr);
  ReadAny(j, "dnsiparr", v.DnsIp);
  Read(j, "status", v.Status);
  Read(j, "test", v.Test);
  Read(j, "ic", v.Country);
  Read(j, "isprvaccess", v.IsPrvAccess);
  Read(j, "cloud", v.Cloud);
  Read(j, "talestatus", v.Talestatus);
  Read(j, "talostatus", v.Talostatus);
  Read(j, "groupid", v.Groupid);
  Read(j, "isonprem", v.Isonprem);
  Read(j, "lastmodified", v.Lastmodified);
  Read(j, "ln", v.Ln);
  Read(j, "loadfactor", v.Loadfactor);
  Read(j, "lt", v.Lt);
  Read(j, "region", v.Region);
  Read(j, "shortname", v.Shortname);
  ReadAny(j, "tenant", v.Tenant);
  Read(j, "uuid", v.UUID);
  Read(j, "x", v.X);
  Read(j, "y", v.Y);
  Read(j, "smf_v4_subnet", v.SMFv4Subnet);
  Read(j, "smf_v6_subnet", v.SMFv6Subnet);
}

void to_json(base::Json& j, const RemoteConfig& v) {
  j = base::Json::object();
  base::Json codes = base::Json::object();
  for (const auto& [k, e] : v.ErrorCodes) codes[k] = e;
  j["error_codes"] = v.ErrorCodes.empty() ? base::Json(nullptr) : codes;
  j["app_version"] = v.AppVersion;
  j["servers"] = v.Servers.empty() ? base::Json(nullptr) : base::Json(v.Servers);
  if (!v.LoggerConfig.empty()) {
    base::Json lc = base::Json::object();
    for (const auto& [k, e] : v.LoggerConfig) lc[k] = e ? e->ToJson() : base::Json(nullptr);
    j["logger_config"] = lc;
  }
  if (!v.ExcludeList.empty()) {
    base::Json ex = base::Json::object();
    for (const auto& [k, e] : v.ExcludeList) ex[k] = e;
    j["exclude_list"] = ex;
  }
}

void from_json(const base::Json& j, RemoteConfig& v) {
  if (!j.is_object())
    throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into RemoteConfig");
  if (const base::Json* c = base::FindKey(j, "error_codes"); c && c->is_object())
    for (auto it = c->begin(); it != c->end(); ++it) v.ErrorCodes[it.key()] = it.value().get<ErrorCode>();
  if (const base::Json* a = base::FindKey(j, "app_version"); a && a->is_object()) from_json(*a, v.AppVersion);
  if (const base::Json* s = base::FindKey(j, "servers"); s && s->is_array())
    for (const auto& e : *s) v.Servers.push_back(e.get<TaleServer>());
  if (const base::Json* l = base::FindKey(j, "logger_config"); l && l->is_object())
    for (auto it = l->begin(); it != l->end(); ++it) {
      if (it.value().is_null()) {
        v.LoggerConfig[it.key()] = nullptr;
        continue;
      }
      auto c = ::logger::LoggerConfig::FromSaved(it.value());
      if (!c) throw std::runtime_error(fmt::format("logger_config[{}]: {}", it.key(), c.error().Text()));
      v.LoggerConfig[it.key()] = *c;
    }
  if (const base::Json* x = base::FindKey(j, "exclude_list"); x && x->is_object())
    for (auto it = x->begin(); it != x->end(); ++it)
      v.ExcludeList[it.key()] = it.value().get<std::vector<std::string>>();
}

std::string RemoteConfig::GetErrMsg(const base::Json& code) const {
  std::string out;
  utils::Guarded(true, [&] {
    if (ErrorCodes.empty()) return;
    std::string key = code.is_string() ? code.get<std::string>() : GoValue(code);
    auto it = ErrorCodes.find(key);
    if (it == ErrorCodes.end()) return;
    out = it->second.UserMsg;
  });
  return out;
}

std::vector<std::string> TaleServer::GetDnsIps() const {
  std::vector<std::string> out;
  utils::Guarded(true, [&] {
    logger::Infof("DnsIP: {}", GoValue(DnsIp));
    if (DnsIp.is_array()) {
      logger::Infof("arr DnsIP: {}", GoValue(DnsIp));
      for (const auto& e : DnsIp) {
        if (!e.is_string())
          throw std::runtime_error(fmt::format("interface conversion: interface {{}} is {}, not string",
                                               e.is_number() ? "float64" : e.type_name()));
        out.push_back(e.get<std::string>());
      }
    } else if (DnsIp.is_string()) {
      out.push_back(DnsIp.get<std::string>());
    }
  });
  return out;
}

std::string ToString(const RemoteServer& s) { return fmt::format("{{{} {}}}", s.ConnType, s.Addr); }

}  // namespace common
