#include "nwu-vici/app/qosinfo.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tale-common/app-proto/taledge/taledgeproto.h"

namespace vici {
namespace {

// The QoS information of a child SA request as the session builds it: the low
// 8 bits of the PDU session identity and of the flow's QFI, one QFI.
QosInfo5G FromRequest(const taledgeproto::CreateChildSAReq& req) {
  QosInfo5G q;
  q.PDUSessID = static_cast<uint8_t>(req.pdusessid());
  q.QFINum = 1;
  q.QFIList = {static_cast<uint8_t>(req.qosflowitem().qfi())};
  return q;
}

TEST(QosInfo5G, MarshalsFiveOctets) {
  struct Case {
    uint32_t pdu_sess_id;
    uint32_t qfi;
    bool is_default;
    std::vector<uint8_t> want;
  } cases[] = {
      {5, 9, false, {0x05, 0x01, 0x09, 0x00, 0x00}},
      {5, 9, true, {0x05, 0x01, 0x09, 0x00, 0x00}},  // the default flag is not read
      {261, 9, false, {0x05, 0x01, 0x09, 0x00, 0x00}},
      {255, 63, false, {0xff, 0x01, 0x3f, 0x00, 0x00}},
      {0, 0x1ff, false, {0x00, 0x01, 0xff, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    taledgeproto::CreateChildSAReq req;
    req.set_pdusessid(c.pdu_sess_id);
    req.mutable_qosflowitem()->set_qfi(c.qfi);
    req.set_isdefaultchildsa(c.is_default);
    NWuWriter w;
    ASSERT_TRUE(MarshalQosInfo(w, FromRequest(req))) << c.pdu_sess_id;
    EXPECT_EQ(w.Bytes(), c.want) << c.pdu_sess_id << "/" << c.qfi;
  }
}

TEST(QosInfo5G, OneQfiOctetWhateverTheCount) {
  QosInfo5G q;
  q.PDUSessID = 1;
  q.QFINum = 3;
  q.QFIList = {7, 8, 9};
  NWuWriter w;
  ASSERT_TRUE(MarshalQosInfo(w, q));
  EXPECT_EQ(w.Bytes(), (std::vector<uint8_t>{0x01, 0x01, 0x07, 0x00, 0x00}));

  // Written after what the writer holds already.
  ASSERT_TRUE(MarshalQosInfo(w, q));
  EXPECT_EQ(w.Bytes().size(), 10u);
}

TEST(QosInfo5G, NoQfiIsAnErrorAndWritesNothing) {
  QosInfo5G q;  // as a session holds it before any request
  q.PDUSessID = 5;
  NWuWriter w;
  auto st = MarshalQosInfo(w, q);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "MarshalQosInfo: no QFI in the QoS information");
  EXPECT_TRUE(w.Bytes().empty());
}

TEST(QosInfo5G, CheckpointObject) {
  QosInfo5G empty;
  EXPECT_EQ(QosInfoJson(empty).dump(),
            R"({"PDUSessID":0,"QFINum":0,"QFIList":null,"DSCPIParams":0,"NumOfAddQoSParams":0,"AddQosParams":null})");
  taledgeproto::CreateChildSAReq req;
  req.set_pdusessid(261);
  req.mutable_qosflowitem()->set_qfi(9);
  EXPECT_EQ(QosInfoJson(FromRequest(req)).dump(),
            R"({"PDUSessID":5,"QFINum":1,"QFIList":9,"DSCPIParams":0,"NumOfAddQoSParams":0,"AddQosParams":null})");
}

}  // namespace
}  // namespace vici
