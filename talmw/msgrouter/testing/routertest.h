// What the router's tests share: the deployment PKI (service identities
// "n3iwf-sess", "n3iwf-ike" and "intruder", and a certificate from a second
// CA), a server run on a task of its own, a recording log collector, the log
// captured at the trace level, and a TCP front that resets the first
// connections and forwards the others.
#pragma once

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/eventually.h"
#include "common/utils/logger/testing/log_capture.h"
#include "talmw/logevt/logevt.h"
#include "talmw/msgrouter/server.h"
#include "tools/testpeers/testpeers.h"
#include "tools/testpeers/testpki.h"

namespace routertest {

// gRPC's pool threads outlive main. OpenSSL's own clean-up at exit deletes the
// key of its per-thread state (error queue, random generators), so a pool
// thread that ended after it left that state unfreed, and the leak check at
// exit reported it now and then. Every program that includes this asks
// OpenSSL, before anything starts it, to leave its state to the end of the
// process, so each thread that ends frees its own.
inline const bool kOpenSslStateKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

using base::Eventually;

// The PKI of one test, written under a folder of its own.
class Pki {
 public:
  Pki() {
    char tmpl[] = "/tmp/corvanta-router-pki-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ca_ = testpki::MakeCA("Router Test CA");
    other_ = testpki::MakeCA("Other CA");
    testpki::WritePem(dir_ + "/ca.pem", ca_.certPem());
    testpki::WritePem(dir_ + "/other-ca.pem", other_.certPem());
    long serial = 2;
    for (const char* svc : {"n3iwf-sess", "n3iwf-ike", "intruder"}) Issue(ca_, svc, svc, serial++);
    Issue(other_, "stranger-sess", "n3iwf-sess", serial++);
    Issue(ca_, "nodns", "", serial++);
  }
  ~Pki() { std::filesystem::remove_all(dir_); }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  // The settings of an end with the identity `who` (as issued above).
  msgrouter::TlsSettings Tls(const std::string& who) const {
    return {dir_ + "/ca.pem", dir_ + "/" + who + ".pem", dir_ + "/" + who + ".key", false};
  }
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  std::string Pem(const std::string& file) const {
    std::ifstream in(dir_ + "/" + file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // A certificate for client and server use whose first DNS name is `svc`
  // (none when empty), written as <file>.pem and <file>.key.
  void Issue(const testpki::KeyCert& ca, const std::string& file, const std::string& svc, long serial) {
    std::string san = svc.empty() ? "IP:127.0.0.1" : "DNS:" + svc + ",DNS:localhost,IP:127.0.0.1";
    auto kc = testpki::MakeCert(
        ca, {.cn = file, .serial = serial, .serverAuth = true, .clientAuth = true, .subjectAltName = san});
    testpki::WritePem(dir_ + "/" + file + ".pem", kc.certPem());
    testpki::WritePem(dir_ + "/" + file + ".key", kc.keyPem());
  }
  std::string dir_;
  testpki::KeyCert ca_, other_;
};

// A router server on a free port of 127.0.0.1, served on a task of its own
// until the object goes.
class RunningServer {
 public:
  RunningServer(msgrouter::Options opts, msgrouter::CallBack cb) {
    std::promise<int> bound;
    auto f = bound.get_future();
    opts.Shutdown = stop_;
    opts.OnListen = [&bound](int port) { bound.set_value(port); };
    th_ = std::thread([this, opts, cb = std::move(cb), &bound]() mutable {
      result_ = msgrouter::NewServer("127.0.0.1:0", opts, std::move(cb));
      if (!result_) bound.set_value(0);
    });
    port_ = f.get();
  }
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  void Stop() {
    stop_->Shutdown();
    if (th_.joinable()) th_.join();
  }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const base::Result<std::shared_ptr<msgrouter::Server>>& result() const { return result_; }

 private:
  std::shared_ptr<msgrouter::ServerShutdown> stop_ = std::make_shared<msgrouter::ServerShutdown>();
  std::thread th_;
  int port_ = 0;
  base::Result<std::shared_ptr<msgrouter::Server>> result_;
};

// Records what the application's callback is given.
class Inbox {
 public:
  // The callback, answering every bi request with `answer` (when set) and
  // returning `ret`.
  msgrouter::CallBack CallBack(base::Status ret = {}, std::optional<msgrouter::StreamRsp> answer = std::nullopt) {
    return [this, ret, answer](msgrouter::Message m) -> base::Status {
      auto stream = m.BiStream;
      {
        // Recorded before the answer, which may end the client's wait.
        std::lock_guard l(mu_);
        msgs_.push_back(std::move(m));
        threads_.push_back(std::this_thread::get_id());
      }
      if (answer && stream) msgrouter::SendRespOnBiStream(stream, *answer);
      return ret;
    };
  }
  std::vector<msgrouter::Message> Msgs() {
    std::lock_guard l(mu_);
    return msgs_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard l(mu_);
    return threads_;
  }
  std::size_t Size() {
    std::lock_guard l(mu_);
    return msgs_.size();
  }

 private:
  std::mutex mu_;
  std::vector<msgrouter::Message> msgs_;
  std::vector<std::thread::id> threads_;
};

struct RecordingCollector : logevt::LogCollector {
  base::Status Post(const std::string& tag, const base::Json& m) override {
    std::lock_guard l(mu);
    posts.emplace_back(tag, m);
    return {};
  }
  void Close() override {}
  std::vector<std::pair<std::string, base::Json>> Posts() {
    std::lock_guard l(mu);
    return posts;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, base::Json>> posts;
};

// Captures the log at the trace level for the life of the object.
using LogCapture = logger::testing::LogCapture;

// A TCP front on a free port of 127.0.0.1: it resets the first `resets`
// connections at once and forwards every later one to 127.0.0.1:`to`.
class Front {
 public:
  Front(int resets, int to) : resets_(resets), to_(to) {
    fd_ = testpeers::ListenOnLoopback(16, &port_);
    th_ = std::thread([this] { Loop(); });
  }
  ~Front() {
    stop_ = true;
    th_.join();
    for (auto& t : pipes_) t.join();
    ::close(fd_);
  }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;
  int port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (accepted_++ < resets_) {
        linger lg{1, 0};  // close with a reset
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(c);
        continue;
      }
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(to_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      pipes_.emplace_back([this, c, s] { Pipe(c, s); });
    }
  }
  // Copies both ways until either side closes or the front stops.
  void Pipe(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 20) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  int resets_, to_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread th_;
  std::vector<std::thread> pipes_;
};

// A request from `src` to `dst` (context ids as given).
inline msgrouter::StreamReq Req(const std::string& src, const std::string& dst, msgrouter::StreamType type,
                                const std::string& dstCtxt = "", const std::string& data = "payload") {
  msgrouter::StreamReq r;
  r.set_type(type);
  r.mutable_src()->set_svcname(src);
  r.mutable_src()->set_svcctxtid("7");
  r.mutable_dst()->set_svcname(dst);
  r.mutable_dst()->set_svcctxtid(dstCtxt);
  r.set_appmsgtype(12);
  r.set_data(data);
  r.set_len(static_cast<uint32_t>(data.size()));
  return r;
}

}  // namespace routertest
