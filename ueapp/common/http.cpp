#include "ueapp/common/http.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <strings.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/curl/curl_lib.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace common {

const base::Error ErrClientTimeout =
    base::Error::New("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");

Shared<std::size_t> HttpMaxBodySize{kDefaultHttpMaxBodySize};

namespace {

std::string OpensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// The certificates of a CA file: every PEM block of type CERTIFICATE in
// order. A block that does not parse is logged and skipped; when it is the
// file's last certificate block the whole read fails with its error.
base::Result<std::vector<X509Ptr>> ReadCaFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return base::Fail(data.error());
  std::vector<X509Ptr> certs;
  BIO* bio = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  base::Error lastErr;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &der, &len) != 1) {
      ERR_clear_error();
      break;
    }
    if (std::string(name) == "CERTIFICATE") {
      const unsigned char* p = der;
      ERR_clear_error();
      X509* c = d2i_X509(nullptr, &p, len);
      if (!c) {
        lastErr = base::Errorf("x509: malformed certificate: {}", OpensslError());
        logger::Errorf("Failed to parse certificate..ERROR: {}", lastErr);
      } else {
        lastErr = base::Error();
        certs.emplace_back(c, X509_free);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  BIO_free(bio);
  if (lastErr) return base::Fail(lastErr);
  return certs;
}

struct Exchange {
  ResponsePtr resp = std::make_shared<Response>();
  bool statusSeen = false;
  const std::vector<X509Ptr>* extraCas = nullptr;
  std::size_t maxBody = 0;
  bool tooLarge = false;
};

size_t OnBody(char* ptr, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  if (ex->resp->Body.size() + size * n > ex->maxBody) {
    ex->tooLarge = true;
    return 0;  // ends the transfer
  }
  ex->resp->Body.append(ptr, size * n);
  return size * n;
}

size_t OnHeader(char* ptr, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  std::string line(ptr, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue or a redirect): start over.
    ex->resp->Header.clear();
    auto sp = line.find(' ');
    ex->resp->Status = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    ex->statusSeen = true;
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    ex->resp->Header.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), v);
  }
  return size * n;
}

CURLcode OnSslCtx(CURL*, void* sslctx, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const auto& c : *ex->extraCas) X509_STORE_add_cert(store, c.get());
  SSL_CTX_set_min_proto_version(static_cast<SSL_CTX*>(sslctx), TLS1_2_VERSION);
  ERR_clear_error();
  return CURLE_OK;
}

const char* ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace

std::string CanonicalHeaderKey(const std::string& key) {
  std::string out = key;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

HttpClient::HttpClient(const std::string& method, const std::string& url, std::string body)
    : method_(method), url_(url), body_(std::move(body)) {
  auto lib = curl::Use();
  if (!lib) {
    unusable_ = lib.error();
    logger::Errorf("Failed to Create HTTP Request ERROR: {}", unusable_);
    return;
  }
  curl_ = std::move(*lib);
  CURLU* u = curl_->url();
  CURLUcode rc = curl_->url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_->url_cleanup(u);
  bool methodOk = !method.empty() && method.find_first_of(" \t\r\n") == std::string::npos;
  if (rc != CURLUE_OK || !methodOk) {
    logger::Errorf("Failed to Create HTTP Request ERROR: {}",
                   rc != CURLUE_OK ? fmt::format("parse \"{}\": {}", url, curl_->url_strerror(rc))
                                   : fmt::format("net/http: invalid method \"{}\"", method));
    return;
  }
  valid_ = true;
}

std::unique_ptr<HttpClient> NewHttpClient(const std::string& method, const std::string& url, std::string body) {
  std::unique_ptr<HttpClient> c;
  utils::Guarded(true, [&] { c = std::make_unique<HttpClient>(method, url, std::move(body)); });
  return c;
}

HttpClient& HttpClient::WithHeader(const std::string& key, const std::string& value) {
  utils::Guarded(true, [&] {
    if (key.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("invalid header field");
    headers_.emplace_back(CanonicalHeaderKey(key), value);
  });
  return *this;
}

HttpClient& HttpClient::WithCertPath(const std::string& path) {
  certPath_ = path;
  return *this;
}

HttpClient& HttpClient::WithTimeout(base::Duration timeout) {
  timeout_ = timeout;
  return *this;
}

HttpResult HttpClient::Do(bool tls) {
  HttpResult out = ResponsePtr();
  utils::Guarded(true, [&] { out = Send(tls); });
  return out;
}

HttpResult HttpClient::Send(bool tls) {
  if (unusable_) return base::Fail(unusable_);
  if (!valid_) return base::Failf("net/http: nil Request");
  const curl::Api& c = *curl_;
  std::vector<X509Ptr> cas;
  if (tls && !certPath_.empty()) {
    auto r = ReadCaFile(certPath_);
    if (!r) return base::Fail(r.error());
    cas = std::move(*r);
  }

  CURL* h = c.easy_init();
  if (!h) return base::Failf("{} \"{}\": cannot make a transfer", method_, url_);
  Exchange ex;
  ex.extraCas = &cas;
  ex.maxBody = HttpMaxBodySize.Get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(h, CURLOPT_URL, url_.c_str());
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // No request goes through a proxy named in the environment (http_proxy,
  // HTTPS_PROXY, ALL_PROXY), whatever the scheme; TLS is 1.2 at least.
  c.easy_setopt(h, CURLOPT_PROXY, "");
  c.easy_setopt(h, CURLOPT_NOPROXY, "*");
  c.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (method_ == "GET") {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    c.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  if (!body_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    c.easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }
  curl_slist* hdrs = nullptr;
  bool haveContentType = false;
  for (const auto& [k, v] : headers_) {
    hdrs = c.slist_append(hdrs, (v.empty() ? k + ";" : k + ": " + v).c_str());
    if (k == "Content-Type") haveContentType = true;
    if (k == "User-Agent") c.easy_setopt(h, CURLOPT_USERAGENT, v.c_str());
  }
  // A posted body carries no content type unless the caller set one, and no
  // "Expect: 100-continue" round trip.
  if (!haveContentType) hdrs = c.slist_append(hdrs, "Content-Type:");
  hdrs = c.slist_append(hdrs, "Expect:");
  c.easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (timeout_.count() > 0)
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  if (tls) {
    c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    c.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    c.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    // The system's roots are looked up by subject hash in its certificate
    // folder when needed, instead of parsing the whole bundle for every request.
    const std::string dir = platform::EnvVar(X509_get_default_cert_dir_env()).value_or("");
    c.easy_setopt(h, CURLOPT_CAINFO, nullptr);
    c.easy_setopt(h, CURLOPT_CAPATH, !dir.empty() ? dir.c_str() : X509_get_default_cert_dir());
    c.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
    c.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
  }
  CURLcode rc = c.easy_perform(h);
  long code = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  c.slist_free_all(hdrs);
  c.easy_cleanup(h);
  if (ex.tooLarge) {
    return base::Failf("{} \"{}\": response body larger than {} bytes", method_, url_, ex.maxBody);
  }
  if (rc != CURLE_OK) {
    const std::string why = errbuf[0] ? errbuf : c.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return base::Fail(base::Error::Wrap(
          fmt::format("{} \"{}\": {}: {}", method_, url_, ErrClientTimeout.Text(), why), ErrClientTimeout));
    }
    return base::Failf("{} \"{}\": {}", method_, url_, why);
  }
  ex.resp->StatusCode = static_cast<int>(code);
  // Go's status text: the code and the reason phrase.
  if (ex.resp->Status.empty() || ex.resp->Status.find(' ') == std::string::npos) {
    const char* reason = ReasonPhrase(ex.resp->StatusCode);
    ex.resp->Status = *reason ? fmt::format("{} {}", code, reason) : fmt::format("{}", code);
  }
  return ex.resp;
}

HttpResult DoHttpV2(const std::string& method, const std::string& url, const std::string& certPath,
                    const std::string& body, base::Duration timeout) {
  auto c = NewHttpClient(method, url, body);
  if (!c) return ResponsePtr();
  c->WithCertPath(certPath).WithTimeout(timeout).WithHeader("User-Agent", "windows");
  bool tls = url.size() > 4 && strncasecmp(url.c_str(), "https", 5) == 0;  // the scheme has no case
  return c->Do(tls);
}

HttpResult DoHttp(const std::string& method, const std::string& url, const std::string& certPath,
                  const std::string& body) {
  return DoHttpV2(method, url, certPath, body, base::Second * 15);
}

}  // namespace common
