// The session's NAS connection: NAS PDUs over TCP to the NAS endpoint, each
// PDU behind a two-octet big-endian length, both ways.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace app {

class NasConn {
 public:
  virtual ~NasConn() = default;
  // Closes the connection; a read blocked on it returns with an error, so
  // its reader task ends.
  virtual void Close() = 0;
  // Writes one NAS PDU with its length.
  virtual base::Status Write(std::span<const uint8_t> pdu) = 0;
  // Blocks until one or more whole PDUs have arrived and returns them in
  // order; an error when the read fails, the peer closed, or the stream
  // breaks its framing.
  virtual base::Result<std::vector<std::vector<uint8_t>>> ReadPdus() = 0;
  // The peer, "address:port".
  virtual std::string RemoteAddress() const = 0;
};

}  // namespace app
