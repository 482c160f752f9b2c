// The cloud HTTP client: one request per client, sent with libcurl (loaded
// while clients live, see common/curl/curl_lib.h). Over TLS
// the server must chain to the system's trusted roots or to a certificate of
// the given CA file, and must match the host name, with TLS 1.2 at least;
// every TLS request opens a new connection. No request uses a proxy, not
// even one named in the environment. A response body larger than
// HttpMaxBodySize fails the request.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "ueapp/common/state.h"

namespace curl {
struct Api;
}

namespace common {

// The largest response body a request reads (a setting).
inline constexpr std::size_t kDefaultHttpMaxBodySize = 32u << 20;
extern Shared<std::size_t> HttpMaxBodySize;

// A request that ran out of its time limit matches this through Is(); its
// text names the method and the address before it.
extern const base::Error ErrClientTimeout;

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;  // read whole within the exchange's time limit
};
using ResponsePtr = std::shared_ptr<Response>;

// A response or an error. A guarded fault gives neither: a null response and
// no error, which callers treat as an empty response.
using HttpResult = base::Result<ResponsePtr>;

class HttpClient {
 public:
  HttpClient(const std::string& method, const std::string& url, std::string body);

  HttpClient& WithHeader(const std::string& key, const std::string& value);
  HttpClient& WithCertPath(const std::string& path);
  HttpClient& WithTimeout(base::Duration timeout);
  // Sends the request, over TLS with the trust above when `tls` is set.
  HttpResult Do(bool tls);

  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

 private:
  HttpResult Send(bool tls);

  std::string method_;
  std::string url_;
  std::string body_;
  bool valid_ = false;  // the request could be built
  std::shared_ptr<const curl::Api> curl_;  // libcurl, loaded while the client lives
  base::Error unusable_;                   // why libcurl could not be loaded
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string certPath_;
  base::Duration timeout_{};
};

std::unique_ptr<HttpClient> NewHttpClient(const std::string& method, const std::string& url, std::string body);

// Go's canonical header name: "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(const std::string& key);

// One exchange with a 15 s limit and the user agent "windows"; TLS when the
// URL begins with "https" in any case.
HttpResult DoHttp(const std::string& method, const std::string& url, const std::string& certPath,
                  const std::string& body);
HttpResult DoHttpV2(const std::string& method, const std::string& url, const std::string& certPath,
                    const std::string& body, base::Duration timeout);

}  // namespace common
