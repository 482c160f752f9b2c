#include "nwu-vici/app/nwu_msg.h"

#include <cstring>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"

namespace vici {

bool NWuReader::Take(uint8_t* out, std::size_t n) {
  if (Remaining() < n) return false;
  if (n > 0) std::memcpy(out, data_.data() + off_, n);
  off_ += n;
  return true;
}

namespace {

// What a short read reports: nothing left, or only part of the value.
base::Status ReadFailed(std::size_t have) {
  base::Error e = base::Error::New(have == 0 ? "EOF" : "unexpected EOF");
  logger::Trace("Error N3iwfEap5gUdpServer, ReadBinary failed");
  logger::Tracef("Rx Error: {}", e);
  return base::Fail(e);
}

template <typename T>
base::Status ReadNumber(NWuReader& r, T& v) {
  uint8_t raw[sizeof(T)];
  if (!r.Take(raw, sizeof(T))) return ReadFailed(r.Remaining());
  T n = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) n = static_cast<T>((n << 8) | raw[i]);
  v = n;
  return base::Ok();
}

template <typename T>
base::Status WriteNumber(NWuWriter& w, T v) {
  uint8_t raw[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) raw[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
  w.Put(raw, sizeof(T));
  return base::Ok();
}

}  // namespace

base::Status VICIUtils::N3iwfReadBinary(NWuReader& r, uint8_t& v) { return ReadNumber(r, v); }
base::Status VICIUtils::N3iwfReadBinary(NWuReader& r, uint16_t& v) { return ReadNumber(r, v); }
base::Status VICIUtils::N3iwfReadBinary(NWuReader& r, uint32_t& v) { return ReadNumber(r, v); }

base::Status VICIUtils::N3iwfReadBinary(NWuReader& r, std::vector<uint8_t>& v) {
  if (r.Remaining() < v.size()) return ReadFailed(r.Remaining());
  r.Take(v.data(), v.size());
  return base::Ok();
}

base::Status VICIUtils::N3iwfWriteBinary(NWuWriter& w, uint8_t v) { return WriteNumber(w, v); }
base::Status VICIUtils::N3iwfWriteBinary(NWuWriter& w, uint16_t v) { return WriteNumber(w, v); }
base::Status VICIUtils::N3iwfWriteBinary(NWuWriter& w, uint32_t v) { return WriteNumber(w, v); }

base::Status VICIUtils::N3iwfWriteBinary(NWuWriter& w, const std::vector<uint8_t>& v) {
  w.Put(v.data(), v.size());
  return base::Ok();
}

std::vector<uint8_t> VICIUtils::ConvUint64ToBytes(uint64_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

uint64_t VICIUtils::GetContextIdFromBytes(std::span<const uint8_t> b) {
  uint64_t id = 0;
  if (b.size() >= 4) id = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  logger::Tracef("Rx Context ID (Bytes): {}, Rx Ctxt ID (uint64): {}", base::Hex(b.data(), b.size()), id);
  return id;
}

int VICIUtils::GetAttrIndex(uint8_t numAttr, const std::vector<AttrEnumerator>& items, uint8_t aType) {
  logger::Trace("VICIUDPServer:GetAttributes`");
  std::size_t n = std::min<std::size_t>(numAttr, items.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (items[i].aType == aType) {
      logger::Tracef("N3iwfEap5gEapCtxId : Tlv idx: {}", i);
      return static_cast<int>(i);
    }
  }
  return -1;
}

uint16_t VICIUtils::GetTlvLength(const std::vector<AttrEnumerator>& items, uint8_t numTlvs) {
  uint16_t sum = 0;
  std::size_t n = std::min<std::size_t>(numTlvs, items.size());
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<uint16_t>(sum + kNWuItemHeaderLen + items[i].aLen);
  return sum;
}

base::Status UnMarshalTxRxMsg(NWuReader& r, VICIUDPMsg& msg) {
  using U = VICIUtils;
  msg.aTLV.clear();
  base::Status s = U::N3iwfReadBinary(r, msg.msgID);
  if (s) s = U::N3iwfReadBinary(r, msg.reserved);
  if (s) s = U::N3iwfReadBinary(r, msg.msgLen);
  if (s) s = U::N3iwfReadBinary(r, msg.numTlvs);
  if (!s) return base::Failf("header: {}", s.error());
  for (unsigned i = 0; i < msg.numTlvs; ++i) {
    AttrEnumerator item;
    if (auto s = U::N3iwfReadBinary(r, item.aType); !s) {
      return base::Failf("item {} of {}: {}", i + 1, msg.numTlvs, s.error());
    }
    if (auto s = U::N3iwfReadBinary(r, item.aLen); !s) {
      return base::Failf("item {} of {}: {}", i + 1, msg.numTlvs, s.error());
    }
    // The value is sized only once the datagram is known to hold it.
    if (r.Remaining() < item.aLen) {
      base::IgnoreError(ReadFailed(r.Remaining()), "only its trace lines are wanted; the error below says more");
      return base::Failf("item {} of {}: value of {} octets runs past the end ({} left)", i + 1, msg.numTlvs, item.aLen,
                         r.Remaining());
    }
    item.aVal.resize(item.aLen);
    base::IgnoreError(U::N3iwfReadBinary(r, item.aVal), "the length was checked above");
    msg.aTLV.push_back(std::move(item));
  }
  return base::Ok();
}

base::Status MarshalTxRxMsg(NWuWriter& w, const VICIUDPMsg& msg) {
  using U = VICIUtils;
  if (msg.aTLV.size() < msg.numTlvs) {
    return base::Failf("message announces {} items but holds {}", msg.numTlvs, msg.aTLV.size());
  }
  for (std::size_t i = 0; i < msg.numTlvs; ++i) {
    if (msg.aTLV[i].aLen != msg.aTLV[i].aVal.size()) {
      return base::Failf("item {}: length {} but {} octets of value", i + 1, msg.aTLV[i].aLen, msg.aTLV[i].aVal.size());
    }
  }
  base::IgnoreError(U::N3iwfWriteBinary(w, msg.msgID), "a write to memory does not fail");
  base::IgnoreError(U::N3iwfWriteBinary(w, msg.reserved), "a write to memory does not fail");
  base::IgnoreError(U::N3iwfWriteBinary(w, msg.msgLen), "a write to memory does not fail");
  base::IgnoreError(U::N3iwfWriteBinary(w, msg.numTlvs), "a write to memory does not fail");
  for (std::size_t i = 0; i < msg.numTlvs; ++i) {
    base::IgnoreError(U::N3iwfWriteBinary(w, msg.aTLV[i].aType), "a write to memory does not fail");
    base::IgnoreError(U::N3iwfWriteBinary(w, msg.aTLV[i].aLen), "a write to memory does not fail");
    base::IgnoreError(U::N3iwfWriteBinary(w, msg.aTLV[i].aVal), "a write to memory does not fail");
  }
  return base::Ok();
}

VICIUDPMsg NewVICIUDPMsg(uint8_t msgID, uint64_t ctxID, std::vector<uint8_t> payload) {
  VICIUDPMsg m;
  m.msgID = msgID;
  m.numTlvs = 2;
  AttrEnumerator ctx{AttrContextID, 4, VICIUtils::ConvUint64ToBytes(ctxID)};
  // A payload longer than a length field can say is cut to what it can say.
  if (payload.size() > 0xFFFF) payload.resize(0xFFFF);
  AttrEnumerator body{AttrPayload, static_cast<uint16_t>(payload.size()), std::move(payload)};
  m.aTLV = {std::move(ctx), std::move(body)};
  m.msgLen = static_cast<uint16_t>(kNWuHeaderLen + VICIUtils::GetTlvLength(m.aTLV, m.numTlvs));
  return m;
}

std::vector<uint8_t> EncodeVICIUDPMsg(const VICIUDPMsg& msg) {
  NWuWriter w;
  if (!MarshalTxRxMsg(w, msg)) return {};
  return w.Take();
}

base::Result<NWuChildResult> UnMarshalChildResult(std::span<const uint8_t> payload) {
  if (payload.size() < kNWuChildResultLen) {
    return base::Failf("child result of {} octets, {} needed", payload.size(), kNWuChildResultLen);
  }
  NWuReader r(payload);
  NWuChildResult out;
  uint8_t status = 0;
  base::IgnoreError(VICIUtils::N3iwfReadBinary(r, status), "the length was checked above");
  base::IgnoreError(VICIUtils::N3iwfReadBinary(r, out.IKEChildID), "the length was checked above");
  base::IgnoreError(VICIUtils::N3iwfReadBinary(r, out.UPIPAddress), "the length was checked above");
  out.Status = static_cast<NWuStatus>(status);
  return out;
}

std::vector<uint8_t> MarshalChildResult(const NWuChildResult& r) {
  NWuWriter w;
  base::IgnoreError(VICIUtils::N3iwfWriteBinary(w, static_cast<uint8_t>(r.Status)), "a write to memory does not fail");
  base::IgnoreError(VICIUtils::N3iwfWriteBinary(w, r.IKEChildID), "a write to memory does not fail");
  base::IgnoreError(VICIUtils::N3iwfWriteBinary(w, r.UPIPAddress), "a write to memory does not fail");
  return w.Take();
}

std::vector<uint8_t> MarshalNWuQosInfo(uint8_t pduSessID, uint8_t qfi) { return {pduSessID, 1, qfi, 0, 0}; }

}  // namespace vici
