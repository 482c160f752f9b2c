// Error values with Go's semantics: a nullable handle to an immutable text.
// Two errors are the same error only when they are the same object; catalogue
// errors are made once and compared by identity. Results travel as
// Result<T> (a std::expected<T, Error> that cannot be dropped unread).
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

// A value or an error. It is a std::expected with the whole of its interface;
// the only difference is that a caller cannot drop it without a word: either it
// looks at the error or it says through IgnoreError why the error does not
// matter there.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

// Two results compare as the std::expected they are (without this the value
// comparison of std::expected would take the other result for a value).
template <typename T>
bool operator==(const Result<T>& a, const Result<T>& b) {
  return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<T, Error>&>(b);
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

// The error of a Status, or no error.
inline Error ErrOf(const Status& s) { return s ? Error() : s.error(); }

// Drops a result on purpose. `why` tells the reader why going on without the
// error is right at that place (a best-effort clean-up, a failure that was
// logged where it happened, ...); it is the one way to discard a Status or a
// Result, so every dropped error can be found by name.
template <typename T>
inline void IgnoreError(const Result<T>& r, std::string_view why) {
  static_cast<void>(r);
  static_cast<void>(why);
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
