#include "ui/testing/https_test_server.h"

#include <stdexcept>

#include "tools/fakecloud/fakecloud.h"

namespace uitest {

struct HttpsTestServer::Impl {
  fakecloud::TestPki pki;
  std::unique_ptr<fakecloud::FakeCloud> cloud;
};

namespace {

int StatusOf(const fakecloud::Request& r) {
  try {
    return std::stoi(r.path.substr(std::string("/status/").size()));
  } catch (const std::exception&) {
    return 404;
  }
}

}  // namespace

base::Result<std::unique_ptr<HttpsTestServer>> HttpsTestServer::Start(const std::string& dir) {
  std::unique_ptr<HttpsTestServer> s(new HttpsTestServer());
  s->impl_ = std::make_unique<Impl>();
  Impl* impl = s->impl_.get();
  try {
    impl->pki = fakecloud::TestPki::Make(dir);
    impl->cloud = std::make_unique<fakecloud::FakeCloud>(impl->pki);
  } catch (const std::exception& e) {
    return base::Failf("the test server cannot be made: {}", e.what());
  }
  s->ca_file_ = impl->pki.ca_file;
  using fakecloud::Reply;
  using fakecloud::Request;
  auto& c = *impl->cloud;
  c.Handle("GET", "/ok", [](const Request&) { return Reply{200, "hello \xc3\xbc", "text/plain; charset=utf-8"}; });
  c.Handle("GET", "/empty", [](const Request&) { return Reply{200, "", ""}; });
  c.HandlePrefix("GET", "/status/", [](const Request& r) {
    int st = StatusOf(r);
    return st == 204 ? Reply{st, "", ""} : Reply{st, "x"};
  });
  c.HandlePrefix("POST", "/status/", [](const Request& r) { return Reply{StatusOf(r), "x"}; });
  c.Handle("GET", "/badutf8", [](const Request&) { return Reply{200, "\xff\xfe\xfd"}; });
  c.Handle("POST", "/echo", [](const Request& r) { return Reply{200, r.body, "application/json"}; });
  c.Handle("POST", "/upload", [](const Request&) { return Reply{200, "stored"}; });
  c.Handle("GET", "/hang", [](const Request&) {
    Reply r{503, ""};
    r.holdUntilStop = true;
    return r;
  });
  try {
    c.Start();
  } catch (const std::exception& e) {
    return base::Failf("the test server cannot start: {}", e.what());
  }
  s->port_ = c.Port();
  return s;
}

std::vector<SeenRequest> HttpsTestServer::seen() const {
  std::vector<SeenRequest> out;
  for (const auto& r : impl_->cloud->Requests()) {
    SeenRequest s;
    s.method = r.method;
    s.path = r.path;
    s.user_agent = r.Header("User-Agent");
    s.content_type = r.Header("Content-Type");
    s.body = r.body;
    s.files = r.files;
    out.push_back(std::move(s));
  }
  return out;
}

void HttpsTestServer::Stop() {
  if (impl_ && impl_->cloud) impl_->cloud->Stop();
}

HttpsTestServer::~HttpsTestServer() { Stop(); }

}  // namespace uitest
