/*
 * Converts single row fields between JSON and their C++ types. The ReadField overloads check the
 * kind and range of a value and report a mismatch as a Status, FieldJson goes the other way, and
 * IsEmptyField tells whether a value counts as empty. For scalars other than a UUID, JSON null
 * leaves the target as it was, so its earlier value stands.
 */
#include "common/cfgtables/rowjson.h"

namespace cfgtables::rowjson {

std::string_view KindName(const base::Json& v) {
  switch (v.type()) {
    // These names end up in error texts, and the three number kinds share one because the
    // difference shows in the printed value.
    case base::Json::value_t::null: return "null";
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float: return "number";
    case base::Json::value_t::string: return "string";
    case base::Json::value_t::array: return "array";
    case base::Json::value_t::object: return "object";
    default: return "value";
  }
}

namespace {

std::unexpected<base::Error> WrongKind(std::string_view key, const base::Json& v, std::string_view type) {
  return base::Failf("json: cannot unmarshal {} into field {} of type {}", KindName(v), key, type);
}

std::unexpected<base::Error> OutOfRange(std::string_view key, const base::Json& v, std::string_view type) {
  return base::Failf("json: cannot unmarshal number {} into field {} of type {}", v.dump(), key, type);
}

// An integer field of the given width: only integer numbers that fit.
template <typename T>
base::Status ReadInteger(std::string_view key, const base::Json& v, T& out, std::string_view type) {
  if (v.is_null()) return {};
  // Must come before the next branch, since is_number_integer is also true for unsigned values.
  // For a uint16_t, 70000 is above 65535 and refused; for an int64_t the limit is 2^63 - 1.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return OutOfRange(key, v, type);
    out = static_cast<T>(n);
    return {};
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // Here a negative number is refused for unsigned fields. The only signed T in use is int64_t,
    // which holds any n, so it needs no check; a narrower signed type would be cut short by the
    // cast.
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) return OutOfRange(key, v, type);
    }
    out = static_cast<T>(n);
    return {};
  }
  // Even 1.0 is refused: a number written with a fraction is no integer.
  if (v.is_number_float()) return OutOfRange(key, v, type);
  return WrongKind(key, v, type);
}

}  // namespace

base::Status ReadField(std::string_view, const base::Json& v, Uuid& out) {
  // A UUID is read from its text; null or any other kind is no UUID.
  if (!v.is_string()) return base::Failf("invalid UUID {:?}", v.dump());
  auto u = ParseRowUuid(v.get_ref<const std::string&>());
  if (!u) return base::Fail(u.error());
  out = *u;
  return {};
}

base::Status ReadField(std::string_view key, const base::Json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongKind(key, v, "string");
  out = v.get<std::string>();
  return {};
}

base::Status ReadField(std::string_view key, const base::Json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return WrongKind(key, v, "bool");
  out = v.get<bool>();
  return {};
}

base::Status ReadField(std::string_view key, const base::Json& v, uint8_t& out) {
  return ReadInteger(key, v, out, "uint8");
}
base::Status ReadField(std::string_view key, const base::Json& v, uint16_t& out) {
  return ReadInteger(key, v, out, "uint16");
}
base::Status ReadField(std::string_view key, const base::Json& v, uint32_t& out) {
  return ReadInteger(key, v, out, "uint32");
}
base::Status ReadField(std::string_view key, const base::Json& v, uint64_t& out) {
  return ReadInteger(key, v, out, "uint64");
}
base::Status ReadField(std::string_view key, const base::Json& v, int64_t& out) {
  return ReadInteger(key, v, out, "int64");
}

base::Status ReadField(std::string_view key, const base::Json& v, TextList& out) {
  if (v.is_null()) {
    // Null clears the list, which keeps "no list" apart from an empty one; FieldJson writes them
    // as null and [].
    out.reset();
    return {};
  }
  if (!v.is_array()) return WrongKind(key, v, "[]string");
  // Filled aside and moved in at the end, so a bad element leaves `out` unchanged.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_null()) {
      // A null element becomes an empty string and keeps its place.
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return WrongKind(key, e, "string");
    }
  }
  out = std::move(list);
  return {};
}

base::Json FieldJson(const Uuid& v) { return v.String(); }
base::Json FieldJson(const std::string& v) { return v; }
base::Json FieldJson(bool v) { return v; }
base::Json FieldJson(uint8_t v) { return v; }
base::Json FieldJson(uint16_t v) { return v; }
base::Json FieldJson(uint32_t v) { return v; }
base::Json FieldJson(uint64_t v) { return v; }
base::Json FieldJson(int64_t v) { return v; }
base::Json FieldJson(const TextList& v) {
  if (!v) return nullptr;
  return base::Json(*v);
}

// A UUID never counts as empty, not even the all-zero one.
bool IsEmptyField(const Uuid&) { return false; }
bool IsEmptyField(const std::string& v) { return v.empty(); }
bool IsEmptyField(bool v) { return !v; }
bool IsEmptyField(uint8_t v) { return v == 0; }
bool IsEmptyField(uint16_t v) { return v == 0; }
bool IsEmptyField(uint32_t v) { return v == 0; }
bool IsEmptyField(uint64_t v) { return v == 0; }
bool IsEmptyField(int64_t v) { return v == 0; }
bool IsEmptyField(const TextList& v) { return !v || v->empty(); }

// Compares addresses, not values, so v must point into obj itself; a copy is not found. If nothing
// matches, the result is the number of members, one past the last position.
size_t PositionOf(const base::Json& obj, const base::Json* v) {
  size_t pos = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it, ++pos)
    if (&it.value() == v) return pos;
  return pos;
}

// Writes compact JSON with non-ASCII text left as it is. Invalid UTF-8 is replaced by U+FFFD,
// where the default handler would throw.
std::string Dump(const base::Json& j) { return j.dump(-1, ' ', false, base::Json::error_handler_t::replace); }

}  // namespace cfgtables::rowjson
