/*
 * Turns the records into JSON and CSV and back, following the text that Go's encoders and %v
 * printing give. A to_json or from_json call mostly walks the record's Fields list with a Writer
 * or a Reader, whose overloads choose by field type how a value is handled; RemoteConfig treats
 * its members by hand. Reading reports a bad value by throwing, since from_json has no result to
 * return. On the CSV side CsvColumns and CsvRow must agree in order, because nothing else ties a
 * value to its column.
 */
#include "ueapp/common/records.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <cmath>
#include <concepts>
#include <type_traits>

#include "common/base/base64.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"

namespace common {

namespace {

// Turns a false from base::ReadKey into an exception, so a bad field ends the walk through Fields
// at once. Fields read before it keep their new values.
template <typename T>
void Read(const base::Json& j, std::string_view key, T& out) {
  if (!base::ReadKey(j, key, out))
    throw std::runtime_error(fmt::format("json: cannot unmarshal {} into field {}", j.type_name(), key));
}

// Replaces out even when the key is missing, unlike Read and ReadMap, so a record reused for a
// second document does not keep the free-form value of the first.
void ReadAny(const base::Json& j, std::string_view key, base::Json& out) {
  const base::Json* v = base::FindKey(j, key);
  out = v ? *v : base::Json();
}

// Merges into out: names in the object replace equal names and other names already there stay, so
// a caller that wants just the document's entries starts with an empty map.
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
    // The sort works on pointers into v, which outlives this call, so no value is copied before
    // its own conversion. The new object keeps the order in which its keys are inserted.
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
    // The 1e18 limit keeps the cast inside int64_t, which ends near 9.22e18; larger values,
    // infinities and NaN stay floating point. For example -71.0 becomes -71, while 42.25 fails the
    // trunc test and is returned unchanged.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e18) return base::Json(static_cast<int64_t>(d));
  }
  return v;
}

// The map already iterates by name, so GoJson is needed for the levels below it and for whole
// floating-point values.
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
  // Must come before is_number(), which is also true for floating-point values and would send them
  // to dump().
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  if (v.is_number()) return v.dump();
  // Elements are parted by one blank and texts carry no quotes, so ["a", 2] prints as [a 2].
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
  // What is left is an object. Copying it into an AddlInfoMap sorts its keys, and GoMapString
  // calls GoValue again for the values, so the two recurse into each other through nested objects:
  // {"b":2,"a":"x"} gives map[a:x b:2].
  AddlInfoMap m;
  for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = it.value();
  return GoMapString(m);
}

// Decides the quoting for CsvLine. The early return for an empty text also keeps f[0] below on a
// real character. A blank counts only in first place: "a b" stays bare, " a" is quoted.
bool NeedsQuotes(const std::string& f) {
  if (f.empty()) return false;
  // PostgreSQL's COPY takes a backslash and a dot alone on a line for the end of its data, so that
  // text is quoted.
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string::npos) return true;
  return f[0] == ' ' || f[0] == '\t' || f[0] == '\n' || f[0] == '\r' || f[0] == '\v' || f[0] == '\f';
}

// ---- records: each lists its keys once, in the written order; the writer
// and the reader walk that list ----

// Marks a text that is left out of the written record when it is empty.
struct OmitEmptyTag {};
// Passed as a third argument, it picks Writer's omitting overload by type; Reader accepts the tag
// and ignores it, so one list serves both directions.
constexpr OmitEmptyTag OmitEmpty{};

// Lets one Fields template bind a const record when writing and a mutable one when reading, while
// still naming exactly one record type, so the overloads do not compete.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// The order here is the order of keys in the JSON text, so moving a line changes the output. The
// country code and additional information belong to JSON alone; CsvColumns does not have them.
template <typename V, RecordOf<UserInfo> R>
void Fields(V& f, R& v) {
  f("timestamp", v.Timestamp);
  f("session_id", v.SessionId);
  f("supi", v.Supi);
  f("user_id", v.UserId);
  f("user_ip", v.UserIp);
  f("user_city", v.UserCity);
  f("user_state", v.UserState);
  f("user_country", v.UserCountry);
  f("user_country_code", v.UserCountryCode);
  f("user_long", v.UserLongitude);
  f("user_lat", v.UserLatitude);
  f("user_timezone", v.UserTimezone);
  f("client_version", v.ClientVersion, OmitEmpty);
  f("client_os", v.ClientOS, OmitEmpty);
  f("additional_info", v.AddlInfo);
}

// retryCount is the sender's own count, never part of the record.
template <typename V, RecordOf<ClientEvent> R>
void Fields(V& f, R& v) {
  f("user_info", v.Info);
  f("tag", v.Tag);
  f("proc_type", v.ProcType);
  f("result", v.Result);
  f("reason", v.Reason);
  f("taledge_name", v.TaledgeName);
  f("addl_info", v.AddlInfo);
}

// The last two JSON keys are spelled unlike their CSV columns vpn_connected and vpn_server, so the
// two lists cannot be derived from each other.
template <typename V, RecordOf<UserReportHeader> R>
void Fields(V& f, R& v) {
  f("timestamp", v.Timestamp);
  f("supi", v.Supi);
  f("id", v.Id);
  f("session_id", v.SessionId);
  f("user_ip", v.UserIp, OmitEmpty);
  f("user_city", v.UserCity);
  f("client_version", v.ClientVersion);
  f("client_os", v.ClientOS);
  f("VpnConnected", v.VpnConnected);
  f("VpnServer", v.VpnServer);
}

template <typename V, RecordOf<ErrorCode> R>
void Fields(V& f, R& v) {
  f("error_msg", v.ErrorMsg);
  f("user_msg", v.UserMsg);
}

template <typename V, RecordOf<AppVersion> R>
void Fields(V& f, R& v) {
  f("dl_url", v.DlUrl);
  f("min_supported", v.MinSupported);
  f("release_date", v.ReleaseDate);
  f("version", v.Version);
  f("whats_new", v.WhatsNew);
}

// The field types steer the handling: DnsIp and Tenant are free-form values, and the doubles Ln,
// Lt, X and Y go through GoFloat. Changing a member's type in the header therefore can change its
// JSON form too.
template <typename V, RecordOf<TaleServer> R>
void Fields(V& f, R& v) {
  f("id", v.ID);
  f("name", v.Name);
  f("addr", v.Addr);
  f("dnsiparr", v.DnsIp);
  f("status", v.Status);
  f("test", v.Test);
  f("ic", v.Country);
  f("isprvaccess", v.IsPrvAccess);
  f("cloud", v.Cloud);
  f("talestatus", v.Talestatus);
  f("talostatus", v.Talostatus);
  f("groupid", v.Groupid);
  f("isonprem", v.Isonprem);
  f("lastmodified", v.Lastmodified);
  f("ln", v.Ln);
  f("loadfactor", v.Loadfactor);
  f("lt", v.Lt);
  f("region", v.Region);
  f("shortname", v.Shortname);
  f("tenant", v.Tenant);
  f("uuid", v.UUID);
  f("x", v.X);
  f("y", v.Y);
  f("smf_v4_subnet", v.SMFv4Subnet);
  f("smf_v6_subnet", v.SMFv6Subnet);
}

// Writes every field under its key: additional information only when it has
// entries, free-form values and floating-point numbers as Go writes them, an
// empty list as null.
struct Writer {
  base::Json& j;

  // Takes the types without an overload of their own, such as texts, integers, flags and a nested
  // UserInfo, which goes through its to_json. An int64_t lands here and not in the double
  // overload, because an exact match beats a conversion.
  template <typename T>
  void operator()(const char* key, const T& v) {
    j[key] = v;
  }
  void operator()(const char* key, const std::string& v, OmitEmptyTag) { base::PutOmitEmpty(j, key, v); }
  void operator()(const char* key, const AddlInfoMap& v) {
    if (!v.empty()) j[key] = MapJson(v);
  }
  void operator()(const char* key, const base::Json& v) { j[key] = GoJson(v); }
  void operator()(const char* key, double v) { j[key] = GoFloat(v); }
  void operator()(const char* key, const std::vector<std::string>& v) {
    j[key] = v.empty() ? base::Json(nullptr) : base::Json(v);
  }
};

// Reads every field from its key (any case); a missing key or a null leaves
// the field as it is, a free-form value takes null when its key is missing,
// and a value of the wrong kind throws.
struct Reader {
  const base::Json& j;

  // The defaulted tag lets the same call operator take fields listed with OmitEmpty and without
  // it.
  template <typename T>
  void operator()(std::string_view key, T& v, OmitEmptyTag = {}) {
    Read(j, key, v);
  }
  void operator()(std::string_view key, base::Json& v) { ReadAny(j, key, v); }
  void operator()(std::string_view key, AddlInfoMap& v) { ReadMap(j, key, v); }
  // Reads into the identity already in the record, so keys missing from the nested object leave
  // its fields alone. A value that is neither null nor an object throws in RequireObject.
  void operator()(std::string_view key, UserInfo& v) {
    if (const base::Json* u = base::FindKey(j, key); u && !u->is_null()) from_json(*u, v);
  }
};

template <typename T>
void WriteFields(base::Json& j, const T& rec) {
  j = base::Json::object();
  // The visitor needs a name because Fields takes it by non-const reference, which a temporary
  // cannot bind to.
  Writer w{j};
  Fields(w, rec);
}

template <typename T>
void ReadFields(const base::Json& j, T& rec) {
  Reader r{j};
  Fields(r, rec);
}

// Runs ahead of the field lookups, so that a list or a text fails with the record's name in the
// message.
void RequireObject(const base::Json& j, std::string_view record) {
  if (!j.is_object()) throw std::runtime_error(fmt::format("json: cannot unmarshal {} into {}", j.type_name(), record));
}

}  // namespace

base::Json GoFloat(double d) { return GoJson(base::Json(d)); }

// Names come out in the map's sorted order, and an empty map gives "map[]".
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

// Quotes only the fields that need it and doubles quotes inside them: a, then say "hi" becomes
// a,"say ""hi""" and a line feed. An empty list still yields the line feed.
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

// Copies the stretches between matches and resumes after each match. With header "a,b" and csv
// "a,b\n1,2\n" the match at 0 moves pos to 4, and the final append yields "1,2\n". The header is
// passed without its line feed, which is added here.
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
  // GetCsvHeader joins these names without quoting, while GetCsvData writes them through CsvLine.
  // The two texts match, and the header row is removed, as long as no name needs quotes.
  return {"timestamp",    "session_id", "supi",     "user_id",       "user_ip",        "user_city", "user_state",
          "user_country", "user_long",  "user_lat", "user_timezone", "client_version", "client_os"};
}

// Must list the 13 values in the order of CsvColumns; a column added to one list has to be added
// to the other at the same place.
std::vector<std::string> UserInfo::CsvRow() const {
  return {Timestamp,   SessionId,     Supi,         UserId,       UserIp,        UserCity, UserState,
          UserCountry, UserLongitude, UserLatitude, UserTimezone, ClientVersion, ClientOS};
}

// Needs the user id, position and timestamp to be set first; equal inputs give the same id, and
// later changes to them do not update it. The latitude comes before the longitude, the reverse of
// the CSV order.
void UserInfo::GenerateSessionId() {
  std::string text = UserId + " " + UserLatitude + " " + UserLongitude + " " + Timestamp;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  // The digest is raw bytes that may include zeros, so its length is passed explicitly. Its 20
  // bytes encode to 28 characters, the last one padding.
  SessionId = base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(d), sizeof d), base::Base64Form::kUrl);
}

std::string GetUserInfoCsvHeader() {
  std::string out;
  // If building the header throws, out is still the empty text it started as.
  utils::Guarded(true, [&] { out = GetCsvHeader(UserInfo{}); });
  return out;
}

base::Result<std::string> UserInfo::GetCsvData() const {
  base::Result<std::string> out = std::string();
  // The common:: prefix is required: inside this member the plain name finds UserInfo::GetCsvData
  // and hides the namespace's template.
  utils::Guarded(true, [&] { out = common::GetCsvData(std::vector<UserInfo>{*this}, GetUserInfoCsvHeader()); });
  return out;
}

void to_json(base::Json& j, const UserInfo& v) { WriteFields(j, v); }

void from_json(const base::Json& j, UserInfo& v) {
  RequireObject(j, "UserInfo");
  ReadFields(j, v);
}

// --------------------------------------------------------------- ClientEvent

std::string ClientEvent::String() const {
  return fmt::format(
      "UserId[{}], ClientVersion[{}], Tag[{}], ProcType[{}], Result[{}], Reason[{}], Taledgename[{}], AddlInfo[{}], "
      "retryCount[{}]",
      Info.UserId, Info.ClientVersion, Tag, ProcType, Result, Reason, TaledgeName, GoMapString(AddlInfo), retryCount);
}

void to_json(base::Json& j, const ClientEvent& v) { WriteFields(j, v); }

// The retry count is not in the field list, so reading leaves whatever the event already holds
// there.
void from_json(const base::Json& j, ClientEvent& v) {
  RequireObject(j, "ClientEvent");
  ReadFields(j, v);
}

// ---------------------------------------------------------- UserReportHeader

std::vector<std::string> UserReportHeader::CsvColumns() {
  return {"timestamp", "supi",           "id",        "session_id",    "user_ip",
          "user_city", "client_version", "client_os", "vpn_connected", "vpn_server"};
}

std::vector<std::string> UserReportHeader::CsvRow() const {
  return {Timestamp, Supi, Id, SessionId, UserIp, UserCity, ClientVersion, ClientOS, VpnConnected, VpnServer};
}

// Takes the timestamp and server by value and moves them in, while the identity is copied and user
// stays untouched.
UserReportHeader NewUserReportHeader(const UserInfo& user, std::string timestamp, bool vpnConnected,
                                     std::string vpnServer) {
  UserReportHeader h;
  h.Timestamp = std::move(timestamp);
  h.Supi = user.Supi;
  h.Id = user.UserId;
  h.SessionId = user.SessionId;
  h.UserIp = user.UserIp;
  h.UserCity = user.UserCity;
  h.ClientVersion = user.ClientVersion;
  h.ClientOS = user.ClientOS;
  h.VpnConnected = vpnConnected ? "yes" : "no";
  h.VpnServer = std::move(vpnServer);
  return h;
}

void to_json(base::Json& j, const UserReportHeader& v) { WriteFields(j, v); }
void from_json(const base::Json& j, UserReportHeader& v) { ReadFields(j, v); }

// ------------------------------------------------------------ remote config

void to_json(base::Json& j, const ErrorCode& v) { WriteFields(j, v); }
void from_json(const base::Json& j, ErrorCode& v) { ReadFields(j, v); }

void to_json(base::Json& j, const AppVersion& v) { WriteFields(j, v); }
void from_json(const base::Json& j, AppVersion& v) { ReadFields(j, v); }

void to_json(base::Json& j, const TaleServer& v) { WriteFields(j, v); }
void from_json(const base::Json& j, TaleServer& v) { ReadFields(j, v); }

// Empty members follow two rules: the error table and server list are written as null, whereas
// logger settings and the exclude list lose their key altogether.
void to_json(base::Json& j, const RemoteConfig& v) {
  j = base::Json::object();
  base::Json codes = base::Json::object();
  for (const auto& [k, e] : v.ErrorCodes) codes[k] = e;
  j["error_codes"] = v.ErrorCodes.empty() ? base::Json(nullptr) : codes;
  j["app_version"] = v.AppVersion;
  j["servers"] = v.Servers.empty() ? base::Json(nullptr) : base::Json(v.Servers);
  if (!v.LoggerConfig.empty()) {
    base::Json lc = base::Json::object();
    // A null pointer is written as null, and from_json turns that null back into a null pointer,
    // so the name survives a round trip.
    for (const auto& [k, e] : v.LoggerConfig) lc[k] = e ? e->ToJson() : base::Json(nullptr);
    j["logger_config"] = lc;
  }
  if (!v.ExcludeList.empty()) {
    base::Json ex = base::Json::object();
    for (const auto& [k, e] : v.ExcludeList) ex[k] = e;
    j["exclude_list"] = ex;
  }
}

// A top-level member of an unexpected kind is skipped here, but a bad value inside an accepted one
// throws. Servers are appended and map entries replaced by name, so reading into a filled config
// adds to it; Decode starts from an empty one.
void from_json(const base::Json& j, RemoteConfig& v) {
  RequireObject(j, "RemoteConfig");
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
      // FromSaved returns its error, which is rethrown with the entry's name so that one bad
      // settings record fails the whole read.
      if (!c) throw std::runtime_error(fmt::format("logger_config[{}]: {}", it.key(), c.error().Text()));
      v.LoggerConfig[it.key()] = *c;
    }
  if (const base::Json* x = base::FindKey(j, "exclude_list"); x && x->is_object())
    for (auto it = x->begin(); it != x->end(); ++it)
      v.ExcludeList[it.key()] = it.value().get<std::vector<std::string>>();
}

// Gives an empty text for an empty table, an unknown code and an entry without a user message
// alike, so callers cannot tell these apart.
std::string RemoteConfig::GetErrMsg(const base::Json& code) const {
  std::string out;
  utils::Guarded(true, [&] {
    if (ErrorCodes.empty()) return;
    // The table is keyed by text, so the number 404 is printed as "404" before the lookup.
    std::string key = code.is_string() ? code.get<std::string>() : GoValue(code);
    auto it = ErrorCodes.find(key);
    if (it == ErrorCodes.end()) return;
    out = it->second.UserMsg;
  });
  return out;
}

// Values that are neither a list nor a text, such as null or a number, give an empty list without
// an error.
std::vector<std::string> TaleServer::GetDnsIps() const {
  std::vector<std::string> out;
  utils::Guarded(true, [&] {
    logger::Infof("DnsIP: {}", GoValue(DnsIp));
    if (DnsIp.is_array()) {
      logger::Infof("arr DnsIP: {}", GoValue(DnsIp));
      for (const auto& e : DnsIp) {
        // The throw ends the loop but not the caller: the guard stops it, and the addresses
        // gathered so far are returned. Numbers are called float64 because Go decodes JSON numbers
        // to that type when the target is an interface{}.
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

// Doubled braces print one literal brace, so the outer pairs frame the two values.
std::string ToString(const RemoteServer& s) { return fmt::format("{{{} {}}}", s.ConnType, s.Addr); }

}  // namespace common
