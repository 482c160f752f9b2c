#include "common/base/gofmt.h"

#include <cstdio>
#include <ctime>

namespace base {

namespace {

// Appends v/unit with the fraction digits of v%unit, trailing zeros dropped.
void AppendFrac(std::string& out, uint64_t v, uint64_t unit) {
  out += std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return;
  int digits = 0;
  for (uint64_t u = unit; u > 1; u /= 10) ++digits;
  std::string f(digits, '0');
  for (int i = digits - 1; i >= 0; --i) {
    f[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
};

LocalParts Local(TimePoint t) {
  auto ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  LocalParts p;
  localtime_r(&secs, &p.tm);
  p.nanos = nanos;
  return p;
}

std::string Offset(long gmtoff, bool colon, bool z) {
  if (z && gmtoff == 0) return "Z";
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  if (colon) return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
  return fmt::format("{}{:02}{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string Fraction(long nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format("{:09}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      AppendFrac(out, u, 1000);
      out += "\u00b5s";
    } else {
      AppendFrac(out, u, 1000000);
      out += "ms";
    }
  } else {
    uint64_t h = u / 3600000000000ULL;
    uint64_t rem = u % 3600000000000ULL;
    uint64_t m = rem / 60000000000ULL;
    rem %= 60000000000ULL;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    AppendFrac(out, rem, 1000000000ULL);
    out += "s";
  }
  return neg ? "-" + out : out;
}

std::string FormatRFC3339(TimePoint t) {
  auto p = Local(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, Offset(p.tm.tm_gmtoff, true, true));
}

std::string FormatRFC3339Nano(TimePoint t) {
  auto p = Local(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, Fraction(p.nanos), Offset(p.tm.tm_gmtoff, true, true));
}

std::string FormatGoTime(TimePoint t) {
  auto p = Local(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday,
                     p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, Fraction(p.nanos), Offset(p.tm.tm_gmtoff, false, false),
                     p.tm.tm_zone ? p.tm.tm_zone : "");
}

std::string FormatLayout(TimePoint t, const char* layout) {
  auto p = Local(t);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, layout, &p.tm);
  return std::string(buf, n);
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (s.size() < 20) return std::nullopt;
  if (std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6 ||
      s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  std::size_t i = 19;
  long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (std::sscanf(std::string(s.substr(i + 1)).c_str(), "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  time_t secs = timegm(&tm) - off;
  return TimePoint(std::chrono::seconds(secs)) + Duration(nanos);
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Hex(const void* data, std::size_t n) {
  static const char* d = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = d[p[i] >> 4];
    out[2 * i + 1] = d[p[i] & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> Unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int a = nib(s[2 * i]), b = nib(s[2 * i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(a << 4 | b);
  }
  return out;
}

}  // namespace base
