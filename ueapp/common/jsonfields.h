// JSON of a record that lists its saved keys once, in a static
// Fields(visitor, record) template: the same list writes and reads it.
#pragma once

#include <stdexcept>

#include <fmt/format.h>

#include "common/base/json.h"

namespace common {

// Every listed key, zero values included, in the listed order.
template <typename R>
void WriteFields(base::Json& j, const R& r) {
  j = base::Json::object();
  auto put = [&j](const char* key, const auto& v) { j[key] = v; };
  R::Fields(put, r);
}

// Every listed key that is present; a missing key or a null leaves its field.
// A value of the wrong kind throws, as the JSON decoder's type error.
template <typename R>
void ReadFields(const base::Json& j, R& r) {
  auto get = [&j](const char* key, auto& v) {
    if (!base::ReadKey(j, key, v)) throw std::runtime_error(fmt::format("json: cannot unmarshal into field {}", key));
  };
  R::Fields(get, r);
}

}  // namespace common
