// Fuzzes the decoder of the NWu link's datagrams as the endpoint takes them:
// cut to the read buffer, decoded, handed on when a context id is found. A
// decoded message encodes again to exactly the octets it was read from and
// decodes to the same message; nothing is read past the datagram (the
// sanitizer sees the input's own bounds).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/utils/logger/log.h"
#include "nwu-vici/app/nwu_msg.h"
#include "nwu-vici/app/udp_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    logger::SetLevel(logger::PanicLevel);
    return true;
  }();
  (void)quiet;
  std::span<const uint8_t> in(data, std::min(size, vici::kNWuReadBufferLen));

  vici::NWuReader r(in);
  vici::VICIUDPMsg m;
  if (vici::UnMarshalTxRxMsg(r, m)) {
    if (m.aTLV.size() != m.numTlvs) std::abort();
    for (const auto& item : m.aTLV) {
      if (item.aVal.size() != item.aLen) std::abort();
    }
    vici::NWuWriter w;
    if (!vici::MarshalTxRxMsg(w, m)) std::abort();
    const auto& out = w.Bytes();
    std::size_t used = in.size() - r.Remaining();
    if (out.size() != used || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
    vici::NWuReader again(out);
    vici::VICIUDPMsg m2;
    if (!vici::UnMarshalTxRxMsg(again, m2) || !(m2 == m) || again.Remaining() != 0) std::abort();
    if (m.aTLV.size() >= 2) {
      base::IgnoreError(vici::UnMarshalChildResult(m.aTLV[1].aVal),
                        "any second TLV may be short; only a crash or a sanitizer report counts");
    }
  }

  // The endpoint's handling: a dispatched message has a whole context id.
  static vici::VICIUDPServer server("127.0.0.1:0", [](uint64_t ctx, vici::VICIUDPMsg msg, const vici::UDPAddr&) {
    int idx = vici::VICIUtils::GetAttrIndex(msg.numTlvs, msg.aTLV, vici::AttrContextID);
    if (idx < 0 || msg.aTLV[idx].aVal.size() < 4) std::abort();
    if (vici::VICIUtils::GetContextIdFromBytes(msg.aTLV[idx].aVal) != ctx) std::abort();
  });
  base::IgnoreError(server.udpHandleRxMsg(in, vici::UDPAddr{}), "only a crash or a sanitizer report counts here, not whether the octets decode");
  return 0;
}
