// Values that travel over the engine's channels: null, booleans, integers,
// doubles, texts, byte arrays, lists and maps of values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace quill {

class EncodableValue;
// Orders values by kind first, then by value; lists and maps element by element.
struct EncodableLess {
  bool operator()(const EncodableValue& a, const EncodableValue& b) const;
};
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue, EncodableLess>;

using EncodableVariant = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                                      EncodableList, EncodableMap>;

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  EncodableValue() = default;
  // Text literals become texts, not booleans.
  EncodableValue(const char* s) : EncodableVariant(std::string(s)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }
  // The integer value of an int32 or int64 (0 for other kinds).
  int64_t LongValue() const;

  const EncodableVariant& variant() const { return *this; }
  friend bool operator==(const EncodableValue& a, const EncodableValue& b) { return Compare(a, b) == 0; }
  friend bool operator!=(const EncodableValue& a, const EncodableValue& b) { return Compare(a, b) != 0; }

  // Negative, zero or positive, in the order of EncodableLess.
  static int Compare(const EncodableValue& a, const EncodableValue& b);
};

inline bool EncodableLess::operator()(const EncodableValue& a, const EncodableValue& b) const {
  return EncodableValue::Compare(a, b) < 0;
}

}  // namespace quill
