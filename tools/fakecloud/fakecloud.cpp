#include "tools/fakecloud/fakecloud.h"

#include <httplib.h>

#include <strings.h>
#include <condition_variable>
#include <stdexcept>

namespace fakecloud {

std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

bool Request::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

struct FakeCloud::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::map<std::pair<std::string, std::string>, Handler> prefixHandlers;
  std::vector<Request> requests;
  bool stopping = false;
  std::atomic<bool> listening{false};  // the accept loop has not ended

  // The handler of a request: its own, else the one of the longest prefix.
  Handler Find(const std::string& method, const std::string& path) const {
    auto it = handlers.find({method, path});
    if (it != handlers.end()) return it->second;
    const Handler* best = nullptr;
    std::size_t bestLen = 0;
    for (const auto& [key, h] : prefixHandlers) {
      if (key.first == method && path.starts_with(key.second) && (!best || key.second.size() > bestLen)) {
        best = &h;
        bestLen = key.second.size();
      }
    }
    return best ? *best : Handler();
  }
};

FakeCloud::FakeCloud(const TestPki& pki) : impl_(std::make_unique<Impl>()) {
  tls_ = !pki.cert_file.empty();
  if (tls_) {
    impl_->server = std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str());
    if (!impl_->server->is_valid()) throw std::runtime_error("fakecloud: bad server certificate");
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  Impl* impl = impl_.get();
  auto dispatch = [impl](const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.body, {}, {}};
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    r.target = req.target;
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these itself; they did not come from the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace(k, v);
    }
    for (const auto& [name, file] : req.files) r.files.emplace_back(name, file.filename, file.content);
    Handler h;
    {
      std::lock_guard l(impl->mu);
      impl->requests.push_back(r);
      h = impl->Find(req.method, req.path);
    }
    impl->cv.notify_all();
    Reply rep{404, "404 page not found\n"};
    if (h) rep = h(r);
    if (rep.delay.count() > 0) std::this_thread::sleep_for(rep.delay);
    if (rep.holdUntilStop) {
      std::unique_lock l(impl->mu);
      impl->cv.wait(l, [impl] { return impl->stopping; });
    }
    res.status = rep.status;
    if (!rep.body.empty() || !rep.content_type.empty()) res.set_content(rep.body, rep.content_type.c_str());
  };
  impl_->server->Get(".*", dispatch);
  impl_->server->Post(".*", dispatch);
  impl_->server->Put(".*", dispatch);
  impl_->server->Delete(".*", dispatch);
  impl_->server->set_keep_alive_max_count(1);
}

FakeCloud::~FakeCloud() { Stop(); }

void FakeCloud::Handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard l(impl_->mu);
  impl_->handlers[{method, path}] = std::move(h);
}

void FakeCloud::HandlePrefix(const std::string& method, const std::string& prefix, Handler h) {
  std::lock_guard l(impl_->mu);
  impl_->prefixHandlers[{method, prefix}] = std::move(h);
}

void FakeCloud::Start() { StartOn(0); }

void FakeCloud::StartOn(int port) {
  if (port == 0)
    port_ = impl_->server->bind_to_any_port("127.0.0.1");
  else
    port_ = impl_->server->bind_to_port("127.0.0.1", port) ? port : -1;
  if (port_ <= 0) throw std::runtime_error("fakecloud: cannot bind");
  impl_->listening = true;
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server->listen_after_bind();
    impl->listening = false;
  });
}

void FakeCloud::Stop() {
  if (impl_->thread.joinable()) {
    {
      std::lock_guard l(impl_->mu);
      impl_->stopping = true;
    }
    impl_->cv.notify_all();
    // A stop() before the accept loop runs is lost, and a second one while
    // it ends is refused: stop once, when the loop runs (a loaded machine
    // can take seconds to start its thread).
    while (impl_->listening && !impl_->server->is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (impl_->listening) impl_->server->stop();
    impl_->thread.join();
  }
}

std::string FakeCloud::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FakeCloud::HostUrl(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
}

std::vector<Request> FakeCloud::Requests(const std::string& path) const {
  std::lock_guard l(impl_->mu);
  if (path.empty()) return impl_->requests;
  std::vector<Request> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeCloud::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->requests.clear();
  impl_->requests.shrink_to_fit();
}

bool FakeCloud::WaitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, limit, [&] {
    std::size_t c = 0;
    for (const auto& r : impl_->requests)
      if (path.empty() || r.path == path) ++c;
    return c >= n;
  });
}

}  // namespace fakecloud
