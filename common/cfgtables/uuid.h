// The 16-byte UUID every configuration row carries, in the row's JSON form:
// 36 characters, lowercase hexadecimal in groups of 8-4-4-4-12.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace cfgtables {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  bool IsZero() const;
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lowercase.
  std::string String() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Reads a row's UUID from the text of its JSON value. Quote characters at
// either end are removed; the rest must be at most 36 characters holding
// exactly 32 hexadecimal digits of either case, with "-" only between two
// bytes (before an even-numbered digit), so "-" may stand at the start, at
// the end and several in a row there. The empty text is not a UUID.
base::Result<Uuid> ParseRowUuid(std::string_view text);

}  // namespace cfgtables
