/*
 * Encodes QoS information for the NWu link and the checkpoint, taking only the first QFI: with {7,
 * 8, 9}, QFI 7 is used.
 */
#include "nwu-vici/app/qosinfo.h"

namespace vici {

base::Status MarshalQosInfo(NWuWriter& w, const QosInfo5G& q) {
  // Must precede front(), which is undefined on an empty vector.
  if (q.QFIList.empty()) return base::Failf("MarshalQosInfo: no QFI in the QoS information");
  const auto octets = MarshalNWuQosInfo(q.PDUSessID, q.QFIList.front());
  w.Put(octets.data(), octets.size());
  return base::Ok();
}

base::Json QosInfoJson(const QosInfo5G& q) {
  base::Json j = base::Json::object();
  j["PDUSessID"] = q.PDUSessID;
  j["QFINum"] = q.QFINum;
  // A single number, not an array.
  j["QFIList"] = q.QFIList.empty() ? base::Json(nullptr) : base::Json(q.QFIList.front());
  j["DSCPIParams"] = q.DSCPIParams;
  j["NumOfAddQoSParams"] = q.NumOfAddQoSParams;
  j["AddQosParams"] = q.AddQosParams.empty() ? base::Json(nullptr) : base::Json(q.AddQosParams);
  return j;
}

}  // namespace vici
