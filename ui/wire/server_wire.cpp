/*
 * Reads server lists, computes map picture names and rectangles, and finds the server for an inner
 * address. List text is decoded, then read entry by entry until one fails, keeping the entries
 * before it. For the map, a relative position becomes rounded pixels in MapWindowFor, which
 * ViewWindow then holds inside the map. The functions keep no state between calls.
 */
#include "ui/wire/server_wire.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace uiwire {

namespace {

// The target's type selects the check. Absent and null both succeed and leave the target
// untouched; a value of the wrong kind fails without being converted.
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
  // The braced list runs all the reads, left to right, before the loop looks at a result. With
  // both "id" and "name" wrong, the error is the one for "id".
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
  // The shortest fixed form of a double stays under 330 characters, even near the smallest values,
  // so the conversion fits and its error code is not consulted.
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
  // Written as a negated comparison so that NaN, which compares false, also ends at the upper
  // limit; llround has no defined result for it.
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
  // The centre is built from the rounded corner and size, not the raw ones: for W = 3, x = 0.5
  // that is 2 + 2 / 2 = 3, where 1.5 + 0.75 would round to 2.
  w.cx = Nearest(static_cast<double>(w.px) + static_cast<double>(w.cw) / 2);
  w.cy = Nearest(static_cast<double>(w.py) + static_cast<double>(w.ch) / 2);
  return w;
}

Rect ClipToMap(int64_t W, int64_t H, const Rect& r) {
  int64_t l = std::max<int64_t>(r.left, 0), t = std::max<int64_t>(r.top, 0);
  // The far edges come from the original corner, so cutting at the left also shortens the width:
  // left -100, width 1000 gives 0 and 900.
  int64_t rr = std::min<int64_t>(r.left + r.width, W), b = std::min<int64_t>(r.top + r.height, H);
  Rect out{l, t, rr - l, b - t};
  if (out.width < 0) out.width = 0;
  if (out.height < 0) out.height = 0;
  return out;
}

Rect ViewWindow(int64_t W, int64_t H, const MapWindow& w) {
  // Without this, W - 1 would be below 0 and clamp, which needs ordered bounds, would be
  // undefined.
  if (W <= 0 || H <= 0) return {};
  Rect r;
  r.left = std::clamp<int64_t>(w.px, 0, W - 1);
  r.top = std::clamp<int64_t>(w.py, 0, H - 1);
  r.width = std::clamp<int64_t>(w.cw, 0, W - r.left);
  r.height = std::clamp<int64_t>(w.ch, 0, H - r.top);
  return r;
}

std::optional<std::string> SmfIpPrefix(std::string_view address) {
  const size_t dot = address.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const size_t next = address.find('.', dot + 1);
  return std::string(address.substr(0, next == std::string_view::npos ? address.size() : next));
}

namespace {

// A decimal number of at most `digits` digits no greater than `max`.
std::optional<uint32_t> ReadSmall(std::string_view t, size_t digits, uint32_t max) {
  // The length limit also keeps the sum below from overflowing; leading zeros count as digits.
  if (t.empty() || t.size() > digits) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uint32_t> ReadIpv4(std::string_view text) {
  uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all the remaining text, so in "10.45.0.7.1" it is "7.1" and fails on its
    // dot.
    const size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto octet = ReadSmall(text.substr(0, dot), 3, 255);
    if (!octet) return std::nullopt;
    out = (out << 8) | *octet;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return out;
}

std::optional<Ipv4Block> ReadIpv4Block(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto net = ReadIpv4(text.substr(0, slash));
  auto bits = ReadSmall(text.substr(slash + 1), 2, 32);
  if (!net || !bits) return std::nullopt;
  // Bits beyond the prefix length are kept in the network; FindBySmfIp masks both sides when
  // comparing.
  return Ipv4Block{*net, static_cast<int>(*bits)};
}

std::optional<size_t> FindBySmfIp(std::string_view address, const std::vector<std::optional<std::string>>& subnets) {
  const auto prefix = SmfIpPrefix(address);
  if (!prefix) return std::nullopt;
  const auto ip = ReadIpv4(address);
  for (size_t i = 0; i < subnets.size(); ++i) {
    if (!subnets[i]) continue;
    if (auto block = ReadIpv4Block(*subnets[i])) {
      // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0. A /16 gives
      // 0xFFFF0000.
      const uint32_t mask = block->bits == 0 ? 0 : ~uint32_t{0} << (32 - block->bits);
      if (ip && (*ip & mask) == (block->network & mask)) return i;
      // A readable block that does not hold the address is passed over here, so it does not reach
      // the text rule below.
      continue;
    }
    if (subnets[i]->starts_with(*prefix)) return i;
  }
  return std::nullopt;
}

}  // namespace uiwire
