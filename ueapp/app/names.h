// Names of the UE application's enumerations: each value's name stands in a
// table indexed by the value, String() reads it, and fmt prints the name.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace app {

// The name of `v` in `names`; "" for a value outside the table.
template <typename E, std::size_t N>
std::string NameIn(const std::array<const char*, N>& names, E v) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : "";
}

// The fmt formatter of an enumeration with a String(): a value prints as its
// name. Installed per enumeration as
//   template <> struct fmt::formatter<app::E> : app::NameFormatter<app::E> {};
template <typename E>
struct NameFormatter : fmt::formatter<std::string> {
  auto format(E v, fmt::format_context& ctx) const { return fmt::formatter<std::string>::format(String(v), ctx); }
};

}  // namespace app
