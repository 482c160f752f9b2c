// The connection the TLS client engine runs over: instead of a socket it
// carries octets through two in-memory queues that the EAP-TLS peer feeds
// and drains. Each Write of the engine becomes one queued block.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/base/chan.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "talc-common/eaptls/packet.h"

namespace eaptls {

using BlockChan = base::Chan<Bytes>;
// Room of each data queue, in blocks.
inline constexpr std::size_t kQueueRoom = 4096;

// End of stream: the queue toward the engine was closed or gave an empty block.
const base::Error& ErrEOF();

// An optional stream connection under a Conn; every operation passes to it.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  virtual base::Result<std::size_t> Read(uint8_t* dst, std::size_t n) = 0;
  virtual base::Result<std::size_t> Write(const uint8_t* src, std::size_t n) = 0;
  virtual base::Status Close() = 0;
  virtual std::optional<std::string> LocalAddr() = 0;
  virtual std::optional<std::string> RemoteAddr() = 0;
  virtual base::Status SetDeadline(base::TimePoint t) = 0;
  virtual base::Status SetReadDeadline(base::TimePoint t) = 0;
  virtual base::Status SetWriteDeadline(base::TimePoint t) = 0;
};

class Conn {
 public:
  Conn(std::shared_ptr<BlockChan> in, std::shared_ptr<BlockChan> out, std::shared_ptr<StreamConn> inner = nullptr)
      : conn_(std::move(inner)), inChan_(std::move(in)), outChan_(std::move(out)) {}

  base::Result<std::size_t> Read(uint8_t* dst, std::size_t n);
  base::Result<std::size_t> Write(const uint8_t* src, std::size_t n);
  base::Status Close();
  std::optional<std::string> LocalAddr();
  std::optional<std::string> RemoteAddr();
  base::Status SetDeadline(base::TimePoint t);
  base::Status SetReadDeadline(base::TimePoint t);
  base::Status SetWriteDeadline(base::TimePoint t);

  std::pair<std::shared_ptr<BlockChan>, std::shared_ptr<BlockChan>> Channels() { return {inChan_, outChan_}; }
  std::shared_ptr<BlockChan> GetInChan() { return inChan_; }
  std::shared_ptr<BlockChan> GetOutChan() { return outChan_; }

  // Tells `idle` the number of blocks taken so far each time a Read is about
  // to wait for a new block: the engine has used all its input and wants more.
  void SetIdleChan(std::shared_ptr<base::Chan<uint64_t>> idle) { idle_ = std::move(idle); }
  uint64_t Taken() const { return taken_.load(); }

 private:
  std::shared_ptr<StreamConn> conn_;
  std::shared_ptr<BlockChan> inChan_;
  std::shared_ptr<BlockChan> outChan_;
  Bytes buff_;
  std::shared_ptr<base::Chan<uint64_t>> idle_;
  std::atomic<uint64_t> taken_{0};
};

// What the peer holds of the TLS engine's connection.
struct ConnectionState {
  uint16_t Version = 0;  // 0x0303 or 0x0304 once negotiated
  bool HandshakeComplete = false;
};

class tlsConn {
 public:
  virtual ~tlsConn() = default;
  virtual base::Status Close() = 0;
  // Runs the handshake to its end; blocks on the connection's input.
  virtual base::Status Handshake() = 0;
  virtual std::optional<std::string> LocalAddr() = 0;
  virtual base::Result<std::size_t> Read(uint8_t* dst, std::size_t n) = 0;
  virtual std::optional<std::string> RemoteAddr() = 0;
  virtual base::Status SetDeadline(base::TimePoint t) = 0;
  virtual base::Status SetReadDeadline(base::TimePoint t) = 0;
  virtual base::Status SetWriteDeadline(base::TimePoint t) = 0;
  virtual base::Result<std::size_t> Write(const uint8_t* src, std::size_t n) = 0;

  // Called once when the handshake ends, before its last output is written,
  // so that the outcome is known by the time that output can be seen.
  virtual void SetFinishHook(std::function<void(const base::Status&)> fn) = 0;
  virtual ConnectionState State() = 0;
  // RFC 5705 / RFC 8446 exporter with no context value.
  virtual base::Result<Bytes> ExportKeyingMaterial(const std::string& label, std::size_t n) = 0;
};

}  // namespace eaptls
