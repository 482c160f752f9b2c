#include "ui/wire/server_wire.h"

#include <charconv>
#include <cmath>

namespace uiwire {

namespace {

template <typename T>
base::Status Read(const base::Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return base::Failf("TalServer: \"{}\" is not a text", key);
    out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // A whole number that fits: a larger unsigned value is no whole number of the list.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->template get<uint64_t>() > INT64_MAX))
      return base::Failf("TalServer: \"{}\" is not a whole number", key);
    out = it->template get<int64_t>();
  } else if constexpr (std::is_same_v<T, double>) {
    // The decoder keeps how the number was written: 1 is a whole number, 1.0 a floating-point one.
    if (!it->is_number_float()) return base::Failf("TalServer: \"{}\" is not a floating-point number", key);
    out = it->template get<double>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return base::Failf("TalServer: \"{}\" is not a boolean", key);
    out = it->template get<bool>();
  }
  return {};
}

}  // namespace

base::Result<ServerEntry> ReadServerEntry(const base::Json& j) {
  if (!j.is_object()) return base::Failf("TalServer: not an object");
  ServerEntry s;
  std::optional<int64_t> id;
  for (auto st :
       {Read(j, "id", id), Read(j, "name", s.name), Read(j, "addr", s.addr), Read(j, "smf_v4_subnet", s.smf_v4_subnet),
        Read(j, "status", s.status), Read(j, "ic", s.ic), Read(j, "test", s.test), Read(j, "x", s.x), Read(j, "y", s.y),
        Read(j, "isprvaccess", s.isprvaccess)}) {
    if (!st) return base::Fail(st.error());
  }
  return s;
}

ServerListRead ReadServerList(const base::Json& list) {
  ServerListRead out;
  if (!list.is_array()) {
    out.error = base::Errorf("server list: not a list");
    return out;
  }
  for (const auto& e : list) {
    auto s = ReadServerEntry(e);
    if (!s) {
      out.error = s.error();
      return out;
    }
    out.entries.push_back(std::move(*s));
  }
  return out;
}

ServerListRead ReadServerListText(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return ServerListRead{{}, j.error()};
  return ReadServerList(*j);
}

bool IsUp(const ServerEntry& e) { return e.status && *e.status == "up"; }

bool IsProduction(const ServerEntry& e) { return e.test && *e.test == 0; }

std::string MapNumber(double v) {
  if (!std::isfinite(v)) return v != v ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  char buf[400];
  // Fixed notation, the fewest digits that read back to the same value.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string MapFileName(double x, double y) { return "x" + MapNumber(x) + "y" + MapNumber(y) + ".png"; }

int64_t Nearest(double v) {
  // Positions far off any map are held at 2^52, so the sums below stay whole numbers.
  constexpr double kLimit = 4503599627370496.0;
  if (!(v < kLimit)) v = kLimit;
  if (!(v > -kLimit)) v = -kLimit;
  return static_cast<int64_t>(std::llround(v));
}

MapWindow MapWindowFor(int64_t W, int64_t H, double x, double y) {
  MapWindow w;
  w.px = Nearest(static_cast<double>(W) * x);
  w.py = Nearest(static_cast<double>(H) * y);
  w.cw = Nearest(static_cast<double>(W) / 2);
  w.ch = Nearest(static_cast<double>(H) / 2);
  w.cx = Nearest(static_cast<double>(w.px) + static_cast<double>(w.cw) / 2);
  w.cy = Nearest(static_cast<double>(w.py) + static_cast<double>(w.ch) / 2);
  return w;
}

Rect ClipToMap(int64_t W, int64_t H, const Rect& r) {
  int64_t l = std::max<int64_t>(r.left, 0), t = std::max<int64_t>(r.top, 0);
  int64_t rr = std::min<int64_t>(r.left + r.width, W), b = std::min<int64_t>(r.top + r.height, H);
  Rect out{l, t, rr - l, b - t};
  if (out.width < 0) out.width = 0;
  if (out.height < 0) out.height = 0;
  return out;
}

}  // namespace uiwire
