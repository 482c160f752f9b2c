// Whether two documents are the same down to each value's kind: 5 read as
// unsigned and 5 read as signed compare equal with ==, but not here.
#pragma once

#include <string>

#include "common/base/json.h"

namespace base::testing {

// The first place where `a` and `b` differ ("" when they are the same).
inline std::string JsonDifference(const Json& a, const Json& b, const std::string& at = "$") {
  if (a.type() != b.type()) return at + ": kind " + a.type_name() + " against " + b.type_name();
  if (a.is_object()) {
    if (a.size() != b.size()) return at + ": " + std::to_string(a.size()) + " members against " + std::to_string(b.size());
    auto ia = a.items().begin();
    auto ib = b.items().begin();
    for (; ia != a.items().end(); ++ia, ++ib) {
      if (ia.key() != ib.key()) return at + ": key \"" + ia.key() + "\" against \"" + ib.key() + "\"";
      if (auto d = JsonDifference(ia.value(), ib.value(), at + "." + ia.key()); !d.empty()) return d;
    }
    return "";
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return at + ": " + std::to_string(a.size()) + " items against " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      if (auto d = JsonDifference(a[i], b[i], at + "[" + std::to_string(i) + "]"); !d.empty()) return d;
    return "";
  }
  return a == b ? "" : at + ": " + a.dump() + " against " + b.dump();
}

}  // namespace base::testing
