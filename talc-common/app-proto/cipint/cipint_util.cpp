#include "talc-common/app-proto/cipint/cipint_util.h"

#include <google/protobuf/stubs/common.h>

namespace cipint {

SecHdrType GetSecHdrType(const NasEncDecReq* m) { return m ? m->sechdrtype() : PlainNas; }
uint32_t GetCount(const NasEncDecReq* m) { return m ? m->count() : 0; }
BearerID GetBearerID(const NasEncDecReq* m) { return m ? m->bearerid() : OnlyOneBearer; }
IntAlgo GetIntAlgo(const NasEncDecReq* m) { return m ? m->intalgo() : NIA0; }
EncAlgo GetEncAlgo(const NasEncDecReq* m) { return m ? m->encalgo() : NEA0; }
const std::string& GetKnasInt(const NasEncDecReq* m) {
  return m ? m->knasint() : google::protobuf::internal::GetEmptyStringAlreadyInited();
}
const std::string& GetKnasEnc(const NasEncDecReq* m) {
  return m ? m->knasenc() : google::protobuf::internal::GetEmptyStringAlreadyInited();
}

NasEncDecStatus GetStatus(const NasEncDecRsp* m) { return m ? m->status() : Ok; }
bool GetSecCtxtActivated(const NasEncDecRsp* m) { return m ? m->secctxtactivated() : false; }

}  // namespace cipint
