// NAS over TCP: the connection to the NAS endpoint, its reader, the
// re-connection in an established PDU session, and the writer.
#include "ueapp/app/nas_tcp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <asio.hpp>

#include "common/base/chan.h"
#include "common/base/gofmt.h"
#include "common/base/task.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "platform/net.h"
#include "ueapp/app/session.h"

namespace app {

base::Result<std::vector<uint8_t>> FrameNasPdu(std::span<const uint8_t> pdu) {
  if (pdu.empty() || pdu.size() > kMaxNasFrame) {
    return base::Failf("NAS PDU of {} octets cannot be framed", pdu.size());
  }
  std::vector<uint8_t> out;
  out.reserve(pdu.size() + 2);
  out.push_back(static_cast<uint8_t>(pdu.size() >> 8));
  out.push_back(static_cast<uint8_t>(pdu.size() & 0xFF));
  out.insert(out.end(), pdu.begin(), pdu.end());
  return out;
}

base::Result<std::vector<std::vector<uint8_t>>> NasDeframer::Feed(std::span<const uint8_t> octets) {
  if (broken_) return base::Fail(broken_);
  buf_.insert(buf_.end(), octets.begin(), octets.end());
  std::vector<std::vector<uint8_t>> out;
  std::size_t at = 0;
  while (buf_.size() - at >= 2) {
    std::size_t len = (static_cast<std::size_t>(buf_[at]) << 8) | buf_[at + 1];
    if (len == 0 || len > kMaxNasFrame) {
      broken_ = base::Errorf("NAS stream broken: PDU length {} outside 1..{}", len, kMaxNasFrame);
      buf_.clear();
      // What came whole before the break is still handed on.
      if (!out.empty()) return out;
      return base::Fail(broken_);
    }
    if (buf_.size() - at - 2 < len) break;
    out.emplace_back(buf_.begin() + static_cast<std::ptrdiff_t>(at + 2),
                     buf_.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
    at += 2 + len;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

namespace {

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

// Host and port of "host:port" or "[v6]:port".
base::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return base::Failf("address {}: missing port in address", text);
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return base::Failf("address {}: missing ']' in address", text);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Failf("address {}: too many colons in address", text);
  }
  return std::make_pair(host, port);
}

class TcpNasConn final : public NasConn {
 public:
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  std::string remote;

  void Close() override {
    if (closed_.exchange(true)) return;
    // Shutting the descriptor down wakes a blocked read without touching the
    // socket object another task is reading on.
    ::shutdown(sock.native_handle(), SHUT_RDWR);
  }
  base::Status Write(std::span<const uint8_t> pdu) override {
    auto frame = FrameNasPdu(pdu);
    if (!frame) return base::Fail(frame.error());
    std::lock_guard l(writeMu_);
    asio::error_code ec;
    asio::write(sock, asio::buffer(*frame), ec);
    if (ec) return base::Failf("write tcp {}: {}", remote, ec.message());
    return base::Ok();
  }
  base::Result<std::vector<std::vector<uint8_t>>> ReadPdus() override {
    std::lock_guard l(readMu_);
    if (deframer_.Broken()) return base::Fail(deframer_.Broken());
    std::array<uint8_t, 4096> buf{};
    for (;;) {
      asio::error_code ec;
      std::size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) {
        if (ec == asio::error::eof) return base::Failf("read tcp {}: EOF", remote);
        return base::Failf("read tcp {}: {}", remote, ec.message());
      }
      auto pdus = deframer_.Feed(std::span<const uint8_t>(buf.data(), n));
      if (!pdus) return base::Fail(pdus.error());
      if (!pdus->empty()) return pdus;
    }
  }
  std::string RemoteAddress() const override { return remote; }
  ~TcpNasConn() override {
    asio::error_code ec;
    sock.close(ec);
  }

 private:
  std::atomic<bool> closed_{false};
  std::mutex readMu_;
  std::mutex writeMu_;
  NasDeframer deframer_;
};

}  // namespace

base::Result<std::string> ResolveTCPAddr(const std::string& service) {
  auto hp = SplitHostPort(service);
  if (!hp) return base::Fail(hp.error());
  const std::string& port = hp->second;
  if (port.empty() ||
      (port.find_first_not_of("0123456789") == std::string::npos && (port.size() > 5 || std::stoul(port) > 65535))) {
    return base::Failf("address {}: invalid port", service);
  }
  asio::io_context io;
  asio::ip::tcp::resolver r(io);
  asio::error_code ec;
  auto results = r.resolve(hp->first, hp->second, ec);
  if (ec) return base::Failf("lookup {}: {}", service, ec.message());
  if (results.empty()) return base::Failf("lookup {}: no such host", service);
  return EndpointText(results.begin()->endpoint());
}

base::Duration NasRedialWait(int attempt) {
  base::Duration wait = kNasRedialFirstWait;
  for (int i = 0; i < attempt && wait < kNasRedialLongestWait; ++i) wait *= 2;
  return std::min(wait, kNasRedialLongestWait);
}

base::Result<std::shared_ptr<NasConn>> DialNas(const std::string& endpoint, std::optional<base::Duration> limit,
                                               std::shared_ptr<base::Clock> clock,
                                               std::shared_ptr<base::Chan<bool>> cancel) {
  auto hp = SplitHostPort(endpoint);
  if (!hp) return base::Fail(hp.error());
  asio::error_code ec;
  auto address = asio::ip::make_address(hp->first, ec);
  if (ec) return base::Failf("dial tcp {}: not an address", endpoint);
  unsigned long port = 0;
  try {
    port = std::stoul(hp->second);
  } catch (...) {
    port = 65536;
  }
  if (port > 65535) return base::Failf("dial tcp {}: invalid port", endpoint);
  asio::ip::tcp::endpoint ep(address, static_cast<uint16_t>(port));
  auto conn = std::make_shared<TcpNasConn>();
  conn->remote = EndpointText(ep);
  auto take = [&](base::Result<int> fd) -> base::Result<std::shared_ptr<NasConn>> {
    if (!fd) return base::Failf("dial tcp {}: {}", conn->remote, fd.error());
    asio::error_code aec;
    conn->sock.assign(ep.protocol(), *fd, aec);
    if (aec) {
      ::close(*fd);
      return base::Failf("dial tcp {}: {}", conn->remote, aec.message());
    }
    return std::shared_ptr<NasConn>(conn);
  };
  if (!limit) {
    // The system's own connect time-out ends a connect nobody answers.
    return take(platform::ConnectStream(ep.data(), static_cast<socklen_t>(ep.size()),
                                        std::chrono::steady_clock::now() + std::chrono::hours(24)));
  }
  // The connect runs on a task of its own; the limit is a timer of the
  // clock. Giving up tells the task to stop, which it does within a few
  // milliseconds; its outcome is then taken (and a late connection closed).
  struct Attempt {
    std::atomic<bool> stop{false};
    std::optional<base::Result<int>> fd;
    base::Chan<bool> done{1};
  };
  auto attempt = std::make_shared<Attempt>();
  asio::ip::tcp::endpoint target = ep;
  // Real time bounds the task as well (a little beyond the clock's limit, so
  // that the clock's timer is what ends a connect on time), so that a clock
  // nobody moves does not keep it forever.
  const auto deadline = std::chrono::steady_clock::now() + *limit + base::Second;
  base::Go([attempt, target, deadline] {
    attempt->fd =
        platform::ConnectStream(target.data(), static_cast<socklen_t>(target.size()), deadline, &attempt->stop);
    attempt->done.TrySend(true);
  });
  auto timer = base::Timer::New(*limit, std::move(clock));
  bool finished = false;
  bool cancelled = false;
  std::vector<base::SelectCase> cases = {base::Case(attempt->done, [&](std::optional<bool>) { finished = true; }),
                                         base::Case(timer->C(), [](std::optional<base::TimePoint>) {})};
  if (cancel) cases.push_back(base::Case(*cancel, [&](std::optional<bool>) { cancelled = true; }));
  base::Select(std::move(cases));
  timer->Stop();
  if (!finished) {
    attempt->stop = true;
    attempt->done.Recv();
    if (attempt->fd && *attempt->fd) ::close(**attempt->fd);
    if (cancelled) return base::Failf("dial tcp {}: operation cancelled", conn->remote);
    return base::Failf("dial tcp {}: i/o timeout", conn->remote);
  }
  return take(std::move(*attempt->fd));
}

// ---- the session's side ----

namespace {
// The failure kind of a lost NAS link (failure handling's internal one).
constexpr uint32_t kNasLinkLost = 255;
}  // namespace

base::Status UESess::establishNASConnection(const std::string& nasService) {
  auto addr = ResolveTCPAddr(nasService);
  if (!addr) {
    base::Error err = base::Errorf("ResolveTCPAddr[{}] failed:  {}", nasService, addr.error());
    logger::Errorf("{}", err);
    return base::Fail(err);
  }
  logger::Tracef("UDP: Resolved Address: {}", *addr);
  auto conn = DialNas(*addr, kNasConnectLimit, base::GetClockPtr());
  if (!conn) {
    base::Error err = base::Errorf("dial failed for conn[{}] ERROR: {}", *addr, conn.error());
    logger::Errorf("{}", err);
    return base::Fail(err);
  }
  logger::Errorf("UE_LOG: TCP CONNECTION ESTABLSIHED For NAS Messages: {}", *addr);
  changeUeState(TCP_CONNECTED);
  if (tcpConn) tcpConn->Close();
  tcpConn = *conn;
  std::shared_ptr<UESess> self = shared_from_this();
  std::shared_ptr<NasConn> first = tcpConn;
  std::string tcpAddr = *addr;
  utils::GoGuarded([self, tcpAddr, first] { self->tcpRead(tcpAddr, first); });
  return base::Ok();
}

void UESess::tcpRead(std::string tcpAddr, std::shared_ptr<NasConn> conn) {
  utils::Guarded(true, [&] {
    logger::Trace("Wait for the message on TCP");
    // Re-dials in a row that gave no working link, and what the current
    // link has shown of itself.
    int attempts = 0;
    base::TimePoint since = base::Now();
    bool carried = false;
    for (;;) {
      logger::Error("tcpRead: Waiting for TCP message");
      const char* stop = Run([&]() -> const char* {
        if (!tcpConn) return "TCP conn is nil, stopping tcpRead";
        // Another connection made since (a new registration of this
        // session) has a reader of its own.
        if (tcpConn != conn) return "TCP conn replaced, stopping tcpRead";
        return nullptr;
      });
      if (stop) {
        logger::Error(stop);
        return;
      }
      auto pdus = conn->ReadPdus();
      if (!pdus) {
        logger::Errorf("TCP Conn Read Failed: {}", pdus.error());
        if (carried || base::Now() - since >= kNasLinkSteady) attempts = 0;
        if (!redialNas(tcpAddr, conn, attempts)) return;
        conn = Run([this] { return tcpConn; });
        since = base::Now();
        carried = false;
        continue;
      }
      carried = true;
      handleRead(conn, std::move(*pdus));
    }
  });
  logger::Error("tcpRead: Stopping TCP Read");
}

void UESess::handleRead(const std::shared_ptr<NasConn>& conn, std::vector<std::vector<uint8_t>> pdus) {
  // Each PDU whole, one at a time, in the order read, as long as this
  // connection is still the session's: once a PDU's handling closed or
  // replaced it, the rest of the read belongs to no session. A PDU whose
  // procedure pauses holds the ones after it until its rest has run, and
  // the reader reads on only then.
  struct Read {
    std::vector<std::vector<uint8_t>> pdus;
    bool abandoned = false;
  };
  auto read = std::make_shared<Read>();
  read->pdus = std::move(pdus);
  auto handled = std::make_shared<std::promise<void>>();
  std::future<void> all = handled->get_future();
  {
    // The last PDU handled (or dropped with the strand) lets the reader go.
    std::shared_ptr<void> done(nullptr, [handled](void*) { handled->set_value(); });
    std::shared_ptr<UESess> self = shared_from_this();
    for (std::size_t i = 0; i < read->pdus.size(); ++i) {
      auto take = [self, conn, read, i, done] {
        if (read->abandoned) return;
        if (self->tcpConn != conn) {
          logger::Errorf("TCP conn closed or replaced, {} octets read on it not handled", read->pdus[i].size());
          read->abandoned = true;
          return;
        }
        base::IgnoreError(self->TcpNASMsgRxHandler(read->pdus[i]),
                          "a failed message ends the session through doFailure there");
      };
      strand_->Post([self, take = std::move(take)] { self->runInLane(kNasLane, take); });
    }
  }
  all.wait();
}

bool UESess::redialNas(const std::string& tcpAddr, const std::shared_ptr<NasConn>& lost, int& attempts) {
  for (;;) {
    std::shared_ptr<base::Chan<bool>> cancel;
    const bool again = Run([&] {
      if (tcpConn != lost) return false;  // cleaned up or replaced: not this reader's link any more
      if (GetState() != PDU_ESTABLISHED) {
        logger::Errorf("reEstablishTCP ERROR: {}", base::Errorf("Ignoring reEstablishTCP in current state[{}] ",
                                                                GetState()));
        return false;
      }
      if (attempts >= kNasRedialAttempts) {
        base::Error err = base::Errorf("NAS connection to {} lost: {} re-dials failed", tcpAddr, attempts);
        logger::Errorf("reEstablishTCP ERROR: {}", err);
        doFailure(err, kNasLinkLost);
        return false;
      }
      std::lock_guard rl(redialMu_);
      cancel = redialCancel_ = std::make_shared<base::Chan<bool>>();
      // A state change that came between the check and the new signal.
      if (GetState() != PDU_ESTABLISHED) cancel->Close();
      return true;
    });
    if (!again) return false;
    // The wait, on the clock; leaving the PDU session (a Disconnect, a
    // clean-up) ends it at once.
    auto timer = base::Timer::New(NasRedialWait(attempts), base::GetClockPtr());
    bool cancelled = false;
    base::Select({base::Case(timer->C(), [](std::optional<base::TimePoint>) {}),
                  base::Case(*cancel, [&](std::optional<bool>) { cancelled = true; })});
    timer->Stop();
    ++attempts;
    if (cancelled) {
      logger::Errorf("reEstablishTCP ERROR: re-dial of {} cancelled: the session left [{}]", tcpAddr, PDU_ESTABLISHED);
      continue;
    }
    if (auto s = reEstablishTCP(tcpAddr, cancel); !s) {
      logger::Errorf("reEstablishTCP ERROR: {}", s.error());
      continue;
    }
    return true;
  }
}

base::Status UESess::reEstablishTCP(const std::string& tcpAddr, std::shared_ptr<base::Chan<bool>> cancel) {
  std::shared_ptr<NasConn> lost;
  base::Status now = Run([&]() -> base::Status {
    if (GetState() != PDU_ESTABLISHED) return base::Failf("Ignoring reEstablishTCP in current state[{}] ", GetState());
    lost = tcpConn;
    return base::Ok();
  });
  if (!now) return now;
  // The dial is no session work: the session's other work (a Disconnect
  // among it) goes on meanwhile.
  auto conn = DialNas(tcpAddr, kNasConnectLimit, base::GetClockPtr(), std::move(cancel));
  if (!conn) return base::Failf("dial failed for conn[{}] ERROR: {}", tcpAddr, conn.error());
  return Run([&]() -> base::Status {
    if (tcpConn != lost || GetState() != PDU_ESTABLISHED) {
      (*conn)->Close();
      return base::Failf("Ignoring reEstablishTCP in current state[{}] ", GetState());
    }
    if (tcpConn) tcpConn->Close();
    tcpConn = *conn;
    logger::Error("TCP Conn Reestablished");
    return base::Ok();
  });
}

base::Status UESess::sendTCPMsg(const std::vector<uint8_t>& pdu) {
  std::shared_ptr<NasConn> conn = tcpConn;
  if (!conn) return base::Failf("TCP Connection not found");
  if (auto s = conn->Write(pdu); !s) {
    base::Error err = base::Errorf("write to TCP connection failed: {}", s.error());
    logger::Errorf("{}", err);
    return base::Fail(err);
  }
  logger::Tracef("Sent: Bytes : {}", pdu.size());
  logger::Tracef("Sent: TCP Msg: {}", base::Hex(pdu));
  return base::Ok();
}

}  // namespace app
