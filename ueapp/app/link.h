// The local EAP-5G link with the IKE daemon's plug-in: one type-length-value
// message per UDP datagram, the 13-byte EAP-5G header at the head of every
// EAP packet, and the two byte layouts the plug-in reports in its messages
// (the EAP completion parameters and the child SA status). All numbers are
// big-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"

namespace app {

// Message identifiers of the link.
enum msgIDEap5gType : uint8_t {
  Eap5gMsgEapRequest = 1,
  Eap5gMsgEapResponse = 2,
  Eap5gMsgSetKey = 4,
  Eap5gMsgSetKeyResponse = 5,
  Eap5gMsgIkeSaComplete = 8,
  Eap5gMsgEapFailure = 10,
  Eap5gMsgChildSaCreated = 104,
  Eap5gMsgChildSaDeleted = 105,
};

// TLV types.
enum eapTlvType : uint8_t {
  TlvContextID = 1,
  TlvEap = 2,
  TlvKey = 3,
  TlvEmpty = 4,
};

// EAP-5G message identifiers inside the EAP packet.
enum Eap5gEapMsgId : uint8_t {
  Eap5gStart = 1,
  Eap5gNas = 2,
  Eap5gStop = 4,
};

inline constexpr uint8_t EapCodeResponse = 2;
inline constexpr uint8_t EapTypeExpanded = 254;
inline constexpr uint16_t Eap5gVendorId3GPP = 10415;
inline constexpr uint32_t Eap5gVendorTypeEap5G = 3;
inline constexpr std::size_t Eap5gHeaderLen = 13;
// Datagrams are read into buffers of this size.
inline constexpr std::size_t UdpReadBufferLen = 2048;

struct attrTlvType {
  uint8_t aType = 0;
  uint16_t aLen = 0;
  std::vector<uint8_t> aVal;
};

struct N3iwfEap5gUDPMsg {
  uint8_t msgID = 0;
  uint8_t reserved = 0;
  uint16_t msgLen = 0;
  uint8_t numTlvs = 0;
  std::vector<attrTlvType> aTLV;  // numTlvs entries; only the first two are read
};

// The registration's name on the plug-in's side.
struct N3iwfEap5gContextID {
  std::string identifier;
  uint32_t ikeIdx = 0;  // always 0
};

struct N3iwfEap5gEapHeader {
  uint8_t code = 0;
  uint8_t identifier = 0;
  uint16_t length = 0;
  uint8_t eapType = 0;
  uint16_t vendorID = 0;
  uint32_t vendorType = 0;
  uint8_t messageID = 0;
  uint8_t spare = 0;
};

// The EAP completion parameters (16 bytes, four big-endian numbers).
struct IkeSaParams {
  uint32_t ikeID = 0;
  uint32_t ueIP = 0;     // first octet of the dotted address in the top byte
  uint32_t nasIP = 0;    // first octet in the bottom byte
  uint32_t nasPort = 0;  // byte 0 + 256 * byte 1; bytes 2 and 3 unused
  friend bool operator==(const IkeSaParams&, const IkeSaParams&) = default;
};

using NWuStatus = uint8_t;
inline constexpr NWuStatus NWuStatusSuccess = 0;

// The child SA status (9 bytes).
struct NWuChildResult {
  NWuStatus Status = 0;
  uint32_t IKEChildID = 0;
  uint32_t UPIPAddress = 0;  // first octet in the bottom byte
  friend bool operator==(const NWuChildResult&, const NWuChildResult&) = default;
};

// Counts refusals of one kind and writes at most one line a second of the
// process clock, with the number refused since the last line.
class RefusalLog {
 public:
  explicit RefusalLog(std::string what) : what_(std::move(what)) {}
  // Counts one refusal; logs it with `why` when a second has passed since
  // the last line (or none was written yet, or the clock went back).
  void Refuse(const std::string& why);
  // Refusals counted since the first.
  uint64_t Total() const;

 private:
  mutable std::mutex mu_;
  std::string what_;
  std::optional<base::TimePoint> last_;
  uint64_t unlogged_ = 0;
  uint64_t total_ = 0;
};

// A cursor over received bytes.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  std::size_t Remaining() const { return data_.size() - off_; }
  std::size_t Offset() const { return off_; }
  // Takes n bytes; false (and nothing taken) when fewer remain.
  bool Take(uint8_t* out, std::size_t n);

 private:
  std::span<const uint8_t> data_;
  std::size_t off_ = 0;
};

// Appends to a byte buffer.
class ByteWriter {
 public:
  void Put(const uint8_t* p, std::size_t n) { buf_.insert(buf_.end(), p, p + n); }
  const std::vector<uint8_t>& Bytes() const { return buf_; }
  std::vector<uint8_t> Take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
};

// Reads one big-endian number, or fills a byte array whole. A field that
// cannot be read is logged ("Error UEUDPServer, ReadBinary failed",
// "Rx Error: %v"), left as it was and reported.
template <typename T>
requires std::is_unsigned_v<T> base::Status N3iwfReadBinary(ByteReader& b, T& p);
base::Status N3iwfReadBinary(ByteReader& b, std::vector<uint8_t>& p);

// Writes one big-endian number or a byte array.
template <typename T>
requires std::is_unsigned_v<T> base::Status N3iwfWriteBinary(ByteWriter& b, T p);
base::Status N3iwfWriteBinary(ByteWriter& b, const std::vector<uint8_t>& p);

// Reads one message from the start of a datagram: the five header bytes and
// the first two TLVs. Fails for fewer than two TLVs and for a datagram that
// ends before them; TLVs after the second and trailing bytes are ignored, and
// msgLen is not checked.
base::Status unMarshalUDPMsg(ByteReader& rbuf, N3iwfEap5gUDPMsg& rmsg);
// Writes the header and the first two TLVs.
base::Status marshalUDPMsg(ByteWriter& rbuf, const N3iwfEap5gUDPMsg& rmsg);

// A message of two TLVs (the context id first) with msgLen computed.
N3iwfEap5gUDPMsg NewTwoTlvMsg(uint8_t msgID, const std::string& contextID, uint8_t secondType,
                              std::vector<uint8_t> secondValue);

// The context identifier a TLV value names.
N3iwfEap5gContextID udpGetContextID(const std::vector<uint8_t>& buf);

// The 13-byte header.
base::Status unMarshalEap5gHeader(ByteReader& rbuf, N3iwfEap5gEapHeader& hdr);
base::Status marshalEap5gHeader(ByteWriter& rbuf, const N3iwfEap5gEapHeader& hdr);

// The EAP completion parameters and the child SA status, read field by field
// from a TLV value; a value shorter than its fields leaves the missing fields
// 0 and is reported.
base::Status ReadIkeSaParams(std::span<const uint8_t> value, IkeSaParams& p);
base::Status ReadNWuChildResult(std::span<const uint8_t> value, NWuChildResult& c);

// Dotted texts: least significant byte first, and most significant first.
std::string Unit32IPAddrToString(uint32_t ipInt);
std::string Unit32IPAddrToString_reverse(uint32_t ipInt);
// The NAS port from the completion's port field (the two bytes of its upper
// half, swapped).
uint16_t convUint32PortToUint16Port(uint32_t port);

// Whether a message or TLV carries key material: set-key messages (4 and 5)
// and key TLVs. Their values never reach a log line, only their lengths.
bool CarriesKey(uint8_t msgID);
// Logged form of a value: "%v" of the bytes, or its length when secret.
std::string LogValue(const std::vector<uint8_t>& v, bool secret);
// Logged form of a whole datagram: "%x", or its length when it may carry a key.
std::string LogDatagram(std::span<const uint8_t> buf);

}  // namespace app
