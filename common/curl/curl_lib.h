// libcurl, mapped while the service makes HTTP requests. The service asks
// the cloud a few times a minute at most, so libcurl and the two dozen
// libraries it brings (Kerberos, LDAP, GnuTLS, SSH, ...) are loaded at the
// first request and leave the process once no request has run for a linger
// time; they cost no memory in between.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "common/base/error.h"

namespace curl {

// The libcurl calls the service makes.
struct Api {
  CURLcode (*global_init)(long flags);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  void (*url_cleanup)(CURLU*);
  const char* (*url_strerror)(CURLUcode);
};

// The library's file name.
inline constexpr const char* kLibraryName = "libcurl.so.4";

// How long libcurl stays loaded after the last hold ended.
inline constexpr std::chrono::milliseconds kLinger{30'000};

// A hold on the loaded libcurl: its calls (and the callbacks a transfer
// makes into the caller) stay valid while the hold lives. Holds are cheap
// once the library is loaded; each one may be used from its own thread, as
// libcurl allows for separate transfers.
using Hold = std::shared_ptr<const Api>;

// A hold, loading libcurl (and initialising it) first when it is not
// loaded; an error names the library and why it could not be loaded.
base::Result<Hold> Use();

// How long the library lingers (kLinger unless a test sets a shorter one;
// zero or less restores the default). Real time, not the process's clock:
// the library's lifetime is no part of any test's timeline.
void SetLinger(std::chrono::milliseconds linger);

// Whether libcurl is loaded now by this module (tests).
bool Loaded();

}  // namespace curl
