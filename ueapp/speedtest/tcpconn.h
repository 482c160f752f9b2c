// A TCP connection whose time limits run on the process clock: a deadline is
// a clock timer that closes the socket when it expires, so an operation then
// in progress (or any later one) fails with a text ending in "i/o timeout",
// as Go's net.Conn deadlines do. The calling task runs the socket's events
// itself; the connection is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/clock.h"
#include "common/base/error.h"

namespace speedtest {

// What a failed operation's error matches through Is() (its text stays the
// system's): the deadline passed ("... i/o timeout"); a write found no local
// address to send from ("... can’t assign requested address").
extern const base::Error ErrIOTimeout;
extern const base::Error ErrAddrNotAvailable;

class TcpConn {
 public:
  // Connects to "host:port" within `limit` of clock time.
  static base::Result<std::unique_ptr<TcpConn>> Dial(const std::string& hostPort, base::Duration limit);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Operations after `d` of clock time fail (d <= 0: no deadline).
  void SetDeadline(base::Duration d);
  // Writes all of `data`.
  base::Status Write(std::string_view data);
  // Writes `total` bytes as pieces of at most piece.size() bytes, each
  // the start of `piece`, handed to the socket as gather lists (no copy).
  base::Status WritePieces(std::string_view piece, uint64_t total);
  // One read of at most `max` bytes; "EOF" when the peer closed.
  base::Result<std::size_t> Read(char* buf, std::size_t max);
  void Close();

  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  struct Impl;
  explicit TcpConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace speedtest
