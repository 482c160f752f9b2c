// The check of the authentication server's certificate against the
// revocation list that the certificate names. It runs after the chain has
// verified, on every handshake; the list is fetched anew each time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "talc-common/eaptls/packet.h"

namespace eaptls {

// Fetches the document at `url`, giving up after `timeout`.
using CRLFetcher = std::function<base::Result<Bytes>(const std::string& url, base::Duration timeout)>;

inline constexpr base::Duration kDefaultCRLFetchTimeout = 10 * base::Second;
// Far above any real revocation list.
inline constexpr std::size_t kDefaultMaxCRLSize = 64u << 20;

// HTTP(S) GET through libcurl (loaded for the fetch, see
// common/curl/curl_lib.h); other URL schemes are refused. The HTTP status
// is not examined: a body that is not a revocation list fails to parse. TLS
// is 1.2 at least, no proxy from the environment is used, and a body larger
// than `maxSize` fails the fetch.
base::Result<Bytes> httpGet(const std::string& url, base::Duration timeout, std::size_t maxSize = kDefaultMaxCRLSize);

struct RevocationOptions {
  base::Duration FetchTimeout = kDefaultCRLFetchTimeout;
  CRLFetcher Fetch;  // empty: httpGet
  std::size_t MaxCRLSize = kDefaultMaxCRLSize;
};

// The server's certificates as sent (DER, leaf first) and the chain that
// verified (DER, leaf first, ending at the trust anchor). Accepts a leaf that
// names no distribution point; otherwise fetches the first one, and refuses
// the handshake when the list does not parse, is not signed by the leaf's
// issuer, is past its next update or not yet valid (its this update lies in
// the future), or lists the leaf's serial number.
base::Status verifyPeerCertificate(const std::vector<Bytes>& rawCerts, const std::vector<Bytes>& verifiedChain,
                                   const RevocationOptions& opts = {});

}  // namespace eaptls
