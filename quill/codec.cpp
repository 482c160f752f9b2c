#include "quill/codec.h"

#include <bit>
#include <cstring>

#include "quill/method_result.h"

namespace quill {

int64_t EncodableValue::LongValue() const {
  if (auto* i = std::get_if<int32_t>(this)) return *i;
  if (auto* l = std::get_if<int64_t>(this)) return *l;
  return 0;
}

int EncodableValue::Compare(const EncodableValue& a, const EncodableValue& b) {
  if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
  auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (a.index()) {
    case 0: return 0;
    case 1: return cmp(std::get<bool>(a), std::get<bool>(b));
    case 2: return cmp(std::get<int32_t>(a), std::get<int32_t>(b));
    case 3: return cmp(std::get<int64_t>(a), std::get<int64_t>(b));
    case 4: return cmp(std::get<double>(a), std::get<double>(b));
    case 5:
      return std::get<std::string>(a).compare(std::get<std::string>(b)) < 0   ? -1
             : std::get<std::string>(a).compare(std::get<std::string>(b)) > 0 ? 1
                                                                              : 0;
    case 6: {
      const auto& x = std::get<std::vector<uint8_t>>(a);
      const auto& y = std::get<std::vector<uint8_t>>(b);
      for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
      return cmp(x.size(), y.size());
    }
    case 7: {
      const auto& x = std::get<EncodableList>(a);
      const auto& y = std::get<EncodableList>(b);
      for (size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = Compare(x[i], y[i]); c != 0) return c;
      return cmp(x.size(), y.size());
    }
    case 8: {
      const auto& x = std::get<EncodableMap>(a);
      const auto& y = std::get<EncodableMap>(b);
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = Compare(i->first, j->first); c != 0) return c;
        if (int c = Compare(i->second, j->second); c != 0) return c;
      }
      return cmp(x.size(), y.size());
    }
  }
  return 0;
}

namespace {

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void Byte(uint8_t b) { out_.push_back(b); }
  template <typename T>
  void Raw(T v) {
    static_assert(std::endian::native == std::endian::little);
    uint8_t buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    out_.insert(out_.end(), buf, buf + sizeof(T));
  }
  void Bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void Size(size_t n) {
    if (n < 254) {
      Byte(static_cast<uint8_t>(n));
    } else if (n <= 0xffff) {
      Byte(254);
      Raw<uint16_t>(static_cast<uint16_t>(n));
    } else {
      Byte(255);
      Raw<uint32_t>(static_cast<uint32_t>(n));
    }
  }
  void Value(const EncodableValue& v) {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            Byte(uint8_t(ValueType::kNull));
          } else if constexpr (std::is_same_v<T, bool>) {
            Byte(uint8_t(x ? ValueType::kTrue : ValueType::kFalse));
          } else if constexpr (std::is_same_v<T, int32_t>) {
            Byte(uint8_t(ValueType::kInt32));
            Raw<int32_t>(x);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            Byte(uint8_t(ValueType::kInt64));
            Raw<int64_t>(x);
          } else if constexpr (std::is_same_v<T, double>) {
            Byte(uint8_t(ValueType::kFloat64));
            Raw<double>(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            Byte(uint8_t(ValueType::kString));
            Size(x.size());
            Bytes(x.data(), x.size());
          } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
            Byte(uint8_t(ValueType::kUInt8List));
            Size(x.size());
            Bytes(x.data(), x.size());
          } else if constexpr (std::is_same_v<T, EncodableList>) {
            Byte(uint8_t(ValueType::kList));
            Size(x.size());
            for (const auto& e : x) Value(e);
          } else if constexpr (std::is_same_v<T, EncodableMap>) {
            Byte(uint8_t(ValueType::kMap));
            Size(x.size());
            for (const auto& [k, e] : x) {
              Value(k);
              Value(e);
            }
          }
        },
        v.variant());
  }

 private:
  std::vector<uint8_t>& out_;
};

// Nesting deeper than this is refused rather than recursed into.
constexpr int kMaxDepth = 256;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool AtEnd() const { return pos_ == in_.size(); }

  base::Result<uint8_t> Byte() {
    if (pos_ >= in_.size()) return base::Failf("truncated message");
    return in_[pos_++];
  }
  template <typename T>
  base::Result<T> Raw() {
    if (in_.size() - pos_ < sizeof(T)) return base::Failf("truncated message");
    T v;
    std::memcpy(&v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  base::Result<size_t> Size() {
    auto b = Byte();
    if (!b) return base::Fail(b.error());
    if (*b < 254) return size_t(*b);
    if (*b == 254) {
      auto v = Raw<uint16_t>();
      if (!v) return base::Fail(v.error());
      return size_t(*v);
    }
    auto v = Raw<uint32_t>();
    if (!v) return base::Fail(v.error());
    return size_t(*v);
  }
  base::Result<std::span<const uint8_t>> Take(size_t n) {
    if (in_.size() - pos_ < n) return base::Failf("truncated message");
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  base::Result<EncodableValue> Value(int depth = 0) {
    if (depth > kMaxDepth) return base::Failf("message nested too deeply");
    auto t = Byte();
    if (!t) return base::Fail(t.error());
    switch (ValueType(*t)) {
      case ValueType::kNull: return EncodableValue();
      case ValueType::kTrue: return EncodableValue(true);
      case ValueType::kFalse: return EncodableValue(false);
      case ValueType::kInt32: {
        auto v = Raw<int32_t>();
        if (!v) return base::Fail(v.error());
        return EncodableValue(*v);
      }
      case ValueType::kInt64: {
        auto v = Raw<int64_t>();
        if (!v) return base::Fail(v.error());
        return EncodableValue(*v);
      }
      case ValueType::kFloat64: {
        auto v = Raw<double>();
        if (!v) return base::Fail(v.error());
        return EncodableValue(*v);
      }
      case ValueType::kString:
      case ValueType::kUInt8List: {
        auto n = Size();
        if (!n) return base::Fail(n.error());
        auto s = Take(*n);
        if (!s) return base::Fail(s.error());
        if (ValueType(*t) == ValueType::kString) return EncodableValue(std::string(s->begin(), s->end()));
        return EncodableValue(std::vector<uint8_t>(s->begin(), s->end()));
      }
      case ValueType::kList: {
        auto n = Size();
        if (!n) return base::Fail(n.error());
        EncodableList list;
        for (size_t i = 0; i < *n; ++i) {
          auto e = Value(depth + 1);
          if (!e) return base::Fail(e.error());
          list.push_back(std::move(*e));
        }
        return EncodableValue(std::move(list));
      }
      case ValueType::kMap: {
        auto n = Size();
        if (!n) return base::Fail(n.error());
        EncodableMap map;
        for (size_t i = 0; i < *n; ++i) {
          auto k = Value(depth + 1);
          if (!k) return base::Fail(k.error());
          auto e = Value(depth + 1);
          if (!e) return base::Fail(e.error());
          map[std::move(*k)] = std::move(*e);
        }
        return EncodableValue(std::move(map));
      }
    }
    return base::Failf("unknown type byte {}", *t);
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

constexpr uint8_t kEnvelopeSuccess = 0;
constexpr uint8_t kEnvelopeError = 1;

}  // namespace

const StandardMessageCodec& StandardMessageCodec::GetInstance() {
  static StandardMessageCodec codec;
  return codec;
}

std::vector<uint8_t> StandardMessageCodec::EncodeMessage(const EncodableValue& value) const {
  std::vector<uint8_t> out;
  Writer(out).Value(value);
  return out;
}

base::Result<EncodableValue> StandardMessageCodec::DecodeMessage(std::span<const uint8_t> bytes) const {
  Reader r(bytes);
  auto v = r.Value();
  if (!v) return v;
  if (!r.AtEnd()) return base::Failf("bytes left after the message");
  return v;
}

const StandardMethodCodec& StandardMethodCodec::GetInstance() {
  static StandardMethodCodec codec;
  return codec;
}

std::vector<uint8_t> StandardMethodCodec::EncodeMethodCall(const MethodCall& call) const {
  std::vector<uint8_t> out;
  Writer w(out);
  w.Value(EncodableValue(call.method));
  w.Value(call.arguments);
  return out;
}

base::Result<MethodCall> StandardMethodCodec::DecodeMethodCall(std::span<const uint8_t> bytes) const {
  Reader r(bytes);
  auto name = r.Value();
  if (!name) return base::Fail(name.error());
  auto* text = std::get_if<std::string>(&*name);
  if (!text) return base::Failf("method name is not a text");
  auto args = r.Value();
  if (!args) return base::Fail(args.error());
  if (!r.AtEnd()) return base::Failf("bytes left after the method call");
  return MethodCall{*text, std::move(*args)};
}

std::vector<uint8_t> StandardMethodCodec::EncodeSuccessEnvelope(const EncodableValue& result) const {
  std::vector<uint8_t> out;
  Writer w(out);
  w.Byte(kEnvelopeSuccess);
  w.Value(result);
  return out;
}

std::vector<uint8_t> StandardMethodCodec::EncodeErrorEnvelope(const std::string& code, const std::string& message,
                                                              const EncodableValue& details) const {
  std::vector<uint8_t> out;
  Writer w(out);
  w.Byte(kEnvelopeError);
  w.Value(EncodableValue(code));
  w.Value(message.empty() ? EncodableValue() : EncodableValue(message));
  w.Value(details);
  return out;
}

void StandardMethodCodec::DecodeAndProcessResponseEnvelope(std::span<const uint8_t> reply, MethodResult* result) const {
  if (!result) return;
  if (reply.empty()) {
    result->NotImplemented();
    return;
  }
  Reader r(reply);
  auto kind = r.Byte();
  auto bad = [&](const base::Error& e) { result->Error("bad-envelope", e.Text()); };
  if (*kind == kEnvelopeSuccess) {
    auto v = r.Value();
    if (!v) return bad(v.error());
    if (!r.AtEnd()) return bad(base::Error::New("bytes left after the reply"));
    result->Success(*v);
    return;
  }
  if (*kind == kEnvelopeError) {
    auto code = r.Value();
    if (!code) return bad(code.error());
    auto msg = r.Value();
    if (!msg) return bad(msg.error());
    auto details = r.Value();
    if (!details) return bad(details.error());
    if (!r.AtEnd()) return bad(base::Error::New("bytes left after the reply"));
    auto* c = std::get_if<std::string>(&*code);
    auto* m = std::get_if<std::string>(&*msg);
    if (!c) return bad(base::Error::New("error code is not a text"));
    result->Error(*c, m ? *m : std::string(), *details);
    return;
  }
  bad(base::Errorf("unknown reply kind {}", *kind));
}

}  // namespace quill
