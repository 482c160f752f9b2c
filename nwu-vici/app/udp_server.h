// The UDP endpoint of the VICI session server toward the NWu side of the
// N3IWF. It listens on its `service` address, takes datagrams only from the
// configured NWu address, decodes each on the receive loop in arrival order
// and hands it to the dispatch it was given, which queues it to the
// context's session without waiting. The sessions answer through SendTo on
// the same socket.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "common/base/error.h"
#include "nwu-vici/app/nwu_msg.h"

namespace vici {

// An IPv4 UDP address; %v form "a.b.c.d:port".
struct UDPAddr {
  sockaddr_in sa{};
  std::string IP() const;
  uint16_t Port() const;
  std::string String() const;
  // "host:port" resolved on IPv4; an empty host is 127.0.0.1.
  static base::Result<UDPAddr> Resolve(const std::string& hostport);
  friend bool operator==(const UDPAddr& a, const UDPAddr& b) {
    return a.sa.sin_addr.s_addr == b.sa.sin_addr.s_addr && a.sa.sin_port == b.sa.sin_port;
  }
};

// Takes one decoded message of a context, with the address it came from.
using NWuDispatch = std::function<void(uint64_t ctxID, VICIUDPMsg msg, const UDPAddr& sender)>;

inline constexpr std::size_t kNWuReadBufferLen = 1024;
// The NWu side's address unless set otherwise (any port).
inline constexpr const char* kDefaultNWuAddress = "127.0.0.1";

class VICIUDPServer {
 public:
  // `service`: the local "host:port" to listen on (an empty host is
  // 127.0.0.1). `nwuAddress`: the only IPv4 address datagrams are taken from.
  VICIUDPServer(std::string service, NWuDispatch dispatch, std::string nwuAddress = kDefaultNWuAddress);
  ~VICIUDPServer();
  VICIUDPServer(const VICIUDPServer&) = delete;
  VICIUDPServer& operator=(const VICIUDPServer&) = delete;

  // Listens and receives until the socket fails; returns why (resolution,
  // listen or read error).
  base::Status StartUdpServer();

  // Decodes one datagram and hands it on; a datagram that does not decode is
  // an error, one without a context id is dropped without one.
  base::Status udpHandleRxMsg(std::span<const uint8_t> datagram, const UDPAddr& sender);

  // Sends one datagram from the endpoint's socket.
  base::Status SendTo(std::span<const uint8_t> data, const UDPAddr& to);

  // Shuts the socket down: a blocked read fails and StartUdpServer returns
  // with the read error; later sends fail.
  void Close();

  // Waits (real time, at most `limit`) until the socket listens; false when
  // StartUdpServer has ended instead or the time ran out.
  bool WaitListening(std::chrono::milliseconds limit);
  // The bound address, once listening.
  UDPAddr LocalAddr() const;

  const std::string& Service() const { return service; }

  VICIUtils Utils;

 private:
  base::Status Listen(UDPAddr& local);
  bool FromNWu(const UDPAddr& sender) const;

  std::string port;     // not used
  std::string address;  // not used
  std::string service;
  NWuDispatch dispatch_;
  std::string nwuAddress_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int fd_ = -1;  // Conn: closed only by the destructor, so no send reaches a reused descriptor
  bool listening_ = false;
  bool ended_ = false;
  bool closed_ = false;
  UDPAddr local_;
};

}  // namespace vici
