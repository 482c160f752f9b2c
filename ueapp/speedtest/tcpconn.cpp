#include "ueapp/speedtest/tcpconn.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <asio.hpp>

namespace speedtest {

const base::Error ErrIOTimeout = base::Error::New("i/o timeout");
const base::Error ErrAddrNotAvailable = base::Error::New("can’t assign requested address");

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
  uint64_t timerId = 0;            // the armed deadline's clock callback, 0 when none
  bool expired = false;            // touched only on the task that uses the socket
  std::atomic<bool> fired{false};  // an expiry was posted and has not run yet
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
    Settle();  // a stale expiry that was posted already does nothing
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
      fired = true;  // after the post: whoever sees it finds the close queued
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
    if (!fired.exchange(false)) return;
    io.restart();
    io.poll();
  }

  // Waits until the socket is ready for `w` (or the deadline closes it).
  asio::error_code Wait(asio::socket_base::wait_type w) {
    bool done = false;
    asio::error_code result;
    sock.async_wait(w, [&](const asio::error_code& e) {
      result = e;
      done = true;
    });
    RunUntil(done);
    return result;
  }

  // Writes the whole buffer sequence produced by `fill` for the bytes left:
  // non-blocking attempts first, a wait only when the socket is full.
  template <typename Fill>
  base::Status WriteAll(uint64_t total, Fill fill) {
    std::vector<asio::const_buffer> list;
    uint64_t sent = 0;
    while (sent < total) {
      Settle();
      if (expired) return base::Fail(Timeout("write"));
      list.clear();
      fill(sent, total - sent, list);
      asio::error_code ec;
      const std::size_t n = sock.write_some(list, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = Wait(asio::socket_base::wait_write);
        if (expired) return base::Fail(Timeout("write"));
        if (ec) return base::Fail(WriteError(ec));
        continue;
      }
      if (ec) return base::Fail(WriteError(ec));
      sent += n;
    }
    return base::Ok();
  }

  base::Error Timeout(const char* op) const {
    return base::Error::Wrap(fmt::format("{} tcp {}->{}: i/o timeout", op, local, remote), ErrIOTimeout);
  }

  base::Error WriteError(const asio::error_code& ec) const {
    std::string text = fmt::format("write tcp {}->{}: {}", local, remote, ErrText(ec));
    if (ec.value() == EADDRNOTAVAIL) return base::Error::Wrap(std::move(text), ErrAddrNotAvailable);
    return base::Error::New(std::move(text));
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
  if (impl->expired) return base::Fail(base::Error::Wrap(fmt::format("dial tcp {}: i/o timeout", hostPort), ErrIOTimeout));
  if (result) return base::Failf("dial tcp {}: connect: {}", hostPort, ErrText(result));
  impl->sock.set_option(asio::ip::tcp::no_delay(true), ec);
  impl->sock.non_blocking(true, ec);
  impl->local = EndpointText(impl->sock.local_endpoint(ec));
  impl->remote = EndpointText(impl->sock.remote_endpoint(ec));
  return std::unique_ptr<TcpConn>(new TcpConn(std::move(impl)));
}

void TcpConn::SetDeadline(base::Duration d) { impl_->Arm(d); }

base::Status TcpConn::Write(std::string_view data) {
  return impl_->WriteAll(data.size(), [&](uint64_t off, uint64_t, std::vector<asio::const_buffer>& list) {
    list.emplace_back(data.data() + off, data.size() - off);
  });
}

base::Status TcpConn::WritePieces(std::string_view piece, uint64_t total) {
  constexpr std::size_t kBatch = 64;  // pieces per gather list
  if (piece.empty() && total > 0) return base::Failf("write tcp {}->{}: no data to send", impl_->local, impl_->remote);
  const uint64_t len = piece.size();
  // The stream is the piece over and over: position p is byte p % len of it.
  return impl_->WriteAll(total, [&](uint64_t off, uint64_t left, std::vector<asio::const_buffer>& list) {
    uint64_t at = off % len;
    while (left > 0 && list.size() < kBatch) {
      const uint64_t k = std::min(left, len - at);
      list.emplace_back(piece.data() + at, static_cast<std::size_t>(k));
      left -= k;
      at = 0;
    }
  });
}

base::Result<std::size_t> TcpConn::Read(char* buf, std::size_t max) {
  for (;;) {
    impl_->Settle();
    if (impl_->expired) return base::Fail(impl_->Timeout("read"));
    asio::error_code ec;
    const std::size_t n = impl_->sock.read_some(asio::buffer(buf, max), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = impl_->Wait(asio::socket_base::wait_read);
      if (impl_->expired) return base::Fail(impl_->Timeout("read"));
      if (ec) return base::Failf("read tcp {}->{}: {}", impl_->local, impl_->remote, ErrText(ec));
      continue;
    }
    if (ec == asio::error::eof) return base::Failf("EOF");
    if (ec) return base::Failf("read tcp {}->{}: {}", impl_->local, impl_->remote, ErrText(ec));
    return n;
  }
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
