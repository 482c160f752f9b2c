// Helpers that every NAS element and body codec uses:
//  - NAS_TRACE(type, op): logs "Entering type:op" now and "Exiting type:op" on
//    every way out, at trace level (costs one atomic load when trace is off).
//  - Writer: a bounds-checked cursor over an encode buffer; running out of room
//    fails with ErrEncodeFailed.
//  - Need(data, n): ErrTooShortToParse unless `data` holds n octets.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "common/base/error.h"
#include "common/utils/logger/log.h"
#include "talmw/talerrors/talerrors.h"

namespace nas {

class TraceScope {
 public:
  [[gnu::always_inline]] TraceScope(std::string_view type, std::string_view op, bool exit) : type_(type), op_(op), exit_(exit) {
    if (logger::IsEnabled(logger::TraceLevel)) logger::Tracef("Entering {}:{}", type_, op_);
  }
  [[gnu::always_inline]] ~TraceScope() {
    if (exit_ && logger::IsEnabled(logger::TraceLevel)) logger::Tracef("Exiting {}:{}", type_, op_);
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  std::string_view type_, op_;
  bool exit_;
};

#define NAS_TRACE_CAT2(a, b) a##b
#define NAS_TRACE_CAT(a, b) NAS_TRACE_CAT2(a, b)
// "Entering" and "Exiting" lines.
#define NAS_TRACE(type, op) ::nas::TraceScope NAS_TRACE_CAT(nas_trace_, __LINE__)(type, op, true)
// "Entering" line only.
#define NAS_TRACE_ENTER(type, op) ::nas::TraceScope NAS_TRACE_CAT(nas_trace_, __LINE__)(type, op, false)

// Returns the error of a Status or Result expression from the enclosing function.
#define NAS_TRY(expr)                                                     \
  do {                                                                    \
    if (auto nas_s_ = (expr); !nas_s_) return base::Fail(nas_s_.error()); \
  } while (0)

inline std::unexpected<base::Error> EncodeFailed() { return base::Fail(talerrors::ErrEncodeFailed); }
inline std::unexpected<base::Error> TooShort() { return base::Fail(talerrors::ErrTooShortToParse); }

// Writes into a caller's buffer from its first octet; every Put fails with
// ErrEncodeFailed once the buffer is full (nothing is written past its end).
class Writer {
 public:
  explicit Writer(std::span<uint8_t> buf) : buf_(buf) {}

  [[gnu::always_inline]] base::Status Put(uint8_t v) {
    if (n_ >= buf_.size()) return EncodeFailed();
    buf_[n_++] = v;
    return {};
  }
  base::Status PutU16(uint16_t v) {
    if (buf_.size() - n_ < 2) return EncodeFailed();
    buf_[n_++] = static_cast<uint8_t>(v >> 8);
    buf_[n_++] = static_cast<uint8_t>(v);
    return {};
  }
  base::Status PutBytes(std::span<const uint8_t> b) {
    if (buf_.size() - n_ < b.size()) return EncodeFailed();
    if (!b.empty()) std::memcpy(buf_.data() + n_, b.data(), b.size());
    n_ += b.size();
    return {};
  }
  // Writes the IEI unless it is 0.
  [[gnu::always_inline]] base::Status PutIei(uint8_t iei) { return iei != 0 ? Put(iei) : base::Status{}; }
  // Runs an element encoder on the rest of the buffer and moves past what it wrote.
  template <typename R>
  [[gnu::always_inline]] base::Status Add(const R& r) {
    if (!r) return base::Fail(r.error());
    n_ += *r;
    return {};
  }
  // Reserves one octet (a length to fill in later) and returns its index.
  base::Result<size_t> Reserve() {
    if (n_ >= buf_.size()) return EncodeFailed();
    return n_++;
  }
  void Set(size_t idx, uint8_t v) { buf_[idx] = v; }
  std::span<uint8_t> Rest() const { return buf_.subspan(n_); }
  size_t Size() const { return n_; }

 private:
  std::span<uint8_t> buf_;
  size_t n_ = 0;
};

inline base::Status Need(std::span<const uint8_t> data, size_t n) {
  if (data.size() < n) return TooShort();
  return {};
}

// What a skip rule of the optional part returns: "not an element here" (the
// walk moves by one octet) and "used n octets after the IEI".
inline std::optional<base::Result<size_t>> NotMine() { return std::nullopt; }
inline std::optional<base::Result<size_t>> Used(base::Result<size_t> r) { return r; }

}  // namespace nas
