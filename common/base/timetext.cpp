#include "common/base/timetext.h"

#include <ctime>

#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace base {

namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool WithWeekday(std::string_view layout) { return layout.starts_with("Mon "); }

// Reads n digits at the front of `s`.
bool Digits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool Literal(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// The zone abbreviation at the front of `s`: three to five capital letters,
// or a sign and two or four digits.
bool Zone(std::string_view& s, std::string& out) {
  size_t n = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    n = 1;
    while (n < s.size() && n <= 5 && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
    if (n != 3 && n != 5) return false;
  } else {
    while (n < s.size() && n < 5 && std::isupper(static_cast<unsigned char>(s[n]))) ++n;
    if (n < 3) return false;
  }
  out = std::string(s.substr(0, n));
  s.remove_prefix(n);
  return true;
}

}  // namespace

std::string FormatLocalTime(base::TimePoint t, std::string_view layout) {
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  const char* f = WithWeekday(layout) ? "%a %Y-%m-%d %H:%M:%S %Z" : "%Y-%m-%d %H:%M:%S %Z";
  size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

namespace {

// Whether `zone` is an abbreviation of the local zone around the date and
// time in `tm`, and then whether it is its daylight one. The abbreviations
// come from converting that moment and the moment half a year away (the
// other season), never from the C library's global zone names: any local-time
// conversion on another thread rewrites those while it runs, for a moment to
// nothing.
std::optional<int> LocalZoneNamed(const std::tm& tm, const std::string& zone) {
  std::tm probe = tm;
  probe.tm_isdst = -1;
  const std::time_t near = std::mktime(&probe);
  for (std::time_t at : {near, near + 183 * 86400}) {
    std::tm local{};
    if (localtime_r(&at, &local) && local.tm_zone && zone == local.tm_zone) return local.tm_isdst > 0 ? 1 : 0;
  }
  return std::nullopt;
}

}  // namespace

base::Result<base::TimePoint> ParseLocalTime(std::string_view text, std::string_view layout) {
  std::string_view s = text;
  auto cannot = [&](std::string_view elem) {
    return base::Failf("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", text, layout, s, elem);
  };
  if (WithWeekday(layout)) {
    bool found = false;
    for (auto d : kWeekdays) {
      if (s.starts_with(d)) {
        s.remove_prefix(d.size());
        found = true;
        break;
      }
    }
    if (!found) return cannot("Mon");
    if (!Literal(s, ' ')) return cannot(" ");
  }
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(s, 4, year)) return cannot("2006");
  if (!Literal(s, '-')) return cannot("-");
  if (!Digits(s, 2, month)) return cannot("01");
  if (!Literal(s, '-')) return cannot("-");
  if (!Digits(s, 2, day)) return cannot("02");
  if (!Literal(s, ' ')) return cannot(" ");
  if (!Digits(s, 2, hour)) return cannot("15");
  if (!Literal(s, ':')) return cannot(":");
  if (!Digits(s, 2, minute)) return cannot("04");
  if (!Literal(s, ':')) return cannot(":");
  if (!Digits(s, 2, second)) return cannot("05");
  if (!Literal(s, ' ')) return cannot(" ");
  std::string zone;
  if (!Zone(s, zone)) return cannot("MST");
  if (!s.empty()) return base::Failf("parsing time \"{}\": extra text: \"{}\"", text, s);
  auto range = [&](const char* what) { return base::Failf("parsing time \"{}\": {} out of range", text, what); };
  if (month < 1 || month > 12) return range("month");
  const auto ymd = std::chrono::year{year} / month / day;
  if (day < 1 || !ymd.ok()) return range("day");
  if (hour > 23) return range("hour");
  if (minute > 59) return range("minute");
  if (second > 59) return range("second");
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;

  std::time_t secs = 0;
  if (auto isdst = LocalZoneNamed(tm, zone)) {
    // The local zone's own abbreviation: its standard or daylight offset,
    // whichever the text names.
    tm.tm_isdst = *isdst;
    secs = std::mktime(&tm);
  } else {
    long offset = 0;
    if (zone[0] == '+' || zone[0] == '-') {
      const int h = std::stoi(zone.substr(1, 2));
      const int m = zone.size() == 5 ? std::stoi(zone.substr(3, 2)) : 0;
      offset = (zone[0] == '-' ? -1 : 1) * (h * 3600L + m * 60L);
    }
    // "UTC", "GMT" and any other abbreviation: UTC shifted by the offset.
    secs = timegm(&tm) - offset;
  }
  return base::TimePoint(std::chrono::seconds(secs));
}

}  // namespace base
