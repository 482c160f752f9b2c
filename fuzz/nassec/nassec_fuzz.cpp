// Feeds outside PDUs (and messages) to the NAS protection entry point. The
// first octets choose the request; the rest is the data. An encode that
// succeeds must decode back to its message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/utils/logger/log.h"
#include "talc-common/app-proto/cipint/cipint.pb.h"
#include "talc-common/crypto/nas_security.h"

using talc::common::TalcCipIntMsgType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  if (size < 8) return 0;
  cipint::NasEncDecReq req;
  req.set_sechdrtype(static_cast<cipint::SecHdrType>(data[1] & 0x07));
  req.set_intalgo(static_cast<cipint::IntAlgo>(data[2] & 0x03));
  req.set_encalgo(static_cast<cipint::EncAlgo>(data[3] & 0x03));
  req.set_count(uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7]);
  req.set_bearerid(static_cast<cipint::BearerID>((data[0] >> 3) & 0x03));
  req.set_knasint("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  req.set_knasenc("00112233445566778899aabbccddeeff");
  const auto op = static_cast<TalcCipIntMsgType>(data[0] & 0x07);
  // A fresh buffer of exactly the data's length, so a read past its end shows.
  std::vector<uint8_t> body(data + 8, data + size);
  auto r = talc::crypto::NasEncodeDecode(&req, op, std::span<const uint8_t>(body));

  const bool isEncode = op == TalcCipIntMsgType::CipIntMsgTypeEncUL || op == TalcCipIntMsgType::CipIntMsgTypeEncDL;
  if (isEncode && r.Status == cipint::Ok && r.Bytes) {
    const auto dec = op == TalcCipIntMsgType::CipIntMsgTypeEncUL ? TalcCipIntMsgType::CipIntMsgTypeDecUL
                                                                 : TalcCipIntMsgType::CipIntMsgTypeDECDL;
    std::vector<uint8_t> pdu = *r.Bytes;
    auto back = talc::crypto::NasEncodeDecode(&req, dec, std::span<const uint8_t>(pdu));
    if (back.Status != cipint::Ok || !back.Bytes || *back.Bytes != body) std::abort();
  }
  return 0;
}
