// Fuzzes the decoder of the local EAP-5G link: one datagram as the plug-in
// sends it, the EAP-5G header of its EAP TLV and the EAP completion and child
// SA status readers over its second TLV. A decoded message must encode again
// and decode to the same two TLVs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/utils/logger/log.h"
#include "ueapp/app/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, size);
  (void)app::LogDatagram(in);
  app::ByteReader r(in);
  app::N3iwfEap5gUDPMsg m;
  if (!app::unMarshalUDPMsg(r, m)) return 0;
  if (m.numTlvs < 2 || m.aTLV.size() != m.numTlvs) std::abort();
  for (int i = 0; i < 2; ++i) {
    if (m.aTLV[i].aVal.size() != m.aTLV[i].aLen) std::abort();
  }
  (void)app::udpGetContextID(m.aTLV[0].aVal);

  const auto& value = m.aTLV[1].aVal;
  app::ByteReader hr(value);
  app::N3iwfEap5gEapHeader hdr;
  if (app::unMarshalEap5gHeader(hr, hdr)) {
    app::ByteWriter hw;
    if (!app::marshalEap5gHeader(hw, hdr)) std::abort();
    if (hw.Bytes().size() != app::Eap5gHeaderLen || !std::equal(hw.Bytes().begin(), hw.Bytes().end(), value.begin())) {
      std::abort();
    }
  }
  app::IkeSaParams p;
  base::IgnoreError(app::ReadIkeSaParams(value, p), "any input may be short; only a crash or a sanitizer report counts");
  (void)app::Unit32IPAddrToString(p.nasIP);
  (void)app::Unit32IPAddrToString_reverse(p.ueIP);
  (void)app::convUint32PortToUint16Port(p.nasPort);
  app::NWuChildResult c;
  base::IgnoreError(app::ReadNWuChildResult(value, c), "any input may be short; only a crash or a sanitizer report counts");

  // Two TLVs written again read back the same.
  app::N3iwfEap5gUDPMsg two = m;
  two.numTlvs = 2;
  two.aTLV.resize(2);
  app::ByteWriter w;
  if (!app::marshalUDPMsg(w, two)) std::abort();
  app::ByteReader r2(w.Bytes());
  app::N3iwfEap5gUDPMsg back;
  if (!app::unMarshalUDPMsg(r2, back)) std::abort();
  if (back.msgID != m.msgID || back.msgLen != m.msgLen || r2.Remaining() != 0) std::abort();
  for (int i = 0; i < 2; ++i) {
    if (back.aTLV[i].aType != m.aTLV[i].aType || back.aTLV[i].aVal != m.aTLV[i].aVal) std::abort();
  }
  return 0;
}
