// The local-time texts of the trigger times (log upload, upgrade, background
// tests) and of the watchdog's bookkeeping, written and read back with a zone abbreviation:
//   kTriggerTimeLayout   "Mon 2006-01-02 15:04:05 MST"
//   kWatchdogTimeLayout  "2006-01-02 15:04:05 MST"
// Reading takes the local zone's standard and daylight abbreviations with
// their own offsets (so a text written in winter time reads back right in
// summer), "UTC" and "GMT" as UTC, a numeric abbreviation ("+03") as that
// offset, and any other abbreviation with a zero offset.
#pragma once

#include <string>
#include <string_view>

#include "common/base/clock.h"
#include "common/base/error.h"

namespace base {

inline constexpr std::string_view kTriggerTimeLayout = "Mon 2006-01-02 15:04:05 MST";
inline constexpr std::string_view kWatchdogTimeLayout = "2006-01-02 15:04:05 MST";

// `layout` is one of the two above.
std::string FormatLocalTime(TimePoint t, std::string_view layout);
// Fails with "parsing time \"<text>\" as \"<layout>\": cannot parse \"<rest>\"
// as \"<element>\"" (or "...: <field> out of range", "...: extra text: ...").
Result<TimePoint> ParseLocalTime(std::string_view text, std::string_view layout);

// The trigger-time text of the logs' and the tests' schedules.
inline std::string FormatTriggerTime(TimePoint t) { return FormatLocalTime(t, kTriggerTimeLayout); }
inline Result<TimePoint> ParseTriggerTime(std::string_view text) { return ParseLocalTime(text, kTriggerTimeLayout); }

}  // namespace base
