/*
 * Turns VICI messages into bytes and back, and wraps them in packets. A message is an ordered list
 * of named values, each a text, a list or a nested section, and the encoder and decoder both walk
 * that tree by recursion. EncodePacket puts a four-byte length in front of what it builds, while
 * DecodePacket expects the bytes after that length. Names, values, nesting depth and packet size
 * are limited, and a breach comes back as an error that says what was wrong.
 */
#include "nwu-vici/app/message.h"

#include <fmt/format.h>

namespace vici {

// These four types carry a name between the type byte and the message. Encoder and decoder both
// ask here, so the two layouts cannot drift apart.
bool IsNamedPacket(uint8_t type) {
  return type == kCmdRequest || type == kEventRegister || type == kEventUnregister || type == kEvent;
}

Value::Value(Message m) : kind_(kSection), section_(std::make_shared<Message>(std::move(m))) {}

// Copies the section itself and not just the pointer. Sharing it would let a change made through
// one value show up in the other.
Value::Value(const Value& o) : kind_(o.kind_), text_(o.text_), list_(o.list_) {
  if (o.section_) section_ = std::make_shared<Message>(*o.section_);
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The copy is complete before the old content goes. This matters when o lies inside this
    // value's own section, as it would be destroyed halfway through a direct assignment.
    Value tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Value::~Value() = default;

const Message& Value::Section() const {
  // Lets callers read a value that has no section as if it were an empty one. Being static, it
  // stays valid after the call.
  static const Message empty;
  return section_ ? *section_ : empty;
}

Message& Value::Section() {
  // Creates the section on first use but leaves kind_ alone. Encoding and printing go by kind_, so
  // a text value stays text even after this call.
  if (!section_) section_ = std::make_shared<Message>();
  return *section_;
}

bool operator==(const Value& a, const Value& b) {
  // Values of different kinds are never equal, so an empty text differs from an empty list.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::kText: return a.text_ == b.text_;
    case Value::kList: return a.list_ == b.list_;
    case Value::kSection: return a.Section() == b.Section();
  }
  return false;
}

Message& Message::Set(std::string key, Value v) {
  // A known key keeps its place and only its value changes: setting a=1, b=2, a=3 gives a=3, b=2.
  // Decoding also adds elements through here, so for a repeated key the last value wins.
  for (auto& e : elems_) {
    if (e.first == key) {
      e.second = std::move(v);
      return *this;
    }
  }
  elems_.emplace_back(std::move(key), std::move(v));
  return *this;
}

// The pointer leads into the message's own storage, so a later Set or Delete can make it invalid.
const Value* Message::Get(std::string_view key) const {
  for (const auto& e : elems_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value* Message::Get(std::string_view key) {
  for (auto& e : elems_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

std::string Message::Text(std::string_view key) const {
  const Value* v = Get(key);
  // A missing key, a list and a section all give an empty string, just as an empty text does. Use
  // Get where the difference matters.
  return v && v->IsText() ? v->Text() : std::string();
}

bool Message::Delete(std::string_view key) {
  for (auto it = elems_.begin(); it != elems_.end(); ++it) {
    if (it->first == key) {
      elems_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> Message::Keys() const {
  std::vector<std::string> out;
  out.reserve(elems_.size());
  for (const auto& e : elems_) out.push_back(e.first);
  return out;
}

// Meant for logs: a list a with x and y followed by b=1 gives map[a:[x y] b:1]. Nothing is
// escaped, so the text cannot be parsed back reliably.
std::string Message::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : elems_) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    switch (v.kind()) {
      case Value::kText: out += v.Text(); break;
      case Value::kList: {
        out += '[';
        for (std::size_t i = 0; i < v.List().size(); ++i) {
          if (i) out += ' ';
          out += v.List()[i];
        }
        out += ']';
        break;
      }
      case Value::kSection: out += v.Section().String(); break;
    }
  }
  out += ']';
  return out;
}

namespace {

// High byte first: 300 becomes 0x01 0x2c. Larger numbers than 0xffff would lose their upper bits,
// so callers run CheckValue beforehand.
void PutU16(std::string& out, std::size_t n) {
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

base::Status CheckName(const std::string& name) {
  // The length is sent in one byte, which allows 1 to 255. The error shows at most 32 characters
  // of the name.
  if (name.empty() || name.size() > 255)
    return base::Failf("vici: invalid name length {} for {:?}", name.size(), name.substr(0, 32));
  return {};
}

base::Status CheckValue(const std::string& name, const std::string& v) {
  if (v.size() > 0xffff) return base::Failf("vici: value of {} too long ({} bytes)", name, v.size());
  return {};
}

base::Status EncodeElems(const Message& m, std::string& out, int depth) {
  // The top level is depth 0 and each section adds one, so a message may nest exactly kMaxDepth
  // sections. On failure out holds a partial encoding that callers must drop.
  if (depth > kMaxDepth) return base::Failf("vici: sections nested deeper than {}", kMaxDepth);
  for (const auto& [k, v] : m.Elements()) {
    if (auto s = CheckName(k); !s) return s;
    switch (v.kind()) {
      case Value::kText:
        if (auto s = CheckValue(k, v.Text()); !s) return s;
        out += static_cast<char>(kKeyValue);
        out += static_cast<char>(k.size());
        out += k;
        PutU16(out, v.Text().size());
        out += v.Text();
        break;
      case Value::kList:
        out += static_cast<char>(kListStart);
        out += static_cast<char>(k.size());
        out += k;
        // Items have a length but no name; the name is written once, at the start of the list.
        for (const auto& item : v.List()) {
          if (auto s = CheckValue(k, item); !s) return s;
          out += static_cast<char>(kListItem);
          PutU16(out, item.size());
          out += item;
        }
        out += static_cast<char>(kListEnd);
        break;
      case Value::kSection:
        out += static_cast<char>(kSectionStart);
        out += static_cast<char>(k.size());
        out += k;
        if (auto s = EncodeElems(v.Section(), out, depth + 1); !s) return s;
        out += static_cast<char>(kSectionEnd);
        break;
    }
    // Checked after each element at every depth, so an oversized message is given up early and not
    // built to its end.
    if (out.size() > kMaxPacketSize) return base::Failf("vici: message larger than {} bytes", kMaxPacketSize);
  }
  return {};
}

// Reads elements from a buffer.
class Reader {
 public:
  // Keeps only a view, so the buffer must outlive the reader.
  explicit Reader(std::string_view d) : d_(d) {}
  bool Done() const { return pos_ >= d_.size(); }
  base::Result<uint8_t> Byte() {
    if (pos_ >= d_.size()) return base::Failf("vici: message truncated at offset {}", pos_);
    return static_cast<uint8_t>(d_[pos_++]);
  }
  base::Result<std::string> Name() {
    auto n = Byte();
    if (!n) return base::Fail(n.error());
    // The length byte has already been consumed, hence the minus one to report where it stood.
    if (*n == 0) return base::Failf("vici: empty name at offset {}", pos_ - 1);
    return Bytes(*n);
  }
  base::Result<std::string> Val() {
    if (d_.size() - pos_ < 2) return base::Failf("vici: message truncated at offset {}", pos_);
    // The bytes 0x01 0x2c give 300. The casts to uint8_t keep bytes above 0x7f from turning
    // negative where char is signed.
    std::size_t n = (static_cast<uint8_t>(d_[pos_]) << 8) | static_cast<uint8_t>(d_[pos_ + 1]);
    pos_ += 2;
    return Bytes(n);
  }
  std::size_t pos() const { return pos_; }

 private:
  base::Result<std::string> Bytes(std::size_t n) {
    // Compares with what is left and does not add n to pos_. The subtraction cannot wrap, because
    // pos_ only moves after a check like this one and never passes the end.
    if (d_.size() - pos_ < n) return base::Failf("vici: message truncated at offset {}", pos_);
    std::string s(d_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  std::string_view d_;
  std::size_t pos_ = 0;
};

// Reads elements into `m` until the end of the buffer (depth 0) or the end of
// the section (depth > 0).
base::Status DecodeElems(Reader& r, Message& m, int depth) {
  for (;;) {
    if (r.Done()) {
      // Running out of bytes is a normal end only at the top level; inside a section its end
      // marker is still due.
      if (depth > 0) return base::Failf("vici: section not closed at end of message");
      return {};
    }
    auto t = r.Byte();
    if (!t) return base::Fail(t.error());
    switch (*t) {
      case kSectionEnd:
        if (depth == 0) return base::Failf("vici: unexpected section end at offset {}", r.pos() - 1);
        return {};
      case kSectionStart: {
        // Tested before the recursion, so the input cannot drive the call depth beyond kMaxDepth.
        if (depth + 1 > kMaxDepth) return base::Failf("vici: sections nested deeper than {}", kMaxDepth);
        auto name = r.Name();
        if (!name) return base::Fail(name.error());
        Message sub;
        // The nested call consumes the section's end marker, so reading goes on here with the
        // element after it.
        if (auto s = DecodeElems(r, sub, depth + 1); !s) return s;
        m.Set(std::move(*name), Value(std::move(sub)));
        break;
      }
      case kKeyValue: {
        auto name = r.Name();
        if (!name) return base::Fail(name.error());
        auto v = r.Val();
        if (!v) return base::Fail(v.error());
        m.Set(std::move(*name), Value(std::move(*v)));
        break;
      }
      case kListStart: {
        auto name = r.Name();
        if (!name) return base::Fail(name.error());
        std::vector<std::string> items;
        for (;;) {
          auto it = r.Byte();
          if (!it) return base::Fail(it.error());
          if (*it == kListEnd) break;
          // Lists hold plain items only; a section, a key or another list inside one is refused.
          if (*it != kListItem) return base::Failf("vici: element type {} inside list at offset {}", *it, r.pos() - 1);
          auto v = r.Val();
          if (!v) return base::Fail(v.error());
          items.push_back(std::move(*v));
        }
        m.Set(std::move(*name), Value(std::move(items)));
        break;
      }
      default: return base::Failf("vici: unexpected element type {} at offset {}", *t, r.pos() - 1);
    }
  }
}

}  // namespace

base::Status Message::Validate() const {
  // Runs the real encoder and drops the bytes, so a message that passes here meets the same rules
  // as in Encode.
  std::string out;
  return EncodeElems(*this, out, 0);
}

base::Result<std::string> Message::Encode() const {
  std::string out;
  if (auto s = EncodeElems(*this, out, 0); !s) return base::Fail(s.error());
  return out;
}

base::Result<Message> Message::Decode(std::string_view data) {
  Reader r(data);
  // Filled in a local, so a failure partway gives the caller an error and never half a message.
  Message m;
  if (auto s = DecodeElems(r, m, 0); !s) return base::Fail(s.error());
  return m;
}

base::Result<std::string> EncodePacket(const Packet& p) {
  if (p.type > kEvent) return base::Failf("vici: unknown packet type {}", p.type);
  std::string body;
  body += static_cast<char>(p.type);
  if (IsNamedPacket(p.type)) {
    if (auto s = CheckName(p.name); !s) return base::Fail(s.error());
    body += static_cast<char>(p.name.size());
    body += p.name;
  }
  auto m = p.msg.Encode();
  if (!m) return base::Fail(m.error());
  body += *m;
  // The message was measured on its own; type and name add to it, so the sum has to be checked
  // again.
  if (body.size() > kMaxPacketSize) return base::Failf("vici: packet larger than {} bytes", kMaxPacketSize);
  std::string out;
  out.reserve(4 + body.size());
  // Counts the body without these four bytes. A "list-sas" request with an empty message has 1 + 1
  // + 8 = 10 bytes, so the prefix is 0 0 0 10.
  uint32_t n = static_cast<uint32_t>(body.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += body;
  return out;
}

base::Result<Packet> DecodePacket(std::string_view data) {
  if (data.empty()) return base::Failf("vici: empty packet");
  if (data.size() > kMaxPacketSize) return base::Failf("vici: packet larger than {} bytes", kMaxPacketSize);
  Packet p;
  p.type = static_cast<uint8_t>(data[0]);
  if (p.type > kEvent) return base::Failf("vici: unknown packet type {}", p.type);
  std::size_t pos = 1;
  if (IsNamedPacket(p.type)) {
    if (data.size() < 2) return base::Failf("vici: packet truncated in its name");
    std::size_t n = static_cast<uint8_t>(data[1]);
    // The type and length bytes take two, so a name of 8 needs at least 10 bytes. This check keeps
    // the substr calls inside the data.
    if (n == 0 || data.size() < 2 + n) return base::Failf("vici: packet truncated in its name");
    p.name = std::string(data.substr(2, n));
    pos = 2 + n;
  }
  // Nothing left after the header is valid and gives an empty message.
  auto m = Message::Decode(data.substr(pos));
  if (!m) return base::Fail(m.error());
  p.msg = std::move(*m);
  return p;
}

}  // namespace vici
