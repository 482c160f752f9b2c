// The JSON form of the configuration rows, written once for every row record.
//
// A row record lists its fields once, with their keys, in a static template:
//
//   struct AmfPlmn {
//     Uuid ID;
//     std::string PlmnID;
//     TextList Slices;
//     std::string Comment;
//     template <typename V, typename R>
//     static void Fields(V& f, R& r) {
//       f("id", r.ID);
//       f("plmn_id", r.PlmnID);
//       f("slices", r.Slices);
//       f("comment", r.Comment, OmitEmpty);  // left out when empty
//     }
//   };
//
// and ReadRow / WriteRow walk that list. Field kinds: Uuid, std::string,
// bool, uint8_t, uint16_t, uint32_t, uint64_t, int64_t and TextList.
//
// Reading: the input must be a JSON object. Each field takes the value of
// its key: the key exactly as listed, or else the same key in another case;
// keys of no field are ignored. A value of the wrong JSON kind, a number that
// does not fit the field's width, or a UUID that is not one, makes the row
// unreadable, as a reader that goes through the input in its order and stops
// at the first bad value: the fields whose values stand before it in the
// input keep what they read, the others keep what they held. A null leaves a field as it is, except that it makes a
// list absent again and that it is no UUID.
//
// Writing: every field in record order under its key; an OmitEmpty field is
// left out when empty, false or zero (a UUID never is); a list that is absent
// is written as null, an empty one as [].
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "common/cfgtables/uuid.h"

namespace cfgtables {

// A list of texts that remembers whether the input had it at all.
using TextList = std::optional<std::vector<std::string>>;

// Marks a field that is left out of the written row when it is empty.
struct OmitEmptyTag {};
inline constexpr OmitEmptyTag OmitEmpty{};

namespace rowjson {

// The JSON kind of a value, as a reader's error names it.
std::string_view KindName(const base::Json& v);

base::Status ReadField(std::string_view key, const base::Json& v, Uuid& out);
base::Status ReadField(std::string_view key, const base::Json& v, std::string& out);
base::Status ReadField(std::string_view key, const base::Json& v, bool& out);
base::Status ReadField(std::string_view key, const base::Json& v, uint8_t& out);
base::Status ReadField(std::string_view key, const base::Json& v, uint16_t& out);
base::Status ReadField(std::string_view key, const base::Json& v, uint32_t& out);
base::Status ReadField(std::string_view key, const base::Json& v, uint64_t& out);
base::Status ReadField(std::string_view key, const base::Json& v, int64_t& out);
base::Status ReadField(std::string_view key, const base::Json& v, TextList& out);

base::Json FieldJson(const Uuid& v);
base::Json FieldJson(const std::string& v);
base::Json FieldJson(bool v);
base::Json FieldJson(uint8_t v);
base::Json FieldJson(uint16_t v);
base::Json FieldJson(uint32_t v);
base::Json FieldJson(uint64_t v);
base::Json FieldJson(int64_t v);
base::Json FieldJson(const TextList& v);

bool IsEmptyField(const Uuid&);
bool IsEmptyField(const std::string& v);
bool IsEmptyField(bool v);
bool IsEmptyField(uint8_t v);
bool IsEmptyField(uint16_t v);
bool IsEmptyField(uint32_t v);
bool IsEmptyField(uint64_t v);
bool IsEmptyField(int64_t v);
bool IsEmptyField(const TextList& v);

// The place of a member value in its object (the object's size if none).
size_t PositionOf(const base::Json& obj, const base::Json* v);

// Reads every field from its key (base::FindKey: the exact key, else the same
// key in another case) and keeps, of the values that cannot be read, the one
// that stands first in the input.
struct Prober {
  const base::Json& obj;
  size_t bad_pos = SIZE_MAX;
  base::Status st{};

  template <typename T>
  void operator()(const char* name, T& field, OmitEmptyTag = {}) {
    const base::Json* v = base::FindKey(obj, name);
    if (!v) return;
    if (auto s = ReadField(name, *v, field); !s) {
      size_t pos = PositionOf(obj, v);
      if (pos < bad_pos) {
        bad_pos = pos;
        st = std::move(s);
      }
    }
  }
};

// Reads the fields whose values stand before `bad_pos` in the input.
struct Applier {
  const base::Json& obj;
  size_t bad_pos;

  template <typename T>
  void operator()(const char* name, T& field, OmitEmptyTag = {}) {
    const base::Json* v = base::FindKey(obj, name);
    if (v && PositionOf(obj, v) < bad_pos) (void)ReadField(name, *v, field);
  }
};

struct Writer {
  base::Json& out;

  template <typename T>
  void operator()(const char* name, const T& field) {
    out[name] = FieldJson(field);
  }
  template <typename T>
  void operator()(const char* name, const T& field, OmitEmptyTag) {
    if (!IsEmptyField(field)) out[name] = FieldJson(field);
  }
};

std::string Dump(const base::Json& j);

}  // namespace rowjson

// Reads the members of a parsed JSON object into `rec` (see above).
template <typename R>
base::Status ReadRowJson(const base::Json& obj, R& rec) {
  if (!obj.is_object()) {
    return base::Failf("json: cannot unmarshal {} into a row record", rowjson::KindName(obj));
  }
  R read = rec;
  rowjson::Prober probe{obj};
  R::Fields(probe, read);
  if (probe.st) {
    rec = std::move(read);
    return {};
  }
  rowjson::Applier apply{obj, probe.bad_pos};
  R::Fields(apply, rec);
  return probe.st;
}

// Reads one row given as JSON text into `rec`. Text that is not JSON leaves
// `rec` untouched.
template <typename R>
base::Status ReadRow(std::string_view text, R& rec) {
  auto obj = base::ParseJson(text);
  if (!obj) return base::Fail(obj.error());
  return ReadRowJson(*obj, rec);
}

// The row as a JSON object, fields in record order.
template <typename R>
base::Json RowJson(const R& rec) {
  base::Json out = base::Json::object();
  rowjson::Writer w{out};
  R::Fields(w, rec);
  return out;
}

// The row as JSON text.
template <typename R>
std::string WriteRow(const R& rec) {
  return rowjson::Dump(RowJson(rec));
}

}  // namespace cfgtables
