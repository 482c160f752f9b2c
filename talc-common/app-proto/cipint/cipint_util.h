// Helpers over the generated protection request schema: getters that accept
// an absent message (and then give the field's zero value). The text of an
// enum number and the one-line text form of a message are the shared ones of
// common/prototext, named here too.
#pragma once

#include <cstdint>
#include <string>

#include "common/prototext/prototext.h"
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

using prototext::EnumNumberString;
using prototext::String;

}  // namespace cipint
