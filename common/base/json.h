// JSON the way the service's Go-shaped formats expect it: ordered keys,
// fields left out when empty ("omitempty"), keys matched without regard to
// case when reading, durations as integer nanoseconds, times as RFC 3339.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace base
