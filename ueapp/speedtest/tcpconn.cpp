#include "ueapp/speedtest/tcpconn.h"

#include <atomic>
#include <cerrno>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

#include <asio.hpp>
#include <fmt/format.h>

namespace speedtest {

namespace {

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Go's texts for the socket errors the tests name; others in lower case.
std::string ErrText(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec.value() == EADDRNOTAVAIL) return "can\u2019t assign requested address";
  if (ec == asio::error::broken_pipe) return "broken pipe";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace

struct TcpConn::Impl {
  // What the clock's callback may touch: it outlives the connection.
  struct Expiry {
    std::mutex mu;
    uint64_t gen = 0;                // a stale expiry does nothing
    asio::io_context* io = nullptr;  // null once the connection is gone
  };

  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  std::shared_ptr<base::Clock> clock = base::GetClockPtr();
  std::shared_ptr<Expiry> expiry = std::make_shared<Expiry>();
  uint64_t timerId = 0;  // the armed deadline's clock callback, 0 when none
  bool expired = false;  // touched only on the task that uses the socket
  std::string local, remote;

  Impl() { expiry->io = &io; }
  ~Impl() {
    Disarm();
    std::lock_guard l(expiry->mu);
    expiry->io = nullptr;
  }

  void Disarm() {
    {
      std::lock_guard l(expiry->mu);
      ++expiry->gen;
    }
    if (timerId != 0) clock->Cancel(timerId);
    timerId = 0;
  }

  void Arm(base::Duration d) {
    Disarm();
    expired = false;
    if (d <= base::Duration::zero()) return;
    uint64_t g;
    {
      std::lock_guard l(expiry->mu);
      g = expiry->gen;
    }
    // The clock's thread only posts; the close runs on the task that uses the socket.
    timerId = clock->Schedule(d, [ex = expiry, g, this] {
      std::lock_guard l(ex->mu);
      if (g != ex->gen || ex->io == nullptr) return;
      asio::post(*ex->io, [ex, g, this] {
        {
          std::lock_guard l2(ex->mu);
          if (g != ex->gen) return;
        }
        expired = true;
        asio::error_code ec;
        sock.close(ec);
      });
    });
  }

  // Runs the socket's events until `done` (a completion handler set it).
  void RunUntil(const bool& done) {
    io.restart();
    while (!done && io.run_one() > 0) {
    }
  }

  // Applies an expiry that was posted while no operation ran.
  void Settle() {
    io.restart();
    io.poll();
  }

  std::string Timeout(const char* op) const {
    return fmt::format("{} tcp {}->{}: i/o timeout", op, local, remote);
  }
};

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConn::~TcpConn() { Close(); }

base::Result<std::unique_ptr<TcpConn>> TcpConn::Dial(const std::string& hostPort, base::Duration limit) {
  auto impl = std::make_unique<Impl>();
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return base::Failf("dial tcp {}: missing port in address", hostPort);
  std::string host = hostPort.substr(0, colon);
  const std::string port = hostPort.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(impl->io);
  auto endpoints = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
  if (ec) return base::Failf("dial tcp {}: {}", hostPort, ErrText(ec));
  impl->Arm(limit);
  bool done = false;
  asio::error_code result;
  asio::async_connect(impl->sock, endpoints, [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
    result = e;
    done = true;
  });
  impl->RunUntil(done);
  impl->Disarm();
  if (impl->expired) return base::Failf("dial tcp {}: i/o timeout", hostPort);
  if (result) return base::Failf("dial tcp {}: connect: {}", hostPort, ErrText(result));
  impl->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  impl->local = EndpointText(impl->sock.local_endpoint(ec));
  impl->remote = EndpointText(impl->sock.remote_endpoint(ec));
  return std::unique_ptr<TcpConn>(new TcpConn(std::move(impl)));
}

void TcpConn::SetDeadline(base::Duration d) { impl_->Arm(d); }

base::Status TcpConn::Write(std::string_view data) {
  impl_->Settle();
  if (impl_->expired) return base::Fail(base::Error::New(impl_->Timeout("write")));
  bool done = false;
  asio::error_code result;
  asio::async_write(impl_->sock, asio::buffer(data.data(), data.size()),
                    [&](const asio::error_code& e, std::size_t) {
                      result = e;
                      done = true;
                    });
  impl_->RunUntil(done);
  if (impl_->expired) return base::Fail(base::Error::New(impl_->Timeout("write")));
  if (result) return base::Failf("write tcp {}->{}: {}", impl_->local, impl_->remote, ErrText(result));
  return base::Ok();
}

base::Status TcpConn::WritePieces(std::string_view piece, uint64_t total) {
  constexpr std::size_t kBatch = 64;  // pieces per gather list
  if (piece.empty() && total > 0) return base::Failf("write tcp {}->{}: no data to send", impl_->local, impl_->remote);
  std::vector<asio::const_buffer> list;
  list.reserve(kBatch);
  while (total > 0) {
    impl_->Settle();
    if (impl_->expired) return base::Fail(base::Error::New(impl_->Timeout("write")));
    list.clear();
    while (total > 0 && list.size() < kBatch) {
      const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(total, piece.size()));
      list.emplace_back(piece.data(), k);
      total -= k;
    }
    bool done = false;
    asio::error_code result;
    asio::async_write(impl_->sock, list, [&](const asio::error_code& e, std::size_t) {
      result = e;
      done = true;
    });
    impl_->RunUntil(done);
    if (impl_->expired) return base::Fail(base::Error::New(impl_->Timeout("write")));
    if (result) return base::Failf("write tcp {}->{}: {}", impl_->local, impl_->remote, ErrText(result));
  }
  return base::Ok();
}

base::Result<std::size_t> TcpConn::Read(char* buf, std::size_t max) {
  impl_->Settle();
  if (impl_->expired) return base::Fail(base::Error::New(impl_->Timeout("read")));
  bool done = false;
  asio::error_code result;
  std::size_t n = 0;
  impl_->sock.async_read_some(asio::buffer(buf, max), [&](const asio::error_code& e, std::size_t got) {
    result = e;
    n = got;
    done = true;
  });
  impl_->RunUntil(done);
  if (impl_->expired) return base::Fail(base::Error::New(impl_->Timeout("read")));
  if (result == asio::error::eof) return base::Failf("EOF");
  if (result) return base::Failf("read tcp {}->{}: {}", impl_->local, impl_->remote, ErrText(result));
  return n;
}

void TcpConn::Close() {
  if (!impl_) return;
  impl_->Disarm();
  asio::error_code ec;
  impl_->sock.close(ec);
}

std::string TcpConn::LocalAddr() const { return impl_->local; }
std::string TcpConn::RemoteAddr() const { return impl_->remote; }

}  // namespace speedtest
