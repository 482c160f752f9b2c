#include "ui/testing/https_test_server.h"

#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "platform/process.h"

namespace uitest {

struct HttpsTestServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<SeenRequest> seen;

  void Record(const httplib::Request& req) {
    SeenRequest s;
    s.method = req.method;
    s.path = req.path;
    s.user_agent = req.get_header_value("User-Agent");
    s.content_type = req.get_header_value("Content-Type");
    s.body = req.body;
    for (const auto& [name, file] : req.files) s.files.emplace_back(name, file.filename, file.content);
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(std::move(s));
  }
};

namespace {

base::Status Openssl(const std::vector<std::string>& args) {
  auto r = platform::Run("openssl", args);
  if (!r) return base::Fail(r.error());
  if (r->exit_code != 0) return base::Failf("openssl {}: {}", args[0], r->err);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<HttpsTestServer>> HttpsTestServer::Start(const std::string& dir) {
  std::string ca_key = dir + "/ca.key", ca = dir + "/ca.pem", key = dir + "/server.key", csr = dir + "/server.csr",
              cert = dir + "/server.pem", ext = dir + "/server.ext";
  {
    std::ofstream e(ext);
    e << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
            "-out", ca, "-days", "2", "-subj", "/CN=Corvanta Test CA"},
           {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=127.0.0.1"},
           {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
            "-extfile", ext}}) {
    if (auto st = Openssl(args); !st) return base::Fail(st.error());
  }

  std::unique_ptr<HttpsTestServer> s(new HttpsTestServer());
  s->ca_file_ = ca;
  s->impl_ = std::make_unique<Impl>();
  Impl* impl = s->impl_.get();
  impl->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!impl->server->is_valid()) return base::Failf("the test server cannot use its certificate");
  auto& svr = *impl->server;
  svr.Get("/ok", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Record(req);
    res.set_content("hello \xc3\xbc", "text/plain; charset=utf-8");
  });
  svr.Get("/empty", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Record(req);
    res.status = 200;
  });
  svr.Get(R"(/status/(\d+))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Record(req);
    res.status = std::stoi(req.matches[1]);
    if (res.status != 204) res.set_content("x", "text/plain");
  });
  svr.Post(R"(/status/(\d+))", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Record(req);
    res.status = std::stoi(req.matches[1]);
    res.set_content("x", "text/plain");
  });
  svr.Get("/badutf8", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Record(req);
    res.set_content("\xff\xfe\xfd", "text/plain");
  });
  svr.Post("/echo", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Record(req);
    res.set_content(req.body, "application/json");
  });
  svr.Post("/upload", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Record(req);
    res.set_content("stored", "text/plain");
  });
  svr.Get("/hang", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Record(req);
    std::unique_lock<std::mutex> l(impl->mu);
    impl->cv.wait(l, [impl] { return impl->stopping; });
    res.status = 503;
  });
  s->port_ = svr.bind_to_any_port("127.0.0.1");
  if (s->port_ <= 0) return base::Failf("the test server cannot bind");
  impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  return s;
}

std::vector<SeenRequest> HttpsTestServer::seen() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->seen;
}

void HttpsTestServer::Stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  impl_->thread.join();
}

HttpsTestServer::~HttpsTestServer() { Stop(); }

}  // namespace uitest
