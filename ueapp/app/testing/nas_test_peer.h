// For tests: the NAS endpoint the session connects to, speaking the framed
// stream of NAS over TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio.hpp>

#include "ueapp/app/nas_tcp.h"

namespace app::testing {

using Bytes = std::vector<uint8_t>;

// The NAS endpoint of the test: accepts connections and speaks raw octets.
class NasPeer {
 public:
  NasPeer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string Endpoint() const { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }
  // Waits (real time) for the next connection.
  bool Accept() {
    acceptor_.non_blocking(true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      asio::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (!ec) {
        s.non_blocking(false);
        conn_ = std::make_unique<asio::ip::tcp::socket>(std::move(s));
        in_.clear();
        ++accepted_;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // True when a connection is waiting to be accepted.
  bool Pending() {
    acceptor_.non_blocking(true);
    asio::error_code ec;
    asio::ip::tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return false;
    s.non_blocking(false);
    conn_ = std::make_unique<asio::ip::tcp::socket>(std::move(s));
    ++accepted_;
    return true;
  }
  void Write(const Bytes& b) { asio::write(*conn_, asio::buffer(b)); }
  // Writes `b`, false when the client has closed the connection.
  bool TryWrite(const Bytes& b) {
    asio::error_code ec;
    asio::write(*conn_, asio::buffer(b), ec);
    return !ec;
  }
  // Sends one PDU with its length.
  void Send(const Bytes& pdu) { Write(*FrameNasPdu(pdu)); }
  // The next PDU the client sent, waiting at most `limit` (real time).
  std::optional<Bytes> Recv(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      asio::error_code ec;
      std::size_t n = conn_->available(ec);
      if (!ec && n > 0) {
        if (n > 0) {
          Bytes chunk(n);
          asio::read(*conn_, asio::buffer(chunk));
          in_.insert(in_.end(), chunk.begin(), chunk.end());
        }
      }
      if (in_.size() >= 2) {
        std::size_t len = (std::size_t(in_[0]) << 8) | in_[1];
        if (in_.size() >= 2 + len) {
          Bytes pdu(in_.begin() + 2, in_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
          in_.erase(in_.begin(), in_.begin() + 2 + static_cast<std::ptrdiff_t>(len));
          return pdu;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  Bytes Read(std::size_t n) {
    Bytes b(n);
    asio::read(*conn_, asio::buffer(b));
    return b;
  }
  void Reset() {
    asio::error_code ec;
    conn_->set_option(asio::socket_base::linger(true, 0), ec);
    conn_->close(ec);
    conn_.reset();
  }
  int Accepted() const { return accepted_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<asio::ip::tcp::socket> conn_;
  Bytes in_;
  int accepted_ = 0;
};

}  // namespace app::testing
