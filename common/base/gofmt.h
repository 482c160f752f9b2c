// Go's text forms of values, so that log lines, JSON and reports read exactly
// as the service's formats say: durations ("1h0m0s", "1.5s", "250ms"),
// RFC 3339 times, Go's time text, %v of lists and quoted strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/base/clock.h"

namespace base {

// time.Duration.String().
std::string FormatDuration(Duration d);

// time.RFC3339 ("2006-01-02T15:04:05Z07:00") in local time.
std::string FormatRFC3339(TimePoint t);
// time.RFC3339Nano (fraction with trailing zeros dropped) in local time.
std::string FormatRFC3339Nano(TimePoint t);
// time.Time.String(): "2006-01-02 15:04:05.999999999 -0700 MST", local time.
std::string FormatGoTime(TimePoint t);
// Both RFC 3339 forms (with or without a fraction; "Z" or an offset).
std::optional<TimePoint> ParseRFC3339(std::string_view s);

// A time laid out by a strftime-style layout in local time (for file names).
std::string FormatLayout(TimePoint t, const char* layout);

// strconv.Quote: double quotes with Go's escapes.
std::string GoQuote(std::string_view s);

// %v of a list: "[a b c]".
template <typename Range>
std::string GoList(const Range& r) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : r) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", v);
  }
  out += ']';
  return out;
}

// %v of a bool.
inline const char* GoBool(bool b) { return b ? "true" : "false"; }

// Lower-case hexadecimal of bytes (%x).
std::string Hex(const void* data, std::size_t n);
inline std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }
std::optional<std::vector<uint8_t>> Unhex(std::string_view s);

}  // namespace base
