// Helpers over the generated protection request schema: getters that accept
// an absent message (and then give the field's zero value), the text of an
// enum number (its name, or the number in decimal when it has none) and the
// compact one-line text form of a message.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <google/protobuf/generated_enum_reflection.h>

#include "talc-common/app-proto/cipint/cipint.pb.h"

namespace cipint {

SecHdrType GetSecHdrType(const NasEncDecReq* m);
uint32_t GetCount(const NasEncDecReq* m);
BearerID GetBearerID(const NasEncDecReq* m);
IntAlgo GetIntAlgo(const NasEncDecReq* m);
EncAlgo GetEncAlgo(const NasEncDecReq* m);
const std::string& GetKnasInt(const NasEncDecReq* m);
const std::string& GetKnasEnc(const NasEncDecReq* m);

NasEncDecStatus GetStatus(const NasEncDecRsp* m);
bool GetSecCtxtActivated(const NasEncDecRsp* m);

// The name of an enum number; the number in decimal when it has no name.
std::string EnumNumberString(const google::protobuf::EnumDescriptor* d, int number);

template <typename E>
requires std::is_enum_v<E> std::string String(E v) {
  return EnumNumberString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(v));
}

// The compact one-line text form.
std::string String(const google::protobuf::Message& m);

}  // namespace cipint
