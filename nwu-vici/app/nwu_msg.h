// The binary messages of the link between the VICI session server and the
// NWu side of the N3IWF: a five-octet header (id, reserved, length, item
// count) followed by type-length-value items, every number big-endian.
//
// The decoder reads only what the datagram holds: an item count or a value
// length that runs past the end fails the whole message, and no buffer is
// ever sized by an announced length beyond the octets that are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace vici {

// Item types.
enum AttributeType : uint8_t {
  AttrContextID = 1,  // the context id: 4 octets, the IKE SA's unique id
  AttrPayload = 2,    // the message's payload
};

// Message ids.
enum UDPMsgType : uint8_t {
  NWuGetQosParams = 100,       // NWu side asks for the QoS information of the child SA being created
  NWuQosParamsRsp = 101,       // the QoS information (5 octets)
  NWuCreateChildStatus = 104,  // the child SA creation ended (child result)
  NWuDeleteChildStatus = 105,  // the child SA deletion ended (child result)
  NWuDeleteIKESAStatus = 107,  // the IKE SA deletion ended
};

inline constexpr std::size_t kNWuHeaderLen = 5;
inline constexpr std::size_t kNWuItemHeaderLen = 3;
inline constexpr std::size_t kNWuChildResultLen = 9;
inline constexpr std::size_t kNWuQosInfoLen = 5;

// One item.
struct AttrEnumerator {
  uint8_t aType = 0;
  uint16_t aLen = 0;
  std::vector<uint8_t> aVal;
  friend bool operator==(const AttrEnumerator&, const AttrEnumerator&) = default;
};

struct VICIUDPMsg {
  uint8_t msgID = 0;
  uint8_t reserved = 0;
  uint16_t msgLen = 0;  // written by the sender, not checked on receipt
  uint8_t numTlvs = 0;
  std::vector<AttrEnumerator> aTLV;
  friend bool operator==(const VICIUDPMsg&, const VICIUDPMsg&) = default;
};

enum NWuStatus : uint8_t { NWuSuccess = 0, NWuFailure = 1 };

// How a child SA creation or deletion ended, as the NWu side reports it.
struct NWuChildResult {
  NWuStatus Status = NWuSuccess;
  uint32_t IKEChildID = 0;
  uint32_t UPIPAddress = 0;
  friend bool operator==(const NWuChildResult&, const NWuChildResult&) = default;
};

// Reads octets from a datagram; never past its end.
class NWuReader {
 public:
  explicit NWuReader(std::span<const uint8_t> data) : data_(data) {}
  std::size_t Remaining() const { return data_.size() - off_; }
  // Copies `n` octets out, or takes nothing and returns false.
  bool Take(uint8_t* out, std::size_t n);

 private:
  std::span<const uint8_t> data_;
  std::size_t off_ = 0;
};

// Appends octets to a buffer.
class NWuWriter {
 public:
  void Put(const uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
  const std::vector<uint8_t>& Bytes() const { return out_; }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// The binary read and write steps of the link (stateless).
struct VICIUtils {
  // Reads one big-endian number; a destination the reader cannot fill keeps
  // its value and the error is returned.
  static base::Status N3iwfReadBinary(NWuReader& r, uint8_t& v);
  static base::Status N3iwfReadBinary(NWuReader& r, uint16_t& v);
  static base::Status N3iwfReadBinary(NWuReader& r, uint32_t& v);
  // Reads exactly v.size() octets.
  static base::Status N3iwfReadBinary(NWuReader& r, std::vector<uint8_t>& v);
  static base::Status N3iwfWriteBinary(NWuWriter& w, uint8_t v);
  static base::Status N3iwfWriteBinary(NWuWriter& w, uint16_t v);
  static base::Status N3iwfWriteBinary(NWuWriter& w, uint32_t v);
  static base::Status N3iwfWriteBinary(NWuWriter& w, const std::vector<uint8_t>& v);

  // The low 32 bits of `v`, big-endian.
  static std::vector<uint8_t> ConvUint64ToBytes(uint64_t v);
  // The first 4 octets as a big-endian number; 0 when fewer are given.
  static uint64_t GetContextIdFromBytes(std::span<const uint8_t> b);
  // The position of the first of the first `numAttr` items of type `aType`,
  // or -1.
  static int GetAttrIndex(uint8_t numAttr, const std::vector<AttrEnumerator>& items, uint8_t aType);
  // The sum of 3 plus the value length over the first `numTlvs` items,
  // modulo 65536.
  static uint16_t GetTlvLength(const std::vector<AttrEnumerator>& items, uint8_t numTlvs);
};

// Decodes one message. Fails, with `msg` partly filled, when the header or an
// announced item or value is not wholly in the data; octets after the
// announced items are not looked at.
base::Status UnMarshalTxRxMsg(NWuReader& r, VICIUDPMsg& msg);
// Encodes one message: the header as given, then the first `numTlvs` items.
// Fails when the message has fewer items or an item's `aLen` is not its
// value's length (the octets would not decode as the message).
base::Status MarshalTxRxMsg(NWuWriter& w, const VICIUDPMsg& msg);

// A message as a sender builds it: the context id first, the payload second,
// `msgLen` = 5 + the items' lengths (modulo 65536).
VICIUDPMsg NewVICIUDPMsg(uint8_t msgID, uint64_t ctxID, std::vector<uint8_t> payload);
// The message's octets (NewVICIUDPMsg's messages always encode).
std::vector<uint8_t> EncodeVICIUDPMsg(const VICIUDPMsg& msg);

// The child result of a 104 or 105 payload; fails on fewer than 9 octets
// (more are not looked at).
base::Result<NWuChildResult> UnMarshalChildResult(std::span<const uint8_t> payload);
std::vector<uint8_t> MarshalChildResult(const NWuChildResult& r);

// The 5 octets of QoS information: PDU session identity, one QFI, the QFI,
// and two zero octets.
std::vector<uint8_t> MarshalNWuQosInfo(uint8_t pduSessID, uint8_t qfi);

}  // namespace vici
