#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/reader.h>

#include "common/base/json.h"

namespace base {

namespace {

constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kKeptCopy = 64 << 10;

// Builds the document from the reader's events, as the full parser's own
// builder does: a repeated key keeps its first place and takes the last
// value. A callback that returns false stops the reader, and the text goes
// to the full parser.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  bool Null() { return Put(Json(nullptr)); }
  bool Bool(bool b) { return Put(Json(b)); }
  // Non-negative integers are unsigned and negative ones signed, as the full
  // parser makes them ("-0" is a signed 0 in both).
  bool Int(int i) { return Put(Json(static_cast<std::int64_t>(i))); }
  bool Uint(unsigned u) { return Put(Json(static_cast<std::uint64_t>(u))); }
  bool Int64(std::int64_t i) { return Put(Json(i)); }
  bool Uint64(std::uint64_t u) { return Put(Json(u)); }
  // Decimal and exponent numbers, and integers too large for 64 bits: the
  // full parser's own conversion decides their value and their overflow.
  bool Double(double) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return !LoneSurrogate(s, n) && Put(Json(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (LoneSurrogate(s, n)) return false;
    key_.assign(s, n);
    return true;
  }
  // The reader goes one call deeper for each level: a text nested deeper
  // than any request is goes to the full parser, which keeps its own stack.
  bool StartObject() { return Open(Json::object()); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Json::array()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  Json root;

 private:
  // The reader writes an escaped surrogate that has no partner (U+DC00
  // written as an escape, say) as its three-byte form (ED A0..BF xx), which
  // the full parser refuses.
  // Valid UTF-8 text never holds those bytes, so finding them is enough.
  static bool LoneSurrogate(const char* s, rapidjson::SizeType n) {
    for (rapidjson::SizeType i = 0; i + 1 < n; ++i)
      if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
    return false;
  }

  // Places a value in the open container (or as the root); where it went.
  Json* Place(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *open_.back();
    if (top.is_object()) {
      // Room for a request's few members at once, instead of growing one
      // by one.
      auto& members = top.get_ref<Json::object_t&>();
      if (members.empty()) members.reserve(4);
      Json& slot = top[key_];
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }
  bool Put(Json v) {
    Place(std::move(v));
    return true;
  }
  // Only the innermost open container takes values while it is open, so the
  // pointers to the outer ones stay valid.
  bool Open(Json v) {
    if (open_.size() >= kMaxDepth) return false;
    open_.push_back(Place(std::move(v)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;
  std::string key_;
};

bool Ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

Result<Json> ParseJsonFast(std::string_view text) {
  // The lean reader takes a NUL byte for the end of the text; the full
  // parser decides what such a text is.
  if (text.find('\0') == std::string_view::npos) {
    // Read in place from a copy: strings are unescaped where they stand, so
    // the reader needs no scratch space of its own. The copy's room is kept
    // for the thread's next text.
    thread_local std::string copy;
    copy.assign(text);
    rapidjson::InsituStringStream in(copy.data());
    rapidjson::Reader reader;
    Builder b;
    // Text of ASCII only needs no UTF-8 check byte by byte (escapes are
    // written out as UTF-8 by the reader itself).
    constexpr unsigned kAscii = rapidjson::kParseInsituFlag;
    constexpr unsigned kUtf8 = kAscii | rapidjson::kParseValidateEncodingFlag;
    const bool read = Ascii(text) ? !reader.Parse<kAscii>(in, b).IsError() : !reader.Parse<kUtf8>(in, b).IsError();
    if (copy.capacity() > kKeptCopy) std::string().swap(copy);
    if (read) return std::move(b.root);
  }
  return ParseJson(text);
}

}  // namespace base
