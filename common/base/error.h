// Error values with Go's semantics: a nullable handle to an immutable text.
// Two errors are the same error only when they are the same object; catalogue
// errors are made once and compared by identity. Results travel as
// std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;  // no error
  static Error New(std::string text) { return Error(std::make_shared<const Data>(Data{std::move(text), {}})); }
  // An error whose text is `text` and which also matches `cause` through Is().
  static Error Wrap(std::string text, Error cause) {
    return Error(std::make_shared<const Data>(Data{std::move(text), std::move(cause.d_)}));
  }

  explicit operator bool() const { return d_ != nullptr; }
  bool IsNil() const { return d_ == nullptr; }
  // The text of the error; "<nil>" for no error, as Go prints a nil error.
  const std::string& Text() const;
  // Go's errors.Is: this error or one it wraps is `target` (identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.d_ == b.d_; }

 private:
  struct Data {
    std::string text;
    std::shared_ptr<const Data> cause;
  };
  explicit Error(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

// fmt-formatted error, the counterpart of Go's fmt.Errorf without %w.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

// The error of a Status, or no error.
inline Error ErrOf(const Status& s) { return s ? Error() : s.error(); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
