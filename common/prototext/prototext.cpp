#include "common/prototext/prototext.h"

#include <google/protobuf/descriptor.h>

namespace prototext {

std::string EnumNumberString(const google::protobuf::EnumDescriptor* d, int number) {
  if (d != nullptr) {
    if (const auto* v = d->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

std::string String(const google::protobuf::Message& m) { return m.ShortDebugString(); }

}  // namespace prototext
