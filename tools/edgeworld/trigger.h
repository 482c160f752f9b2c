// The edge's IKE listener: UDP sockets on the edge address, ports 500 and
// 4500, inside the edge namespace. It reads the IKE_SA_INIT requests the
// IKE daemon sends toward the edge and reports the first one of each new
// initiator SPI; retransmissions (the same SPI again) are counted and
// otherwise ignored. It never answers, so the daemon's IKE SA never comes up:
// the simulator carries that side itself.
//
// The daemon sends the "taledge" IKE_SA_INIT from port 500 to port 4500
// without the four-byte non-ESP marker; one with the marker is read as well.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "tools/edgeworld/stopper.h"

namespace edgeworld {

// What a datagram tells when it is an IKE_SA_INIT request.
struct IkeSaInit {
  std::string spi;      // initiator SPI as 16 lower-case hex characters
  bool marker = false;  // it came behind the four-byte non-ESP marker
  friend bool operator==(const IkeSaInit&, const IkeSaInit&) = default;
};

// Reads a datagram as an IKEv2 IKE_SA_INIT request: header version 2.0,
// exchange type 34, the initiator flag set and the response flag clear,
// message id 0, a zero responder SPI, a non-zero initiator SPI and a length
// field equal to the datagram's size. `nat_port`: it arrived on port 4500,
// where a non-ESP marker may come first. Anything else is nullopt.
std::optional<IkeSaInit> ParseIkeSaInit(std::string_view datagram, bool nat_port);

struct TriggerOptions {
  std::string netns;                          // the edge namespace ("" = the caller's)
  std::string address;                        // the edge address
  std::vector<uint16_t> ports = {500, 4500};  // 4500 reads the optional marker
};

class Trigger {
 public:
  // Called on the trigger's thread with the initiator SPI of each new IKE
  // SA (16 hex characters), before Spis() and the waits below show it; it
  // must not destroy the trigger.
  using Callback = std::function<void(const std::string& spi)>;

  // Binds the sockets and starts reading.
  static base::Result<std::unique_ptr<Trigger>> Start(const TriggerOptions& opts, Callback cb);
  // Stops reading and closes the sockets; returns after the last callback.
  ~Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  // The initiator SPIs seen, in the order of their first IKE_SA_INIT.
  std::vector<std::string> Spis() const;
  // IKE_SA_INIT requests seen with that SPI (the first and its retransmissions).
  int Packets(const std::string& spi) const;
  // Datagrams that were no IKE_SA_INIT request.
  int Others() const;
  // Waits until `spi` was seen in at least `n` requests, up to `timeout`.
  bool WaitPackets(const std::string& spi, int n, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` SPIs were seen, up to `timeout`.
  bool WaitSpis(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  Trigger() = default;
  void Loop();
  void Handle(std::string_view data, bool nat_port);

  Callback cb_;
  std::vector<std::pair<int, uint16_t>> socks_;  // descriptor, port
  Stopper stop_;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> order_;
  std::map<std::string, int> packets_;
  int others_ = 0;
};

}  // namespace edgeworld
