// JSON the way the service's Go-shaped formats expect it: ordered keys,
// fields left out when empty ("omitempty"), keys matched without regard to
// case when reading, durations as integer nanoseconds, times as RFC 3339.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// The member `key` of an object: an exact match first, then the first key
// equal to it without regard to case (encoding/json's rule). nullptr if none.
const Json* FindKey(const Json& obj, std::string_view key);

// Reads member `key` into `out` when present and of a fitting type; a
// missing key or a null leaves `out` as it is. Returns false on a type
// mismatch (the JSON decoder's error case).
template <typename T>
bool ReadKey(const Json& obj, std::string_view key, T& out) {
  const Json* v = FindKey(obj, key);
  if (!v || v->is_null()) return true;
  try {
    out = v->get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// True for Go's "empty" values: false, 0, "", empty lists and objects, null.
bool IsEmptyValue(const Json& v);

// Sets obj[key] = v unless v is empty (omitempty).
template <typename T>
void PutOmitEmpty(Json& obj, const std::string& key, const T& v) {
  Json j = v;
  if (!IsEmptyValue(j)) obj[key] = std::move(j);
}

// Durations and times in their saved forms.
inline Json DurationJson(Duration d) { return d.count(); }
Duration DurationFromJson(const Json& v);
Json TimeJson(TimePoint t);  // RFC 3339 with nanoseconds
std::optional<TimePoint> TimeFromJson(const Json& v);

// Parses text as JSON, giving the parser's message as the error.
Result<Json> ParseJson(std::string_view text);

// ParseJson for the hot paths (the command channel): the same values, the
// same accepted texts and the same errors, in a fraction of the time. Texts
// of the common shape (objects, arrays, strings, integers, literals) are
// read by a lean reader that builds the document directly; anything else
// (a decimal or exponent number, an integer beyond 64 bits, a NUL byte, an
// escaped surrogate that stands alone, nesting deeper than 64, a text the
// lean reader refuses) is handed to ParseJson, so every error comes from
// there.
Result<Json> ParseJsonFast(std::string_view text);

// Reads `j` into `out` with the record's from_json. A value of the wrong kind
// (in a file or a server's answer) is an error, never an exception. A record
// that can be copied is read over a copy that is stored only when the whole
// record read, so a failure never leaves half a record behind; one that
// cannot (it owns a handle) is read in place, and the caller discards it on
// failure.
template <typename T>
Status ReadInto(const Json& j, T& out) {
  try {
    if constexpr (std::is_copy_constructible_v<T>) {
      T tmp = out;
      j.get_to(tmp);
      out = std::move(tmp);
    } else {
      j.get_to(out);
    }
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
  return {};
}

}  // namespace base
