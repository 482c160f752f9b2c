#include "common/curl/curl_lib.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base/pooled.h"
#include "platform/dynlib.h"

namespace curl {

namespace {

struct Module {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<platform::DynLib> lib;
  Api api{};
  int holds = 0;
  uint64_t activity = 0;  // counts the holds taken and released
  bool reaper = false;    // a worker waits to unload
  std::chrono::milliseconds linger = kLinger;
};

// Never destroyed: a hold may end while the process exits.
Module& M() {
  static Module* m = new Module;
  return *m;
}

// Loads and unloads run on a thread that ends with them: the libraries'
// constructors and destructors may give the thread that runs them
// thread-local blocks, and a thread that stays would keep pointers to them
// after the unload (the leak checker's scan of threads trips over them).
template <typename F>
void OnThreadOfItsOwn(F&& f) {
  std::thread(std::forward<F>(f)).join();
}

template <typename F>
base::Status Bind(const platform::DynLib& lib, const char* name, F& fn) {
  auto p = lib.Symbol(name);
  if (!p) return base::Fail(p.error());
  fn = reinterpret_cast<F>(*p);
  return {};
}

base::Status Load(Module& m) {
  auto lib = platform::DynLib::Open(kLibraryName);
  if (!lib) return base::Fail(lib.error());
  Api a{};
  for (auto s : {Bind(**lib, "curl_global_init", a.global_init), Bind(**lib, "curl_global_cleanup", a.global_cleanup),
                 Bind(**lib, "curl_easy_init", a.easy_init), Bind(**lib, "curl_easy_setopt", a.easy_setopt),
                 Bind(**lib, "curl_easy_perform", a.easy_perform), Bind(**lib, "curl_easy_getinfo", a.easy_getinfo),
                 Bind(**lib, "curl_easy_cleanup", a.easy_cleanup), Bind(**lib, "curl_easy_strerror", a.easy_strerror),
                 Bind(**lib, "curl_slist_append", a.slist_append),
                 Bind(**lib, "curl_slist_free_all", a.slist_free_all), Bind(**lib, "curl_url", a.url),
                 Bind(**lib, "curl_url_set", a.url_set), Bind(**lib, "curl_url_cleanup", a.url_cleanup),
                 Bind(**lib, "curl_url_strerror", a.url_strerror)}) {
    if (!s) return s;
  }
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return base::Failf("cannot initialise {}: {}", kLibraryName, a.easy_strerror(rc));
  }
  m.api = a;
  m.lib = std::move(*lib);
  return {};
}

void Unload(Module& m) {
  m.api.global_cleanup();
  m.api = Api{};
  m.lib.reset();
}

// Waits on a shared worker until no hold was taken for the linger time,
// then unloads; ends early when a hold is taken meanwhile.
void Reap() {
  Module& m = M();
  std::unique_lock lk(m.mu);
  for (;;) {
    if (m.holds > 0 || !m.lib) break;
    const uint64_t seen = m.activity;
    if (!m.cv.wait_for(lk, m.linger, [&] { return m.activity != seen; })) {
      if (m.holds == 0 && m.lib) OnThreadOfItsOwn([&] { Unload(m); });
      break;
    }
  }
  m.reaper = false;
}

void Release() {
  Module& m = M();
  std::lock_guard lk(m.mu);
  --m.holds;
  ++m.activity;
  m.cv.notify_all();
  if (m.holds == 0 && !m.reaper) {
    m.reaper = true;
    base::GoPooled(Reap);
  }
}

}  // namespace

base::Result<Hold> Use() {
  Module& m = M();
  std::lock_guard lk(m.mu);
  if (!m.lib) {
    base::Status loaded;
    OnThreadOfItsOwn([&] { loaded = Load(m); });
    if (!loaded) return base::Fail(loaded.error());
  }
  ++m.holds;
  ++m.activity;
  m.cv.notify_all();
  return Hold(&m.api, [](const Api*) { Release(); });
}

void SetLinger(std::chrono::milliseconds linger) {
  Module& m = M();
  std::lock_guard lk(m.mu);
  m.linger = linger.count() > 0 ? linger : kLinger;
  m.cv.notify_all();
}

bool Loaded() {
  Module& m = M();
  std::lock_guard lk(m.mu);
  return m.lib != nullptr;
}

}  // namespace curl
