// VICI messages and packets as the IKE daemon speaks them.
//
// A message is an ordered list of elements: key/value pairs, lists of values
// and named sections (which are messages themselves). On the wire each
// element starts with a one-byte type; names carry a one-byte length, values
// a two-byte big-endian length. A packet is a one-byte packet type, for the
// named types a one-byte name length and the name, then the message; the
// stream carries each packet behind a four-byte big-endian length.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace vici {

// Largest packet the daemon accepts or sends (the length field's value).
inline constexpr std::size_t kMaxPacketSize = 512 * 1024;
// Deepest nesting of sections the decoder accepts.
inline constexpr int kMaxDepth = 64;

enum ElementType : uint8_t {
  kSectionStart = 1,
  kSectionEnd = 2,
  kKeyValue = 3,
  kListStart = 4,
  kListItem = 5,
  kListEnd = 6,
};

enum PacketType : uint8_t {
  kCmdRequest = 0,
  kCmdResponse = 1,
  kCmdUnknown = 2,
  kEventRegister = 3,
  kEventUnregister = 4,
  kEventConfirm = 5,
  kEventUnknown = 6,
  kEvent = 7,
};

// Whether packets of this type carry a name.
bool IsNamedPacket(uint8_t type);

class Message;

// One value of a message: a text, a list of texts or a section.
class Value {
 public:
  enum Kind { kText, kList, kSection };

  Value() = default;
  Value(std::string s) : kind_(kText), text_(std::move(s)) {}
  Value(const char* s) : kind_(kText), text_(s) {}
  Value(std::vector<std::string> l) : kind_(kList), list_(std::move(l)) {}
  Value(Message m);
  Value(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == kText; }
  bool IsList() const { return kind_ == kList; }
  bool IsSection() const { return kind_ == kSection; }
  const std::string& Text() const { return text_; }
  const std::vector<std::string>& List() const { return list_; }
  const Message& Section() const;
  Message& Section();

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = kText;
  std::string text_;
  std::vector<std::string> list_;
  std::shared_ptr<Message> section_;  // owned alone: copies are deep
};

class Message {
 public:
  Message() = default;

  // Sets a key; an existing key keeps its place and takes the new value.
  Message& Set(std::string key, Value v);
  // The value of a key, or nullptr.
  const Value* Get(std::string_view key) const;
  Value* Get(std::string_view key);
  bool Has(std::string_view key) const { return Get(key) != nullptr; }
  // The text of a key when it is a text, else "".
  std::string Text(std::string_view key) const;
  // Removes a key; true when it was there.
  bool Delete(std::string_view key);
  // The keys in order.
  std::vector<std::string> Keys() const;
  const std::vector<std::pair<std::string, Value>>& Elements() const { return elems_; }
  bool Empty() const { return elems_.empty(); }
  std::size_t Size() const { return elems_.size(); }

  // A readable form: "map[key:value list:[a b] sec:map[...]]".
  std::string String() const;

  // Checks that the message can be encoded: names of 1..255 bytes, values of
  // at most 65535 bytes, a size within kMaxPacketSize.
  base::Status Validate() const;
  // The wire form of the elements.
  base::Result<std::string> Encode() const;
  // Reads the elements of a whole buffer; every byte must belong to the
  // message, sections and lists must be closed.
  static base::Result<Message> Decode(std::string_view data);

  friend bool operator==(const Message& a, const Message& b) { return a.elems_ == b.elems_; }

 private:
  std::vector<std::pair<std::string, Value>> elems_;
};

// One packet of the stream (without its length field).
struct Packet {
  uint8_t type = kCmdRequest;
  std::string name;  // only for named types
  Message msg;
};

// The packet with its four-byte length in front, ready to write.
base::Result<std::string> EncodePacket(const Packet& p);
// Reads a packet from its bytes (the length field already taken off).
base::Result<Packet> DecodePacket(std::string_view data);

}  // namespace vici
