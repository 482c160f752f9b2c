// A local HTTP server that hands out one revocation list (or an error page)
// for tests, on a free port of 127.0.0.1; and a listener that never answers.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "talc-common/eaptls/packet.h"

namespace eaptls::testcrl {

class Server {
 public:
  Server() {
    srv_.Get("/ca.crl", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu_);
      ++hits_;
      res.status = status_;
      res.set_content(std::string(body_.begin(), body_.end()), contentType_);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    srv_.stop();
    th_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ca.crl"; }
  void SetCRL(const Bytes& der) {
    std::lock_guard l(mu_);
    body_ = der;
    status_ = 200;
    contentType_ = "application/pkix-crl";
  }
  void SetErrorPage(int status, const std::string& html) {
    std::lock_guard l(mu_);
    body_ = Bytes(html.begin(), html.end());
    status_ = status;
    contentType_ = "text/html";
  }
  int Hits() {
    std::lock_guard l(mu_);
    return hits_;
  }

 private:
  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  std::mutex mu_;
  Bytes body_;
  int status_ = 404;
  std::string contentType_ = "text/plain";
  int hits_ = 0;
};

// Accepts TCP connections (the kernel's backlog) and never says a word.
class Silent {
 public:
  Silent();
  ~Silent();
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ca.crl"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace eaptls::testcrl
