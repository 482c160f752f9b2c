// The local HTTPS server of the tests, standing in for the maker's cloud and
// any other HTTPS peer: cpp-httplib over OpenSSL on 127.0.0.1 and a free port,
// with a certificate issued by a CA of the test PKI (tools/testpeers). Tests
// register the answers they need and look at the requests that arrived.
//
//   fakecloud::TestPki pki = fakecloud::TestPki::Make(dir);   // ca.pem, server cert for localhost/127.0.0.1
//   fakecloud::FakeCloud cloud(pki);
//   cloud.Handle("POST", "/diag/event", [](const fakecloud::Request&) { return fakecloud::Reply{500, "no"}; });
//   cloud.Start();
//   ... DoHttp("POST", cloud.Url("/diag/event"), pki.ca_file, ...) ...
//   cloud.Requests("/diag/event")
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tools/testpeers/testpki.h"

namespace fakecloud {

// A CA and a server certificate it issued, as PEM files in a folder; an empty
// one (no cert_file) makes a plain HTTP server.
using TestPki = testpki::ServerPki;

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names as the client sent them
  // name, filename, content of each part of a multipart/form-data body
  std::vector<std::tuple<std::string, std::string, std::string>> files;
  std::string query;  // the text after "?" in the request target ("test=geo"), "" without one
  // The request target as it came, not decoded ("/a%2Fb?x=1").
  std::string target;
  std::string Header(const std::string& name) const;  // first value, any case
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";  // empty with an empty body: no body at all
  std::chrono::milliseconds delay{0};       // the answer is held back this long (real time)
  bool holdUntilStop = false;               // the answer is held back until the server stops
};

using Handler = std::function<Reply(const Request&)>;

class FakeCloud {
 public:
  // Plain HTTP when `pki` has no certificate (an empty TestPki).
  explicit FakeCloud(const TestPki& pki);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Answers `method` on `path` (exact path) with `h`. Unregistered paths get 404.
  void Handle(const std::string& method, const std::string& path, Handler h);
  // Answers `method` on every path that starts with `prefix` and has no
  // handler of its own; the longest prefix wins.
  void HandlePrefix(const std::string& method, const std::string& prefix, Handler h);
  // Binds a free port on 127.0.0.1 and serves on a thread of its own.
  void Start();
  // The same on a given port (a test that owns its network namespace may
  // take the standard HTTPS port, 443, there).
  void StartOn(int port);
  void Stop();

  int Port() const { return port_; }
  // "https://127.0.0.1:<port><path>" (http:// for a plain server).
  std::string Url(const std::string& path) const;
  // "https://localhost:<port><path>".
  std::string HostUrl(const std::string& path) const;

  // Requests received on `path` (all paths when empty), in arrival order.
  std::vector<Request> Requests(const std::string& path = "") const;
  // Forgets the requests received so far (a long run keeps its record small).
  void ClearRequests();
  // Waits (real time, at most `limit`) until `n` requests reached `path`.
  bool WaitForRequests(const std::string& path, std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = true;
};

}  // namespace fakecloud
