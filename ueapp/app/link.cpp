/*
 * Turns datagrams of the local EAP-5G link into structs and back, and decides how much of them may
 * be logged. Incoming bytes pass through a ByteReader whose cursor moves only when a field is
 * there in full, so each read carries on where the last one ended and a short datagram surfaces as
 * a failed status. Outgoing messages are appended to a ByteWriter in the same field order, which
 * Fields lists once for both directions. RefusalLog stands apart and keeps its counters under its
 * own lock.
 */
#include "ueapp/app/link.h"

#include <concepts>
#include <cstring>
#include <utility>
#include <type_traits>

#include <fmt/format.h>

#include "common/base/gofmt.h"
#include "common/utils/logger/log.h"

namespace app {

void RefusalLog::Refuse(const std::string& why) {
  uint64_t n = 0;
  {
    std::lock_guard l(mu_);
    ++total_;
    ++unlogged_;
    const base::TimePoint now = base::Now();
    if (last_ && now >= *last_ && now - *last_ < base::Second) return;
    last_ = now;
    n = std::exchange(unlogged_, 0);
  }
  // Written after the lock is released, so that a slow log does not hold up other callers; n was
  // fixed under the lock.
  logger::Errorf("{} refused: {} (last: {})", what_, n, why);
}

uint64_t RefusalLog::Total() const {
  std::lock_guard l(mu_);
  return total_;
}

bool ByteReader::Take(uint8_t* out, std::size_t n) {
  if (Remaining() < n) return false;
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) std::memcpy(out, data_.data() + off_, n);
  off_ += n;
  return true;
}

namespace {

base::Status ReadFailed(std::size_t want, std::size_t have) {
  base::Error e = base::Errorf("unexpected EOF: {} bytes wanted, {} left", want, have);
  logger::Error("Error UEUDPServer, ReadBinary failed");
  logger::Errorf("Rx Error: {}", e);
  return base::Fail(e);
}

}  // namespace

template <typename T>
requires std::is_unsigned_v<T> base::Status N3iwfReadBinary(ByteReader& b, T& p) {
  uint8_t raw[sizeof(T)];
  if (!b.Take(raw, sizeof(T))) return ReadFailed(sizeof(T), b.Remaining());
  T v = 0;
  // The bytes 01 F4 read as uint16_t give 0x01 and then 0x01F4, which is 500. p is assigned only
  // after the loop, so a failed read leaves it alone.
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | raw[i]);
  p = v;
  return base::Ok();
}

base::Status N3iwfReadBinary(ByteReader& b, std::vector<uint8_t>& p) {
  // The caller sets the length by sizing p beforehand; an empty p reads nothing and succeeds.
  if (b.Remaining() < p.size()) return ReadFailed(p.size(), b.Remaining());
  b.Take(p.data(), p.size());
  return base::Ok();
}

template <typename T>
requires std::is_unsigned_v<T> base::Status N3iwfWriteBinary(ByteWriter& b, T p) {
  uint8_t raw[sizeof(T)];
  // Highest byte first: 500 as uint16_t is shifted by 8 and then by 0, giving 01 F4.
  for (std::size_t i = 0; i < sizeof(T); ++i) raw[i] = static_cast<uint8_t>(p >> (8 * (sizeof(T) - 1 - i)));
  b.Put(raw, sizeof(T));
  return base::Ok();
}

base::Status N3iwfWriteBinary(ByteWriter& b, const std::vector<uint8_t>& p) {
  b.Put(p.data(), p.size());
  return base::Ok();
}

// The header only declares the templates, so other files can link only against the widths
// instantiated here.
template base::Status N3iwfReadBinary<uint8_t>(ByteReader&, uint8_t&);
template base::Status N3iwfReadBinary<uint16_t>(ByteReader&, uint16_t&);
template base::Status N3iwfReadBinary<uint32_t>(ByteReader&, uint32_t&);
template base::Status N3iwfWriteBinary<uint8_t>(ByteWriter&, uint8_t);
template base::Status N3iwfWriteBinary<uint16_t>(ByteWriter&, uint16_t);
template base::Status N3iwfWriteBinary<uint32_t>(ByteWriter&, uint32_t);

bool CarriesKey(uint8_t msgID) { return msgID == Eap5gMsgSetKey || msgID == Eap5gMsgSetKeyResponse; }

std::string LogValue(const std::vector<uint8_t>& v, bool secret) {
  if (secret) return fmt::format("<{} bytes withheld>", v.size());
  return base::GoList(v);
}

std::string LogDatagram(std::span<const uint8_t> buf) {
  bool secret = !buf.empty() && CarriesKey(buf[0]);
  // The types of the first two TLVs, where the datagram has them.
  std::size_t off = 5;
  // A TLV is looked at only if its three header bytes lie inside the buffer. A first TLV at 5 with
  // length 4 puts the second at 5 + 3 + 4 = 12; a length that points past the end stops the loop.
  for (int i = 0; i < 2 && !secret && off + 3 <= buf.size(); ++i) {
    if (buf[off] == TlvKey) secret = true;
    off += 3 + ((static_cast<std::size_t>(buf[off + 1]) << 8) | buf[off + 2]);
  }
  if (secret) return fmt::format("<{} bytes withheld>", buf.size());
  return base::Hex(buf.data(), buf.size());
}

namespace {

// The fixed fields of a layout, listed once in wire order; the reader and the
// writer walk that list.
template <typename V, typename M>
requires std::same_as<std::remove_const_t<M>, N3iwfEap5gUDPMsg>
void Fields(V& f, M& m) {
  f(m.msgID);
  f(m.reserved);
  f(m.msgLen);
  f(m.numTlvs);
}

template <typename V, typename H>
requires std::same_as<std::remove_const_t<H>, N3iwfEap5gEapHeader>
void Fields(V& f, H& h) {
  f(h.code);
  f(h.identifier);
  f(h.length);
  f(h.eapType);
  f(h.vendorID);
  f(h.vendorType);
  f(h.messageID);
  f(h.spare);
}

// Reads the fields in order; the first failure stops it.
struct FieldReader {
  ByteReader& b;
  base::Status st{};

  template <typename T>
  void operator()(T& v) {
    if (st) st = N3iwfReadBinary(b, v);
  }
};

struct FieldWriter {
  ByteWriter& b;

  template <typename T>
  void operator()(T v) {
    base::IgnoreError(N3iwfWriteBinary(b, v), "a write to memory does not fail");
  }
};

template <typename R>
base::Status ReadFields(ByteReader& b, R& rec) {
  FieldReader r{b};
  Fields(r, rec);
  return r.st;
}

template <typename R>
void WriteFields(ByteWriter& b, const R& rec) {
  FieldWriter w{b};
  Fields(w, rec);
}

base::Status ReadTlv(ByteReader& rbuf, attrTlvType& tlv) {
  if (auto s = N3iwfReadBinary(rbuf, tlv.aType); !s) return s;
  if (auto s = N3iwfReadBinary(rbuf, tlv.aLen); !s) return s;
  // The size of aVal tells the read how many bytes to take, so it must be set from aLen first. If
  // the datagram is too short, the value stays all zeros and the read fails.
  tlv.aVal.assign(tlv.aLen, 0);
  return N3iwfReadBinary(rbuf, tlv.aVal);
}

}  // namespace

base::Status unMarshalUDPMsg(ByteReader& rbuf, N3iwfEap5gUDPMsg& rmsg) {
  if (auto s = ReadFields(rbuf, rmsg); !s) return s;
  logger::Debugf("Rx num of Tlvs : {}", rmsg.numTlvs);
  // This check also guarantees that aTLV[0] and aTLV[1] exist below, as the vector gets numTlvs
  // entries.
  if (rmsg.numTlvs < 2) return base::Failf("message with {} TLVs", rmsg.numTlvs);
  rmsg.aTLV.assign(rmsg.numTlvs, attrTlvType{});
  // A set-key message hides both values; in other messages only a key TLV's own value is hidden.
  bool secretMsg = CarriesKey(rmsg.msgID);
  attrTlvType& first = rmsg.aTLV[0];
  if (auto s = ReadTlv(rbuf, first); !s) return s;
  logger::Debugf("aType 1 :{}", first.aType);
  logger::Debugf("aLen 1 :{}", first.aLen);
  logger::Debugf("attribute buffer 1 :{}", LogValue(first.aVal, secretMsg || first.aType == TlvKey));
  attrTlvType& second = rmsg.aTLV[1];
  if (auto s = ReadTlv(rbuf, second); !s) return s;
  logger::Debugf("aType 2:{}", second.aType);
  logger::Debugf("aLen 2:{}", second.aLen);
  logger::Debugf("attribute buffer 2:{}", LogValue(second.aVal, secretMsg || second.aType == TlvKey));
  return base::Ok();
}

base::Status marshalUDPMsg(ByteWriter& rbuf, const N3iwfEap5gUDPMsg& rmsg) {
  WriteFields(rbuf, rmsg);
  logger::Debugf("Tx num of Tlvs : {}", rmsg.numTlvs);
  // numTlvs and each aLen go out as the caller set them and are not derived from the vectors, so
  // they must agree, as they do in a message from NewTwoTlvMsg.
  for (std::size_t i = 0; i < rmsg.aTLV.size() && i < 2; ++i) {
    const attrTlvType& t = rmsg.aTLV[i];
    base::IgnoreError(N3iwfWriteBinary(rbuf, t.aType), "a write to memory does not fail");
    base::IgnoreError(N3iwfWriteBinary(rbuf, t.aLen), "a write to memory does not fail");
    base::IgnoreError(N3iwfWriteBinary(rbuf, t.aVal), "a write to memory does not fail");
  }
  if (!rmsg.aTLV.empty()) {
    const auto& v = rmsg.aTLV[0].aVal;
    bool secret = CarriesKey(rmsg.msgID) || rmsg.aTLV[0].aType == TlvKey;
    logger::Debugf("aTLV[0]: VAL {}", secret ? LogValue(v, true) : fmt::format("{:02x}", fmt::join(v, " ")));
  }
  return base::Ok();
}

N3iwfEap5gUDPMsg NewTwoTlvMsg(uint8_t msgID, const std::string& contextID, uint8_t secondType,
                              std::vector<uint8_t> secondValue) {
  N3iwfEap5gUDPMsg m;
  m.msgID = msgID;
  m.numTlvs = 2;
  attrTlvType ctx;
  ctx.aType = TlvContextID;
  ctx.aVal.assign(contextID.begin(), contextID.end());
  ctx.aLen = static_cast<uint16_t>(ctx.aVal.size());
  attrTlvType second;
  second.aType = secondType;
  second.aLen = static_cast<uint16_t>(secondValue.size());
  second.aVal = std::move(secondValue);
  // Five header bytes plus three per TLV: a 4-byte context id and a 10-byte value give 5 + 7 + 13
  // = 25. Computed before the moves below empty both TLVs; the total has to fit 16 bits.
  m.msgLen = static_cast<uint16_t>(5 + (3 + ctx.aVal.size()) + (3 + second.aVal.size()));
  m.aTLV = {std::move(ctx), std::move(second)};
  return m;
}

N3iwfEap5gContextID udpGetContextID(const std::vector<uint8_t>& buf) {
  N3iwfEap5gContextID id;
  id.identifier.assign(buf.begin(), buf.end());
  id.ikeIdx = 0;
  logger::Errorf("RxContxt ID: {}, String ctxt ID:{}", base::GoList(buf), id.identifier);
  return id;
}

base::Status unMarshalEap5gHeader(ByteReader& rbuf, N3iwfEap5gEapHeader& hdr) {
  if (auto s = ReadFields(rbuf, hdr); !s) return s;
  logger::Debugf("Spare :{}", hdr.spare);
  return base::Ok();
}

base::Status marshalEap5gHeader(ByteWriter& rbuf, const N3iwfEap5gEapHeader& hdr) {
  WriteFields(rbuf, hdr);
  return base::Ok();
}

base::Status ReadIkeSaParams(std::span<const uint8_t> value, IkeSaParams& p) {
  ByteReader r(value);
  p = IkeSaParams{};
  // The pointers stand in wire order, four bytes each. A 10-byte value fills ikeID and ueIP and
  // then fails at nasIP with two bytes left.
  for (uint32_t* f : {&p.ikeID, &p.ueIP, &p.nasIP, &p.nasPort}) {
    if (auto s = N3iwfReadBinary(r, *f); !s) return s;
  }
  return base::Ok();
}

base::Status ReadNWuChildResult(std::span<const uint8_t> value, NWuChildResult& c) {
  ByteReader r(value);
  c = NWuChildResult{};
  if (auto s = N3iwfReadBinary(r, c.Status); !s) return s;
  if (auto s = N3iwfReadBinary(r, c.IKEChildID); !s) return s;
  return N3iwfReadBinary(r, c.UPIPAddress);
}

std::string Unit32IPAddrToString(uint32_t ipInt) {
  // 0x0100A8C0 gives 192.168.0.1.
  return fmt::format("{}.{}.{}.{}", ipInt & 0xff, (ipInt >> 8) & 0xff, (ipInt >> 16) & 0xff, ipInt >> 24);
}

std::string Unit32IPAddrToString_reverse(uint32_t ipInt) {
  // 0xC0A80001 gives 192.168.0.1.
  return fmt::format("{}.{}.{}.{}", ipInt >> 24, (ipInt >> 16) & 0xff, (ipInt >> 8) & 0xff, ipInt & 0xff);
}

uint16_t convUint32PortToUint16Port(uint32_t port) {
  uint16_t upper = static_cast<uint16_t>(port >> 16);
  // Port bytes F4 01 00 00 arrive as 0xF4010000; the upper half 0xF401 swapped is 0x01F4, port
  // 500.
  return static_cast<uint16_t>((upper >> 8) | (upper << 8));
}

}  // namespace app
