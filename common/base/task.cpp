#include "common/base/task.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace base {

namespace {
std::mutex g_guard_mu;
Guard& GuardSlot() {
  static auto* g = new Guard();
  return *g;
}

std::string Demangle(const char* sym) {
  // backtrace_symbols gives "file(mangled+0xoff) [0xaddr]".
  std::string s(sym);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                             std::free);
  if (status != 0 || !dem) return s;
  return s.substr(0, open + 1) + dem.get() + s.substr(plus);
}

void (*g_signal_sink)(const char*) = nullptr;

void FatalSignal(int sig) {
  char line[128];
  std::snprintf(line, sizeof line, "fatal signal %d (%s)", sig, strsignal(sig));
  if (g_signal_sink) g_signal_sink(line);
  (void)!write(2, line, std::strlen(line));
  (void)!write(2, "\n", 1);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 2);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}
}  // namespace

void SetDefaultGuard(Guard g) {
  std::lock_guard l(g_guard_mu);
  GuardSlot() = std::move(g);
}

Guard DefaultGuard() {
  std::lock_guard l(g_guard_mu);
  if (GuardSlot()) return GuardSlot();
  return [](const Fault& f) {
    std::fprintf(stderr, "HandleCrash: %s\n", f.message.c_str());
    for (auto& s : f.stack) std::fprintf(stderr, "%s\n", s.c_str());
  };
}

std::vector<std::string> CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::vector<std::string> out;
  char** syms = backtrace_symbols(frames, n);
  if (!syms) return out;
  for (int i = skip; i < n; ++i) out.push_back(Demangle(syms[i]));
  std::free(syms);
  return out;
}

void RunGuarded(const std::function<void()>& body, const Guard& guard) {
  try {
    body();
  } catch (const std::exception& e) {
    Fault f{e.what(), CaptureStack(2)};
    (guard ? guard : DefaultGuard())(f);
  } catch (...) {
    Fault f{"unknown exception", CaptureStack(2)};
    (guard ? guard : DefaultGuard())(f);
  }
}

void Go(std::function<void()> body, Guard guard) {
  if (!guard) guard = DefaultGuard();
  std::thread([body = std::move(body), guard = std::move(guard)] { RunGuarded(body, guard); }).detach();
}

void InstallFatalSignalHandlers(void (*sink)(const char*)) {
  g_signal_sink = sink;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, FatalSignal);
}

}  // namespace base
