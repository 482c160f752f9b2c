// A scripted VICI server on a free loopback port for tests of behaviour that a
// real charon cannot be made to show on demand (silence, late answers, events
// before a confirmation). Each accepted connection runs the script on a
// thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <fmt/format.h>
#include <asio.hpp>

#include "nwu-vici/app/message.h"

namespace vici::testing {

class FakeConn {
 public:
  explicit FakeConn(asio::ip::tcp::socket s) : sock_(std::move(s)) {}
  // The next packet from the client; nullopt when it closed the connection.
  std::optional<Packet> Read() {
    asio::error_code ec;
    unsigned char len[4];
    asio::read(sock_, asio::buffer(len), ec);
    if (ec) return std::nullopt;
    std::size_t n = (std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
    std::string body(n, '\0');
    asio::read(sock_, asio::buffer(body), ec);
    if (ec) return std::nullopt;
    auto p = DecodePacket(body);
    if (!p) return std::nullopt;
    return *p;
  }
  bool Write(uint8_t type, Message m = {}, std::string name = {}) {
    auto bytes = EncodePacket(Packet{type, std::move(name), std::move(m)});
    if (!bytes) return false;
    asio::error_code ec;
    asio::write(sock_, asio::buffer(*bytes), ec);
    return !ec;
  }
  void WriteRaw(const std::string& bytes) {
    asio::error_code ec;
    asio::write(sock_, asio::buffer(bytes), ec);
  }
  // The server's end may shut the connection down while its script closes
  // it: the two never touch the socket at once.
  void Shutdown() {
    std::lock_guard l(closeMu_);
    asio::error_code ec;
    if (sock_.is_open()) sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
  void Close() {
    std::lock_guard l(closeMu_);
    asio::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  std::mutex closeMu_;
  asio::ip::tcp::socket sock_;
};

class FakeServer {
 public:
  using Script = std::function<void(FakeConn&)>;
  explicit FakeServer(Script script)
      : script_(std::move(script)), acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeServer() {
    stop_ = true;
    asio::error_code ec;
    // Wake the accept with a connection of our own, then join everything.
    asio::ip::tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    std::lock_guard l(mu_);
    for (auto& c : conns_) c->Shutdown();
    for (auto& t : workers_) t.join();
  }
  int Port() const { return port_; }
  std::string Uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }
  int Accepted() const { return accepted_.load(); }

 private:
  void Loop() {
    for (;;) {
      asio::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (stop_ || ec) return;
      ++accepted_;
      auto conn = std::make_shared<FakeConn>(std::move(s));
      std::lock_guard l(mu_);
      conns_.push_back(conn);
      workers_.emplace_back([this, conn] { script_(*conn); });
    }
  }

  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::vector<std::thread> workers_;
};

// A port on which nothing listens.
inline int ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace vici::testing
