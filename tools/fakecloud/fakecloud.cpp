#define CPPHTTPLIB_OPENSSL_SUPPORT
#include "tools/fakecloud/fakecloud.h"

#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <filesystem>
#include <stdexcept>
#include <strings.h>

namespace fakecloud {

namespace {

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("fakecloud: key generation failed");
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ex) throw std::runtime_error("fakecloud: bad extension");
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 365);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (ca) {
    AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(c, iss, NID_subject_key_identifier, "hash");
  } else {
    AddExt(c, iss, NID_basic_constraints, "CA:FALSE");
    AddExt(c, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExt(c, iss, NID_ext_key_usage, "serverAuth");
    AddExt(c, iss, NID_authority_key_identifier, "keyid");
  }
  X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("fakecloud: cannot write " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}

}  // namespace

TestPki TestPki::Make(const std::string& dir, const std::string& cn) {
  std::filesystem::create_directories(dir);
  TestPki p;
  p.dir = dir;
  p.ca_file = dir + "/ca.pem";
  p.cert_file = dir + "/server.pem";
  p.key_file = dir + "/server.key";
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, cn, nullptr, nullptr, 1, true);
  EVP_PKEY* srv_key = NewKey();
  X509* srv = NewCert(srv_key, "localhost", ca, ca_key, 2, false);
  WritePem(p.ca_file, ca, nullptr);
  WritePem(p.cert_file, srv, nullptr);
  WritePem(p.key_file, nullptr, srv_key);
  X509_free(ca);
  X509_free(srv);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(srv_key);
  return p;
}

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
  std::vector<Request> requests;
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
    Request r{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these itself; they did not come from the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace(k, v);
    }
    Handler h;
    {
      std::lock_guard l(impl->mu);
      impl->requests.push_back(r);
      auto it = impl->handlers.find({req.method, req.path});
      if (it != impl->handlers.end()) h = it->second;
    }
    impl->cv.notify_all();
    Reply rep{404, "404 page not found\n"};
    if (h) rep = h(r);
    if (rep.delay.count() > 0) std::this_thread::sleep_for(rep.delay);
    res.status = rep.status;
    res.set_content(rep.body, rep.content_type.c_str());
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

void FakeCloud::Start() {
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fakecloud: cannot bind");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  // stop() before the accept loop runs would be lost: wait for it.
  for (int i = 0; i < 2000 && !impl_->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeCloud::Stop() {
  if (impl_->thread.joinable()) {
    impl_->server->stop();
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
