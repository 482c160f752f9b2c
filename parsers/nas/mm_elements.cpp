// How a 5GMM body passes over an element it does not keep.
#include <algorithm>
#include <span>

#include "parsers/nas/body.h"

namespace nas {

namespace {

// A TV element below 0x80 whose value has a fixed length, in the message that
// defines it: an IEI of this range is otherwise a TLV, whose length octet
// would here be a value octet.
struct FixedTv {
  MsgType msg;
  IEI iei;
  uint8_t valueLen;  // octets after the IEI
};

// UE to network, for every 5GMM message of that direction that the codec
// decodes (the fixed-length TV elements of TS 24.501 chapter 8).
constexpr FixedTv kUplinkTv[] = {
    {NAS_REGISTER_REQUEST, 0x52, 6},  // last visited registered TAI
    {NAS_ULNAS_TRANSPORT, 0x12, 1},   // PDU session ID
    {NAS_ULNAS_TRANSPORT, 0x59, 1},   // old PDU session ID
};

// Network to UE, likewise.
constexpr FixedTv kDownlinkTv[] = {
    {NAS_UETERM_DEREGISTER_REQUEST, 0x58, 1},  // 5GMM cause
    {NAS_AUTH_REQUEST, 0x21, 16},              // authentication parameter RAND
    {NAS_SECMODE_COMMAND, 0x57, 1},            // selected EPS NAS security algorithms
    {NAS_DLNAS_TRANSPORT, 0x12, 1},            // PDU session ID
    {NAS_DLNAS_TRANSPORT, 0x58, 1},            // 5GMM cause
};

std::span<const FixedTv> TableOf(MsgType msg) {
  switch (msg) {
    case NAS_REGISTER_REQUEST:
    case NAS_REGISTER_COMPLETE:
    case NAS_UEORIG_DEREGISTER_REQUEST:
    case NAS_UETERM_DEREGISTER_ACCEPT:
    case NAS_AUTH_RESPONSE:
    case NAS_AUTH_FAILURE:
    case NAS_IDENTITY_RESPONSE:
    case NAS_SECMODE_COMPLETE:
    case NAS_SECMODE_REJECT:
    case NAS_ULNAS_TRANSPORT: return kUplinkTv;
    default: return kDownlinkTv;
  }
}

}  // namespace

base::Result<size_t> SkipMmElement(MsgType msg, IEI iei, std::span<const uint8_t> after) {
  // Type 1 (half-octet value) and type 2 (type octet only) elements.
  if (iei & 0x80) return 0;
  size_t need = 0;
  const auto table = TableOf(msg);
  if (auto it = std::ranges::find_if(table, [&](const FixedTv& t) { return t.msg == msg && t.iei == iei; });
      it != table.end()) {
    need = it->valueLen;
  } else if ((iei & 0xF0) == 0x70) {  // TLV-E: two-octet length
    if (after.size() >= 2)
      need = 2 + (size_t{after[0]} << 8 | after[1]);
    else
      need = 2;
  } else {  // TLV: one-octet length
    need = after.empty() ? 1 : 1 + size_t{after[0]};
  }
  if (after.size() < need) {
    logger::Errorf("{}:Decode Failed: element {:#04x} needs {} octets, {} left", S(msg), iei, need, after.size());
    return TooShort();
  }
  return need;
}

}  // namespace nas
