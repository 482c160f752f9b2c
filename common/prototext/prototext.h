// Text of protocol buffer values, shared by every schema package of the tree:
// the text of an enum number (its name, or the number in decimal when the enum
// has no name for it, where the generated `..._Name` gives empty text) and the
// compact one-line text form of a message.
#pragma once

#include <string>
#include <type_traits>

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

namespace prototext {

// The name of an enum number; the number in decimal when it has no name (or
// when there is no descriptor).
std::string EnumNumberString(const google::protobuf::EnumDescriptor* d, int number);

// The text of a value of a generated enum, named or not.
template <typename E>
requires google::protobuf::is_proto_enum<E>::value std::string String(E v) {
  return EnumNumberString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(v));
}

// The compact one-line text form of a message; an enum number without a name
// shows in decimal.
std::string String(const google::protobuf::Message& m);

}  // namespace prototext
