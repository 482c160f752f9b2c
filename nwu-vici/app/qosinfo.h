// The 5G QoS information of the child SA a VICI session is creating: kept in
// the session's data (and its checkpoint) and sent to the NWu side in 5 octets.
#pragma once

#include <cstdint>
#include <vector>

#include "common/base/error.h"
#include "common/base/json.h"
#include "nwu-vici/app/nwu_msg.h"

namespace vici {

struct QosInfo5G {
  uint8_t PDUSessID = 0;              // PDU session identity
  uint8_t QFINum = 0;                 // number of QFIs
  std::vector<uint8_t> QFIList;       // the QFIs (one entry)
  uint8_t DSCPIParams = 0;            // always 0
  uint8_t NumOfAddQoSParams = 0;      // always 0
  std::vector<uint8_t> AddQosParams;  // additional QoS parameters; never set
  friend bool operator==(const QosInfo5G&, const QosInfo5G&) = default;
};

// Writes the 5 octets of the NWu link: PDU session identity, the number of
// QFIs (1), the first QFI, and two zero octets. Fails, writing nothing, when
// the information holds no QFI.
base::Status MarshalQosInfo(NWuWriter& w, const QosInfo5G& q);

// The checkpoint's object: "PDUSessID", "QFINum", "QFIList" (the first QFI as
// a number, or null), "DSCPIParams", "NumOfAddQoSParams", "AddQosParams"
// (null while unset), in that order.
base::Json QosInfoJson(const QosInfo5G& q);

}  // namespace vici
