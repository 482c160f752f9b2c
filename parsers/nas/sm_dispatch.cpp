#include "parsers/nas/sm_dispatch.h"

#include "parsers/nas/pdu_session.h"

namespace nas {

std::unique_ptr<MessageBase> NewSmMessageBody(uint8_t messageType) {
  switch (messageType) {
    case NAS_PDU_SESS_EST_REQ: return std::make_unique<PduSessionEstReq>();
    case NAS_PDU_SESS_EST_ACPT: return std::make_unique<PduSessionEstAccept>();
    case NAS_PDU_SESS_EST_REJ: return std::make_unique<PduSessionEstReject>();
    case NAS_PDU_SESS_MOD_REQ: return std::make_unique<PduSessionModRequest>();
    case NAS_PDU_SESS_MOD_REJ: return std::make_unique<PduSessionModReject>();
    case NAS_PDU_SESS_MOD_CMD: return std::make_unique<PduSessionModCmd>();
    case NAS_PDU_SESS_MOD_CMPL: return std::make_unique<PduSessionModComplete>();
    case NAS_PDU_SESS_MOD_CMD_REJ: return std::make_unique<PduSessionModCmdReject>();
    case NAS_PDU_SESS_REL_REQ: return std::make_unique<PduSessionRelReq>();
    case NAS_PDU_SESS_REL_REJ: return std::make_unique<PduSessionRelRej>();
    case NAS_PDU_SESS_REL_CMD: return std::make_unique<PduSessionRelCmd>();
    case NAS_PDU_SESS_REL_CMPL: return std::make_unique<PduSessionRelCmpl>();
    default: return nullptr;  // authentication and status messages have no body record
  }
}

}  // namespace nas
