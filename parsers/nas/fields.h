// Message bodies listed once. A body is a constexpr table (Body) of its
// elements: the mandatory ones in order, the optional ones with their IEI, each
// with its format (the codec) and the member it fills. EncodeBody writes the
// elements in the table's order; DecodeBody reads the mandatory part in order
// and walks the optional part, taking each IEI to the element that has it. The
// walk of a 5GMM body passes over the elements it does not keep by their
// format (SkipMmElement), whose fixed-length TV elements come from the same
// tables (FixedTv).
//
//   constexpr auto kReject = Describe<RegistrationReject>("RegistrationReject", NAS_REGISTER_REJECT,
//       NonEmpty(), Mand<Octet<>>(&RegistrationReject::MMCause).Then(LogMMCause),
//       Opt<RawLve>(0x78, &RegistrationReject::EapMessage).IfSet());
//   NAS_BODY(RegistrationReject, kReject)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "parsers/nas/body.h"
#include "parsers/nas/sm_body.h"

namespace nas::fields {

// The per-element steps are expanded into each body's encoder and decoder,
// where the table's entries are constants.
#define NAS_INLINE [[gnu::always_inline]] inline

// What a decoder gets besides the element's octets: the span, the message's
// name and the size of the whole body.
struct Ctx {
  Span* span;
  const char* msg;
  size_t bodySize;
};

using Octets = std::span<const uint8_t>;
using Taken = base::Result<size_t>;

// ---- codecs: how one element is written (with its IEI when not 0) and read
// (from the octets after its IEI). kTv is the value length of a TV element
// whose length is fixed, 0 for every other format. ----

// An element type with its own Encode(buf, iei) (or Encode(buf) when it writes
// its one IEI itself) and Decode(data): V, LV, LV-E, TLV, TLV-E.
struct Own {
  static constexpr size_t kTv = 0;
  template <typename T>
  static Taken Enc(const T& v, std::span<uint8_t> b, IEI iei) {
    if constexpr (requires { v.Encode(b, iei); })
      return v.Encode(b, iei);
    else
      return v.Encode(b);
  }
  template <typename T>
  static Taken Dec(T& v, Ctx&, uint8_t, Octets a) {
    return v.Decode(a);
  }
};

// An octet string held as hexadecimal text: LV / TLV (N = 0) or N octets.
template <size_t N>
struct Hex {
  static constexpr size_t kTv = N;
  static Taken Enc(const HexString& v, std::span<uint8_t> b, IEI iei) { return v.Encode(b, iei, N); }
  static Taken Dec(HexString& v, Ctx&, uint8_t, Octets a) { return v.Decode(a, N); }
};

// One octet (the bits of Mask): V, or TV after the IEI.
template <uint8_t Mask = 0xFF>
struct Octet {
  static constexpr size_t kTv = 1;
  template <typename T>
  static Taken Enc(const T& v, std::span<uint8_t> b, IEI iei) {
    Writer w(b);
    NAS_TRY(w.PutIei(iei));
    NAS_TRY(w.Put(static_cast<uint8_t>(v) & Mask));
    return w.Size();
  }
  template <typename T>
  static Taken Dec(T& v, Ctx&, uint8_t, Octets a) {
    if (a.empty()) return TooShort();
    v = T(a[0] & Mask);
    return 1;
  }
};

// A type-1 element: IEI in the upper half of its octet, the value (a bool: its
// bit 1) in the lower; written with the value's bits of Mask.
template <uint8_t Mask = 0x0F>
struct Nibble {
  static constexpr size_t kTv = 0;
  template <typename T>
  static Taken Enc(const T& v, std::span<uint8_t> b, IEI iei) {
    Writer w(b);
    NAS_TRY(w.Put(static_cast<uint8_t>(iei << 4 | (static_cast<uint8_t>(v) & Mask))));
    return 1;
  }
  template <typename T>
  static Taken Dec(T& v, Ctx&, uint8_t iei, Octets) {
    if constexpr (std::is_same_v<T, bool>)
      v = iei & 0x01;
    else
      v = T(iei & 0x0F);
    return 0;
  }
};

// A type-1 element type that writes its own octet and reads it whole.
struct OwnNibble {
  static constexpr size_t kTv = 0;
  template <typename T>
  static Taken Enc(const T& v, std::span<uint8_t> b, IEI) {
    return v.Encode(b);
  }
  template <typename T>
  static Taken Dec(T& v, Ctx&, uint8_t iei, Octets) {
    const uint8_t octet[1] = {iei};
    (void)v.Decode(octet);
    return 0;
  }
};

// An octet string in a plain vector: [IEI] two-octet length, octets.
struct RawLve {
  static constexpr size_t kTv = 0;
  static Taken Enc(const std::vector<uint8_t>& v, std::span<uint8_t> b, IEI iei) {
    if (v.size() > 0xFFFF) return EncodeFailed();
    Writer w(b);
    NAS_TRY(w.PutIei(iei));
    NAS_TRY(w.PutU16(static_cast<uint16_t>(v.size())));
    NAS_TRY(w.PutBytes(v));
    return w.Size();
  }
  static Taken Dec(std::vector<uint8_t>& v, Ctx&, uint8_t, Octets a) {
    ByteBuffer e;
    auto r = e.Decode(a);
    if (r) v = std::move(e);
    return r;
  }
};

// An NSSAI: IEI, length, each S-NSSAI as LV (decoding appends).
struct Nssai {
  static constexpr size_t kTv = 0;
  static Taken Enc(const std::vector<SNssai>& v, std::span<uint8_t> b, IEI iei) { return EncodeNssai(b, iei, v); }
  static Taken Dec(std::vector<SNssai>& v, Ctx& c, uint8_t, Octets a) { return DecodeNssai(c.span, a, v); }
};

// ---- the entries of a table ----

enum class Kind : uint8_t { Mand, Opt, Half, Skip, Hook, Need };
enum class Dir : uint8_t { Both, EncodeOnly, DecodeOnly };
// How a failed element decode is logged: not at all, as "<name>:Decode Failed"
// (line and span event), as "<name>:Decode failed: <error>" (line, span event
// and error), or as "<message>:Decode Failed: Length:<octets left>".
enum class Log : uint8_t { Quiet, Event, Error, Length };

template <typename T>
struct Unwrap {
  using type = T;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
};
template <typename T>
inline constexpr bool kIsOptional = !std::is_same_v<typename Unwrap<T>::type, T>;

// No function: a hook side or an after-decode step that an entry does not have.
struct NoFn {};

// An element of message M held in a member of type T, written and read by
// codec C; F is called with the value after a successful decode.
template <typename M, typename T, typename C, typename F = NoFn>
struct Elem {
  using Value = typename Unwrap<T>::type;
  Kind kind;
  IEI iei;  // the upper half for a type-1 element; 0 for a mandatory one
  T M::*member;
  const char* name = nullptr;
  Log log = Log::Quiet;
  const char* encFail = nullptr;  // logged for any encode failure, which becomes ErrEncodeFailed
  bool ifSet = false;  // written only when set (not empty, not 0)
  Dir dir = Dir::Both;
  F then{};

  // Logs a failed decode under `n` as `l` says.
  constexpr Elem Named(const char* n, Log l) const {
    Elem e = *this;
    e.name = n;
    e.log = l;
    return e;
  }
  constexpr Elem EncFail(const char* text) const {
    Elem e = *this;
    e.encFail = text;
    return e;
  }
  // Called with the value after a successful decode (its log line).
  template <typename G>
  constexpr Elem<M, T, C, G> Then(G g) const {
    return {kind, iei, member, name, log, encFail, ifSet, dir, g};
  }
  constexpr Elem IfSet() const {
    Elem e = *this;
    e.ifSet = true;
    return e;
  }
  constexpr Elem ReadOnly() const {
    Elem e = *this;
    e.dir = Dir::DecodeOnly;
    return e;
  }
  constexpr Elem WriteOnly() const {
    Elem e = *this;
    e.dir = Dir::EncodeOnly;
    return e;
  }
};

// A TV element of fixed length that the message does not keep.
struct SkipTv {
  Kind kind = Kind::Skip;
  IEI iei;
  size_t len;
};

// A rule of the mandatory part that no codec states (two values in one octet,
// a check before encoding): enc(const M&, Writer&) writes (or checks) at its
// place, dec(M&, Ctx&, Octets) reads at the cursor and returns the octets it
// used. Either may be NoFn.
template <typename M, typename E, typename D>
struct Hook {
  Kind kind = Kind::Hook;
  E enc;
  D dec;
};
template <typename M, typename E, typename D>
constexpr Hook<M, E, D> HookOf(E enc, D dec) {
  return {Kind::Hook, enc, dec};
}
// A check before encoding.
template <typename M, typename E>
constexpr Hook<M, E, NoFn> Check(E enc) {
  return {Kind::Hook, enc, {}};
}
// A step of decoding that reads nothing.
template <typename M, typename D>
constexpr Hook<M, NoFn, D> OnDecode(D dec) {
  return {Kind::Hook, {}, dec};
}

// At this place of decoding, fewer than n octets of body fail with
// ErrTooShortToParse, logged as "<message>:Decode Failed: Length:<size>".
struct Need {
  Kind kind = Kind::Need;
  size_t n;
};

template <typename C = Own, typename M, typename T>
constexpr Elem<M, T, C> Mand(T M::*m) {
  return {Kind::Mand, 0, m};
}
template <typename C = Own, typename M, typename T>
constexpr Elem<M, T, C> Opt(IEI iei, T M::*m) {
  return {Kind::Opt, iei, m};
}
template <typename C = Nibble<>, typename M, typename T>
constexpr Elem<M, T, C> Half(uint8_t upper, T M::*m) {
  return {Kind::Half, upper, m};
}
constexpr SkipTv Skip(IEI iei, size_t len) { return {Kind::Skip, iei, len}; }
constexpr Need NonEmpty(size_t n = 1) { return {Kind::Need, n}; }

enum class Family : uint8_t { MM, SM };

template <typename M, typename... E>
struct Body {
  const char* name;
  MsgType type;
  Family family;
  const char* ieiDebug;  // when set, each IEI of the walk is logged at debug level after this text
  std::tuple<E...> fields;
};

template <typename M, typename... E>
constexpr Body<M, E...> Describe(const char* name, MsgType type, E... e) {
  return {name, type, Family::MM, nullptr, {e...}};
}
template <typename M, typename... E>
constexpr Body<M, E...> DescribeSm(const char* name, MsgType type, E... e) {
  return {name, type, Family::SM, nullptr, {e...}};
}
template <typename M, typename... E>
constexpr Body<M, E...> WithIeiDebug(Body<M, E...> b, const char* text) {
  b.ieiDebug = text;
  return b;
}

template <typename M, typename T, typename C, typename F>
constexpr C Codec(const Elem<M, T, C, F>&) {
  return {};
}

// The value length of the fixed-length TV element `iei` of body b; 0 when the
// body has none.
template <typename B>
constexpr size_t FixedTv(const B& b, IEI iei) {
  size_t n = 0;
  auto one = [&](const auto& x) {
    using X = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<X, SkipTv>) {
      if (x.iei == iei) n = x.len;
    } else if constexpr (requires { x.member; }) {
      if (x.kind == Kind::Opt && x.iei == iei && decltype(Codec(x))::kTv != 0) n = decltype(Codec(x))::kTv;
    }
  };
  std::apply([&](const auto&... e) { (one(e), ...); }, b.fields);
  return n;
}

// ---- the encoder ----

template <typename T>
bool IsSet(const T& v) {
  if constexpr (kIsOptional<T>)
    return v.has_value();
  else if constexpr (requires { v.empty(); })
    return !v.empty();
  else
    return v != T{};
}

template <typename M, typename T, typename C, typename F>
NAS_INLINE base::Status Put(const Elem<M, T, C, F>& e, const M& m, Writer& w) {
  using V = typename Elem<M, T, C, F>::Value;
  if constexpr (!requires(const V& v, std::span<uint8_t> b) { C::Enc(v, b, IEI{}); }) {
    return {};  // an element this side only reads
  } else {
  if (e.dir == Dir::DecodeOnly) return {};
  const T& f = m.*e.member;
  if constexpr (kIsOptional<T>) {
    if (!f) return {};
  }
  if (e.ifSet && !IsSet(f)) return {};
  const auto& v = [&]() -> const auto& {
    if constexpr (kIsOptional<T>)
      return *f;
    else
      return f;
  }();
  auto r = C::Enc(v, w.Rest(), e.iei);
  if (!r && e.encFail != nullptr) {
    logger::Error(e.encFail);
    return EncodeFailed();
  }
  return w.Add(r);
  }
}
template <typename M, typename E, typename D>
NAS_INLINE base::Status Put(const Hook<M, E, D>& h, const M& m, Writer& w) {
  if constexpr (std::is_same_v<E, NoFn>)
    return {};
  else
    return h.enc(m, w);
}
template <typename M>
base::Status Put(const SkipTv&, const M&, Writer&) {
  return {};
}
template <typename M>
base::Status Put(const Need&, const M&, Writer&) {
  return {};
}

// Writes the body of m by the table D.
template <const auto& D, typename M>
base::Result<size_t> EncodeBody(const M& m, std::span<uint8_t> buf) {
  TraceScope trace(D.name, "Encode", true);
  Writer w(buf);
  base::Status s;
  auto one = [&](const auto& e) {
    auto r = Put(e, m, w);
    if (r) return true;
    s = std::move(r);
    return false;
  };
  std::apply([&](const auto&... e) { (void)(one(e) && ...); }, D.fields);
  if (!s) return base::Fail(s.error());
  return w.Size();
}

// ---- the decoder ----

// Logs a failed element decode as the entry says.
template <typename E>
void Failed(const E& e, const Ctx& c, const base::Error& err, size_t left) {
  switch (e.log) {
    case Log::Quiet: break;
    case Log::Event:
      logger::Errorf("{}:Decode Failed", e.name);
      LogEventSpan(c.span, "{}:Decode Failed", e.name);
      break;
    case Log::Error:
      logger::Errorf("{}:Decode failed: {}", e.name, err);
      LogErrorSpan(c.span, err, "{}:Decode failed", e.name);
      break;
    case Log::Length: logger::Errorf("{}:Decode Failed: Length:{}", c.msg, left); break;
  }
}

// Reads element e from `after` into m: true with the octets it used in `used`,
// or false with the error in `err` (logged as the entry says).
template <typename M, typename T, typename C, typename F>
NAS_INLINE bool Into(const Elem<M, T, C, F>& e, M& m, Ctx& c, uint8_t iei, Octets after, size_t& used,
                     base::Error& err) {
  T& f = m.*e.member;
  Taken r = [&] {
    if constexpr (kIsOptional<T>) {
      typename Elem<M, T, C, F>::Value v{};
      Taken d = C::Dec(v, c, iei, after);
      if (d) f = std::move(v);
      return d;
    } else {
      return C::Dec(f, c, iei, after);
    }
  }();
  if (!r) [[unlikely]] {
    Failed(e, c, r.error(), after.size());
    err = r.error();
    return false;
  }
  used = *r;
  if constexpr (!std::is_same_v<F, NoFn>) {
    if constexpr (kIsOptional<T>)
      e.then(*f);
    else
      e.then(f);
  }
  return true;
}

// The mandatory part: each entry reads at `pos` and moves it; false with the
// error in `err` ends the decode.
template <typename M, typename T, typename C, typename F>
NAS_INLINE bool Head(const Elem<M, T, C, F>& e, M& m, Ctx& c, Octets body, size_t& pos, base::Error& err) {
  if (e.kind != Kind::Mand || e.dir == Dir::EncodeOnly) return true;
  size_t used = 0;
  if (!Into(e, m, c, 0, body.subspan(pos), used, err)) return false;
  pos += used;
  return true;
}
template <typename M, typename E, typename D>
NAS_INLINE bool Head(const Hook<M, E, D>& h, M& m, Ctx& c, Octets body, size_t& pos, base::Error& err) {
  if constexpr (std::is_same_v<D, NoFn>) {
    return true;
  } else {
    auto r = h.dec(m, c, body.subspan(pos));
    if (!r) {
      err = r.error();
      return false;
    }
    pos += *r;
    return true;
  }
}
template <typename M>
NAS_INLINE bool Head(const Need& n, M&, Ctx& c, Octets body, size_t& pos, base::Error& err) {
  if (body.size() - pos >= n.n) return true;
  logger::Errorf("{}:Decode Failed: Length:{}", c.msg, body.size());
  err = talerrors::ErrTooShortToParse;
  return false;
}
template <typename M>
NAS_INLINE bool Head(const SkipTv&, M&, Ctx&, Octets, size_t&, base::Error&) {
  return true;
}

// The optional part: whether e is the element of this IEI.
template <typename E>
constexpr bool Is(const E& e, uint8_t iei) {
  if constexpr (requires { e.member; })
    return e.dir != Dir::EncodeOnly &&
           ((e.kind == Kind::Opt && e.iei == iei) || (e.kind == Kind::Half && (iei >> 4) == e.iei));
  else
    return false;
}

template <typename E>
constexpr bool Walked(const E& e) {
  if constexpr (requires { e.member; })
    return (e.kind == Kind::Opt || e.kind == Kind::Half) && e.dir != Dir::EncodeOnly;
  else
    return e.kind == Kind::Skip;
}

// What the walk did with one IEI.
enum class Found : uint8_t { No, Read, Failed };

// Reads the element of the optional part that has this IEI; Found::No when
// none has it.
template <const auto& D, size_t I = 0, typename M>
NAS_INLINE Found Find(M& m, Ctx& c, uint8_t iei, Octets after, size_t& used, base::Error& err) {
  if constexpr (I == std::tuple_size_v<decltype(D.fields)>) {
    return Found::No;
  } else {
    const auto& e = std::get<I>(D.fields);
    if constexpr (requires { e.member; }) {
      if (Is(e, iei)) return Into(e, m, c, iei, after, used, err) ? Found::Read : Found::Failed;
    }
    return Find<D, I + 1>(m, c, iei, after, used, err);
  }
}

// Whether two entries of the walk have the same IEI (the second could never be read).
template <typename B>
constexpr bool WalkIeisRepeat(const B& b) {
  uint16_t keys[std::tuple_size_v<decltype(b.fields)> + 1] = {};
  size_t n = 0;
  bool repeat = false;
  auto one = [&](const auto& e) {
    if constexpr (requires { e.iei; }) {
      if (!Walked(e)) return;
      const uint16_t k = e.kind == Kind::Half ? 0x100 | e.iei : e.iei;
      for (size_t i = 0; i < n; ++i) repeat = repeat || keys[i] == k;
      keys[n++] = k;
    }
  };
  std::apply([&](const auto&... e) { (one(e), ...); }, b.fields);
  return repeat;
}

// Reads the body into m by the table D.
template <const auto& D, typename M>
base::Status DecodeBody(M& m, Span* span, Octets body) {
  static_assert(!WalkIeisRepeat(D), "an IEI is listed twice in the optional part of a body");
  TraceScope trace(D.name, "Decode", true);
  Ctx c{span, D.name, body.size()};
  size_t pos = 0;
  base::Error err;
  const bool ok = std::apply([&](const auto&... e) { return (Head(e, m, c, body, pos, err) && ...); }, D.fields);
  if (!ok) return base::Fail(std::move(err));
  constexpr bool kWalks = std::apply([](const auto&... e) { return (Walked(e) || ...); }, D.fields);
  if constexpr (kWalks) {
    // The octet at pos is an IEI; an element the body keeps is read, any
    // other is passed over by its format.
    while (pos < body.size()) {
      const uint8_t iei = body[pos];
      const Octets after = body.subspan(pos + 1);
      if (D.ieiDebug != nullptr) logger::Debugf("{}{:x}", D.ieiDebug, iei);
      size_t used = 0;
      switch (Find<D>(m, c, iei, after, used, err)) {
        case Found::Read: pos += 1 + used; continue;
        case Found::Failed: return base::Fail(std::move(err));
        case Found::No: break;
      }
      if constexpr (D.family == Family::SM) {
        auto r = smbody::SkipElement(iei, after);
        if (!r) {
          ++pos;  // not an element: passed over octet by octet
          continue;
        }
        if (!*r) return base::Fail(r->error());
        pos += 1 + **r;
      } else {
        auto r = SkipMmElement(D.type, iei, after, FixedTv(D, iei));
        if (!r) return base::Fail(r.error());
        pos += 1 + *r;
      }
    }
  }
  return {};
}

}  // namespace nas::fields

#undef NAS_INLINE

// Defines Class::Encode and Class::Decode by the table `desc`.
#define NAS_BODY(Class, desc)                                                                    \
  base::Result<size_t> Class::Encode(Span*, std::span<uint8_t> buf) const {                       \
    return ::nas::fields::EncodeBody<desc>(*this, buf);                                          \
  }                                                                                              \
  base::Status Class::Decode(Span* span, std::span<const uint8_t> body) {                         \
    return ::nas::fields::DecodeBody<desc>(*this, span, body);                                   \
  }
