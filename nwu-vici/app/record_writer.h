// Messages built from records that list their keys once. A record type has,
// in namespace vici where its argument finds it, a function template
//
//   template <typename V, RecordOf<ChildSA> R>
//   void Fields(V& f, R& rec);
//
// that calls f(key, field) for each of its fields in order; the writer here
// and any reader walk that one list. A field is a text, a list of texts, a
// number (uint64_t or int64_t), a record, or a map of records by name.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "nwu-vici/app/message.h"

namespace vici {

// A record's Fields() takes the record itself or its const form.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// What a written record does with a number that is zero.
enum class Zeros { Written, LeftOut };

template <Zeros Z, typename T>
Message WriteRecord(const T& rec);

// Builds a message; empty texts, lists, records and maps are left out, and
// zero numbers as Z says.
template <Zeros Z>
struct RecordWriter {
  Message& m;

  void operator()(std::string key, const std::string& v) {
    if (!v.empty()) m.Set(std::move(key), Value(v));
  }
  void operator()(std::string key, const std::vector<std::string>& v) {
    if (!v.empty()) m.Set(std::move(key), Value(v));
  }
  void operator()(std::string key, const uint64_t& v) { Number(std::move(key), v); }
  void operator()(std::string key, const int64_t& v) { Number(std::move(key), v); }
  template <typename T>
  void operator()(std::string key, const T& rec) {
    Message sub = WriteRecord<Z>(rec);
    if (!sub.Empty()) m.Set(std::move(key), Value(std::move(sub)));
  }
  template <typename T>
  void operator()(std::string key, const std::map<std::string, T>& v) {
    if (v.empty()) return;
    Message sec;
    for (const auto& [name, rec] : v) sec.Set(name, Value(WriteRecord<Z>(rec)));
    m.Set(std::move(key), Value(std::move(sec)));
  }

 private:
  template <typename N>
  void Number(std::string key, N v) {
    if (Z == Zeros::Written || v != 0) m.Set(std::move(key), Value(std::to_string(v)));
  }
};

template <Zeros Z, typename T>
Message WriteRecord(const T& rec) {
  Message m;
  RecordWriter<Z> w{m};
  Fields(w, rec);
  return m;
}

}  // namespace vici
