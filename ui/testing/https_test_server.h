// The routes the utilities' tests need, served by the local HTTPS server of
// the tests (tools/fakecloud) with a certificate of the test PKI for
// 127.0.0.1 (written as PEM files into a folder of the test's).
//
// Routes: GET /ok (200 "hello ü"), GET /empty (200, no body), GET and POST /status/N
// (status N), GET /badutf8 (200, bytes that are not UTF-8), POST /echo (200,
// the body back), POST /upload (200 "stored"; records the multipart files),
// GET /hang (answers only when the server stops).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/error.h"

namespace uitest {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string user_agent;
  std::string content_type;
  std::string body;
  // name, filename, content of each multipart file
  std::vector<std::tuple<std::string, std::string, std::string>> files;
};

class HttpsTestServer {
 public:
  static base::Result<std::unique_ptr<HttpsTestServer>> Start(const std::string& dir);
  ~HttpsTestServer();

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // The test CA that issued the server's certificate.
  const std::string& ca_file() const { return ca_file_; }
  std::vector<SeenRequest> seen() const;
  void Stop();

 private:
  struct Impl;
  HttpsTestServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string ca_file_;
};

}  // namespace uitest
