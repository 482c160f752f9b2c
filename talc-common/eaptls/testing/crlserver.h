// A revocation list (or an error page) served over plain HTTP for tests, by the
// local test server (tools/fakecloud) on a free port of 127.0.0.1.
#pragma once

#include <mutex>
#include <string>

#include "talc-common/eaptls/packet.h"
#include "tools/fakecloud/fakecloud.h"

namespace eaptls::testcrl {

class Server {
 public:
  Server() : http_(fakecloud::TestPki{}) {
    http_.Handle("GET", "/ca.crl", [this](const fakecloud::Request&) {
      std::lock_guard l(mu_);
      return fakecloud::Reply{status_, std::string(body_.begin(), body_.end()), contentType_};
    });
    http_.Start();
  }
  std::string Url() const { return http_.Url("/ca.crl"); }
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
  int Hits() const { return static_cast<int>(http_.Requests("/ca.crl").size()); }

 private:
  std::mutex mu_;
  Bytes body_;
  int status_ = 404;
  std::string contentType_ = "text/plain";
  fakecloud::FakeCloud http_;  // last: stopped before the answer's state goes
};

}  // namespace eaptls::testcrl
