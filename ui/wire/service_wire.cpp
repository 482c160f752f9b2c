/*
 * Turns JSON text from the service into plain records, and writes the text of requests and of log
 * lines. ReadDatagram parses one datagram, sorts it by "method" and uses IsBusy and ReadEvent to
 * classify an event object. The id of that event can then go to ChooseDispatch, and the data of a
 * status event to ReadStatusData. ReadAnswer and ReadToken each start from their own text and need
 * nothing from the datagram path. Bad input comes back as a failed Result, an empty optional or a
 * marked field, and no state is kept between calls.
 */
#include "ui/wire/service_wire.h"

#include "common/base/base64.h"

#include <array>
#include <type_traits>

namespace uiwire {

// Decodes one code point per pass: the lead byte gives the length and the first payload bits, and
// each continuation byte adds six more. Empty input counts as well-formed.
bool IsUtf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (10xxxxxx) or a byte from 0xF8 up cannot start a sequence.
      return false;
    }
    // Must come before the loop, which reads s[i + k]. For the two bytes E2 82, len is 3 and 0 + 3
    // > 2, so the cut sequence fails without a read past the end.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by len, so the first two entries are only filler. A value below the minimum for its
    // length is overlong: C0 AF decodes to 0x2F, under 0x80. F4 90 80 80 decodes to 0x110000 and
    // fails the upper limit.
    static constexpr std::array<uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {

// Null means the key is missing; a key holding JSON null still gives a pointer. The pointer refers
// into obj, so obj must outlive it and stay unchanged.
const base::Json* Member(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

bool IsBusy(const base::Json& ev) {
  if (!ev.is_object()) return false;
  // A present "EventID" decides alone, even when it is not text: {"EventID":7,"id":"Busy"} is not
  // busy.
  if (const base::Json* id = Member(ev, "EventID")) return id->is_string() && id->get<std::string>() == "Busy";
  const base::Json* id = Member(ev, "id");
  return id && id->is_string() && id->get<std::string>() == "Busy";
}

std::optional<Event> ReadEvent(const base::Json& ev) {
  if (!ev.is_object()) return std::nullopt;
  const base::Json* id = Member(ev, "EventID");
  const base::Json* code = Member(ev, "Code");
  const base::Json* user = Member(ev, "UserMsg");
  const base::Json* dev = Member(ev, "DevMsg");
  const base::Json* data = Member(ev, "Data");
  // The kinds are checked before any get, which would throw on a mismatch. is_number_integer
  // accepts signed and unsigned whole numbers but not 200.5.
  if (!id || !id->is_string() || !code || !code->is_number_integer() || !user || !user->is_string() || !dev ||
      !dev->is_string() || !data || !data->is_object())
    return std::nullopt;
  Event e;
  e.eventID = id->get<std::string>();
  // The parser stores non-negative whole numbers as unsigned, so 200 comes this way and -1 takes
  // the other branch. Without the limit, 9223372036854775808 would turn negative in the cast; here
  // it makes the event incomplete.
  if (code->is_number_unsigned()) {
    auto u = code->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    e.code = static_cast<int64_t>(u);
  } else {
    e.code = code->get<int64_t>();
  }
  e.userMsg = user->get<std::string>();
  e.devMsg = dev->get<std::string>();
  e.data = *data;
  return e;
}

// Faults in the layers around the event object fail with a reason. Faults inside that object do
// not: they give kIncomplete, with the raw object still in `object`.
base::Result<Datagram> ReadDatagram(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Failf("the datagram is not a JSON object");
  const base::Json* method = Member(j, "method");
  if (!method) return base::Failf("the datagram has no \"method\"");
  if (!method->is_string()) return base::Failf("\"method\" is not text");
  Datagram d;
  const std::string m = method->get<std::string>();
  // Returns before "args" is looked up, so another method succeeds without it and `object` stays
  // empty.
  if (m != "event" && m != "speedtest") return d;  // kOther
  const base::Json* args = Member(j, "args");
  if (!args) return base::Failf("the datagram has no \"args\"");
  if (!args->is_object()) return base::Failf("\"args\" is not an object");
  if (m == "speedtest") {
    d.kind = Datagram::Kind::kSpeedtest;
    d.object = *args;
    return d;
  }
  const base::Json* ev = Member(*args, "event");
  if (!ev) return base::Failf("\"args\" has no \"event\"");
  if (!ev->is_object()) return base::Failf("\"event\" is not an object");
  d.object = *ev;
  // Tested before completeness, because the short form {"id":"Busy"} lacks the five keys and would
  // otherwise end as kIncomplete.
  if (IsBusy(*ev)) {
    d.kind = Datagram::Kind::kBusy;
    // If any of the five keys is missing or mistyped, only the id is filled in and the other
    // fields keep their defaults, such as code 0.
    if (auto e = ReadEvent(*ev)) d.event = *e;
    else d.event.eventID = "Busy";
    return d;
  }
  if (auto e = ReadEvent(*ev)) {
    d.kind = Datagram::Kind::kEvent;
    d.event = std::move(*e);
  } else {
    d.kind = Datagram::Kind::kIncomplete;
  }
  return d;
}

// The match is exact and case-sensitive. An unknown id gives kNone with an empty action, so the
// caller needs no separate failure path.
Dispatch ChooseDispatch(std::string_view id) {
  using K = Dispatch::Kind;
  struct Row {
    std::string_view id;
    K kind;
    const char* action;
  };
  // Only the two kAnswer kinds carry an action. Several ids may share one, as the SplitTunnel rows
  // do, so the action alone does not tell which event came. "Failed" and "Success" are whole ids,
  // not suffixes.
  static constexpr Row kRows[] = {
      {"UeInitSuccess", K::kAnswerSuccess, "Init"},
      {"UeInitFailed", K::kAnswerFailed, "Init"},
      {"ConfigUpdated", K::kAnswerSuccess, "Config"},
      {"ConfigUpdateFailed", K::kAnswerFailed, "Config"},
      {"CleanupSuccess", K::kAnswerSuccess, "Cleanup"},
      {"CleanupFailed", K::kAnswerFailed, "Cleanup"},
      {"SessionConnected", K::kAnswerSuccess, "Connect"},
      {"SessionConnectFailed", K::kAnswerFailed, "Connect"},
      {"SessionDisconnected", K::kAnswerSuccess, "Disconnect"},
      {"SessionDisconnectFailed", K::kAnswerFailed, "Disconnect"},
      {"GeoLatencyTestSuccess", K::kAnswerSuccess, "GeoLatencyTest"},
      {"GeoLatencyTestFailed", K::kAnswerFailed, "GeoLatencyTest"},
      {"UeLatencyTestSuccess", K::kAnswerSuccess, "UeLatencyTest"},
      {"UeLatencyTestFailed", K::kAnswerFailed, "UeLatencyTest"},
      {"SpeedTestReportSuccess", K::kAnswerSuccess, "SpeedtestReport"},
      {"SpeedTestReportFailed", K::kAnswerFailed, "SpeedtestReport"},
      {"Busy", K::kBusy, ""},
      {"DataSessionReleased", K::kDataSessionReleased, ""},
      {"ReconnectSession", K::kReconnectSession, ""},
      {"UeappUninitialised", K::kUeappUninitialised, ""},
      {"GetStatusSuccess", K::kStatus, ""},
      {"GetKvdmVersion", K::kKvdmVersion, ""},
      {"AlwaysOnSuccess", K::kAnswerSuccess, "AlwaysOn"},
      {"AlwaysOnFailed", K::kAnswerFailed, "AlwaysOn"},
      {"GetUserCertificateSuccess", K::kAnswerSuccess, "GetUserCertificate"},
      {"GetUserCertificateFailed", K::kAnswerFailed, "GetUserCertificate"},
      {"SplitTunnelGetSuccess", K::kAnswerSuccess, "SplitTunnel"},
      {"SplitTunnelAddSuccess", K::kAnswerSuccess, "SplitTunnel"},
      {"SplitTunnelDeleteSuccess", K::kAnswerSuccess, "SplitTunnel"},
      {"SplitTunnelGetFailed", K::kAnswerFailed, "SplitTunnel"},
      {"SplitTunnelAddFailed", K::kAnswerFailed, "SplitTunnel"},
      {"SplitTunnelDeleteFailed", K::kAnswerFailed, "SplitTunnel"},
      {"TPMNotSupported", K::kAnswerFailed, "EnableTpm"},
      {"TPMAccessDenied", K::kAnswerFailed, "EnableTpm"},
      {"TPMMemoryFull", K::kAnswerFailed, "EnableTpm"},
      {"Failed", K::kAnswerFailed, "EnableTpm"},
      {"Success", K::kAnswerSuccess, "EnableTpm"},
      {"AutoLogUpload", K::kAutoLogUpload, ""},
      {"DisconnectAccept", K::kDisconnectAccept, ""},
  };
  for (const Row& r : kRows)
    if (r.id == id) return Dispatch{r.kind, r.action};
  return Dispatch{};
}

base::Result<Answer> ReadAnswer(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Failf("the answer is not a JSON object");
  const base::Json* status = Member(j, "status");
  if (!status || !status->is_string()) return base::Failf("the answer has no \"status\" text");
  Answer a;
  a.status = status->get<std::string>();
  const base::Json* msg = Member(j, "message");
  // A missing or null "message" leaves the text empty; any other kind that is not text fails the
  // answer.
  if (msg && !msg->is_null()) {
    if (!msg->is_string()) return base::Failf("\"message\" is not text");
    auto decoded = base::DecodeBase64(msg->get<std::string>());
    // Bad Base64 fails the whole answer, although the status was already read.
    if (!decoded) return base::Fail(decoded.error());
    a.message = std::move(*decoded);
  }
  return a;
}

std::string KindName(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::string: return "String";
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::number_integer: return "int";
    case base::Json::value_t::number_unsigned:
      // An unsigned value up to 9223372036854775807 is an "int"; one more makes it a "double".
      // ReadKey relies on this limit.
      return v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? "double" : "int";
    case base::Json::value_t::number_float: return "double";
    case base::Json::value_t::array: return "List<dynamic>";
    case base::Json::value_t::object: return "Map<String, dynamic>";
    default: return "Null";
  }
}

namespace {

// A missing key leaves `out` untouched. Otherwise `present` is set and then either `value` or
// `found`, never both. T picks the accepted kind at compile time, and a type other than string or
// bool is read as a whole number.
template <typename T>
void ReadKey(const base::Json& data, const char* key, StatusValue<T>& out) {
  const base::Json* v = Member(data, key);
  if (!v) return;
  out.present = true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (v->is_string()) out.value = v->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v->is_boolean()) out.value = v->get<bool>();
  } else {
    // The KindName test keeps out unsigned values above INT64_MAX, so the cast below cannot change
    // the number.
    if (v->is_number_integer() && KindName(*v) == "int")
      out.value = v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>();
  }
  if (!out.value) out.found = KindName(*v);
}

}  // namespace

// A wrong kind under one key does not stop the reading of the rest. The type of each StatusData
// field decides which kind its key must have.
StatusData ReadStatusData(const base::Json& data) {
  StatusData s;
  if (!data.is_object()) return s;
  ReadKey(data, "State", s.state);
  ReadKey(data, "Duration", s.duration);
  ReadKey(data, "Server", s.server);
  ReadKey(data, "SmfIp", s.smfIp);
  ReadKey(data, "always_connected", s.alwaysConnected);
  ReadKey(data, "AutoUploadLogStatus", s.autoUploadLogStatus);
  ReadKey(data, "UnInstallCode", s.unInstallCode);
  ReadKey(data, "IkeService", s.ikeService);
  ReadKey(data, "servicesIsReady", s.servicesIsReady);
  return s;
}

base::Result<std::string> ReadToken(std::string_view c) {
  // CRLF has to be tried first: it also ends with '\n', and removing just that would leave the
  // '\r' as a 65th character.
  if (c.ends_with("\r\n")) c.remove_suffix(2);
  else if (c.ends_with('\n')) c.remove_suffix(1);
  if (c.size() != 64) return base::Failf("{} characters instead of 64", c.size());
  for (char ch : c)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')))
      return base::Failf("a character that is not lowercase hex");
  return std::string(c);
}

namespace {

// Compact, with non-ASCII characters left as they are. The replace handler puts U+FFFD in place of
// invalid UTF-8, where the library's default would throw.
std::string Dump(const base::Json& j) { return j.dump(-1, ' ', false, base::Json::error_handler_t::replace); }

// Walks nested objects and arrays and changes them in place. A matching key loses its whole value,
// whatever its kind. Names are compared case-sensitively, hence the two spellings of the uninstall
// code.
void RedactIn(base::Json& j) {
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k == "token" || k == "unInstallCode" || k == "UnInstallCode" || k == "passcode")
        v = "***";
      else
        RedactIn(v);
    }
  } else if (j.is_array()) {
    for (auto& v : j) RedactIn(v);
  }
}

}  // namespace

std::string RequestText(const base::Json& request, const std::string& token) {
  base::Json j = request;
  // Assigning to an existing key would keep its old place, so it is removed first:
  // {"token":"x","action":"Config"} becomes "action", then "token".
  j.erase("token");
  j["token"] = token;
  return Dump(j);
}

base::Json Redacted(const base::Json& j) {
  // Works on a copy, so the caller's value keeps its token and can still be sent.
  base::Json c = j;
  RedactIn(c);
  return c;
}

std::string RedactedText(const base::Json& j) { return Dump(Redacted(j)); }

}  // namespace uiwire
