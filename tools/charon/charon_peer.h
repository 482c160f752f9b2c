// A real strongSwan charon for tests and benchmarks: its own configuration in
// a temporary folder, its VICI socket on a loopback TCP port, optionally in a
// network namespace of its own. Header-only so any test can include it.
//
//   auto peer = charon::Peer::Start({});             // free port on 127.0.0.1
//   peer->Uri()                                      // "tcp://127.0.0.1:<port>"
//   peer->Swanctl({"--list-conns"})                  // swanctl against it
//   peer->Kill(); peer->Restart();                   // daemon going away and back
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio.hpp>

#include "platform/process.h"

namespace charon {

inline constexpr const char* kCharon = "/usr/sbin/charon-systemd";
inline constexpr const char* kSwanctl = "/usr/sbin/swanctl";

inline bool Available() { return ::access(kCharon, X_OK) == 0 && ::access(kSwanctl, X_OK) == 0; }

// A loopback port nobody listens on at the moment of asking.
inline int FreeTcpPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Runs a program, optionally inside a network namespace.
inline platform::RunResult Exec(const std::string& netns, std::vector<std::string> args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::string prog = args.front();
  args.erase(args.begin());
  if (!netns.empty()) {
    args.insert(args.begin(), {"netns", "exec", netns, prog});
    prog = "ip";
  }
  platform::RunOptions o;
  o.timeout = timeout;
  auto r = platform::Run(prog, args, o);
  if (!r) return platform::RunResult{-1, false, "", r.error().Text()};
  return *r;
}

struct Options {
  std::string netns;        // empty: the test's own namespace
  int viciPort = 0;         // 0: a free one
  int ikePort = 0;          // 0: random (500 inside a namespace)
  int natPort = 0;          // 0: random (4500 inside a namespace)
  bool libipsec = false;    // userspace ESP (this kernel has no ESP)
  std::string swanctlConf;  // connections and secrets loaded after start
  std::string settings;     // more lines for the charon section (e.g. retransmit_tries = 1)
  bool unixSocket = false;  // VICI on a Unix socket in the peer's folder instead of TCP
};

class Peer {
 public:
  static std::unique_ptr<Peer> Start(Options o) {
    auto p = std::unique_ptr<Peer>(new Peer(std::move(o)));
    if (!p->Launch()) return nullptr;
    if (!p->opts_.swanctlConf.empty()) {
      auto r = p->Swanctl({"--load-all", "--noprompt", "--file", p->dir_ + "/swanctl.conf"});
      if (r.exit_code != 0) {
        std::fprintf(stderr, "charon: loading swanctl.conf failed:\n%s%s\n", r.out.c_str(), r.err.c_str());
        return nullptr;
      }
    }
    return p;
  }

  ~Peer() {
    Stop(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Uri() const {
    return opts_.unixSocket ? fmt::format("unix://{}/charon.vici", dir_)
                            : fmt::format("tcp://127.0.0.1:{}", opts_.viciPort);
  }
  int ViciPort() const { return opts_.viciPort; }
  const std::string& Dir() const { return dir_; }
  std::string Log() const {
    std::ifstream f(dir_ + "/charon.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // swanctl with --uri of this daemon (after the command option).
  platform::RunResult Swanctl(std::vector<std::string> args) const {
    std::vector<std::string> full{kSwanctl};
    full.push_back(args.front());
    full.push_back("--uri");
    full.push_back(Uri());
    full.insert(full.end(), args.begin() + 1, args.end());
    return Exec(opts_.netns, full);
  }

  // Sends the daemon a signal (SIGSTOP holds it, SIGCONT lets it go on).
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Ends the daemon at once (SIGKILL) and reaps it.
  void Kill() { Stop(SIGKILL); }
  // Starts it again with the same configuration.
  bool Restart() {
    Stop(SIGTERM);
    return Launch();
  }
  bool Running() const { return pid_ > 0; }

 private:
  explicit Peer(Options o) : opts_(std::move(o)) {
    static std::atomic<int> seq{0};
    dir_ = fmt::format("{}/charon-peer-{}-{}", std::filesystem::temp_directory_path().string(), ::getpid(), seq++);
    std::filesystem::create_directories(dir_);
    if (opts_.viciPort == 0) opts_.viciPort = opts_.netns.empty() ? FreeTcpPort() : 4502;
    // Port 0 lets charon pick random IKE ports; in a namespace the standard ones are free.
    if (opts_.ikePort == 0 && !opts_.netns.empty()) opts_.ikePort = 500;
    if (opts_.natPort == 0 && !opts_.netns.empty()) opts_.natPort = 4500;
    // kernel-libipsec must come before kernel-netlink to take the SAs (the
    // kernel has no ESP); kernel-netlink still serves addresses and routes.
    std::string load = fmt::format(
        "random nonce openssl pem pkcs1 pkcs8 x509 pubkey revocation constraints kdf hmac sha1 sha2 aes gcm "
        "{}kernel-netlink socket-default vici updown",
        opts_.libipsec ? "kernel-libipsec " : "");
    std::ofstream(dir_ + "/strongswan.conf") << fmt::format(
        "charon {{\n"
        "  port = {}\n"
        "  port_nat_t = {}\n"
        "  install_routes = no\n"
        "{}"
        "{}"
        "  load = {}\n"
        "  plugins {{ vici {{ socket = {} }} }}\n"
        "  filelog {{ main {{ path = {}/charon.log\n default = 1\n flush_line = yes }} }}\n"
        "  syslog {{ daemon {{ default = -1 }} }}\n"
        "}}\n"
        "swanctl {{ load = pem pkcs1 pkcs8 x509 pubkey openssl random }}\n",
        opts_.ikePort, opts_.natPort,
        // Outside a namespace of its own the daemon leaves the host's routing rules alone.
        opts_.netns.empty() ? "  routing_table = 0\n" : "",
        opts_.settings.empty() ? std::string() : opts_.settings + "\n", load, Uri(), dir_);
    if (!opts_.swanctlConf.empty()) std::ofstream(dir_ + "/swanctl.conf") << opts_.swanctlConf;
  }

  bool Launch() {
    platform::RunOptions o;
    o.env["STRONGSWAN_CONF"] = dir_ + "/strongswan.conf";
    auto pid = opts_.netns.empty() ? platform::Spawn(kCharon, {}, o)
                                   : platform::Spawn("ip", {"netns", "exec", opts_.netns, kCharon}, o);
    if (!pid) return false;
    pid_ = *pid;
    // Ready once swanctl gets an answer over VICI (about 0.1 s).
    for (int i = 0; i < 100; ++i) {
      auto r = Swanctl({"--version", "--daemon"});
      if (r.exit_code == 0) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    Stop(SIGKILL);
    return false;
  }

  void Stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a held daemon must run to end
    ::kill(pid_, sig);
    int status = 0;
    // SIGTERM: charon shuts down within a fraction of a second; else SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  Options opts_;
  std::string dir_;
  int pid_ = -1;
};

// Two network namespaces joined by a veth pair: A = 10.<n>.0.1/24 on "va",
// B = 10.<n>.0.2/24 on "vb". Removed with everything in them on destruction.
class NetnsPair {
 public:
  static std::unique_ptr<NetnsPair> Create() {
    auto p = std::unique_ptr<NetnsPair>(new NetnsPair());
    if (!p->ok_) return nullptr;
    return p;
  }
  ~NetnsPair() {
    Exec("", {"ip", "netns", "del", a_});
    Exec("", {"ip", "netns", "del", b_});
  }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }
  std::string AddrA() const { return fmt::format("10.{}.0.1", net_); }
  std::string AddrB() const { return fmt::format("10.{}.0.2", net_); }

 private:
  NetnsPair() {
    std::random_device rd;
    net_ = 200 + static_cast<int>(rd() % 50);
    a_ = fmt::format("cvA{}x{}", ::getpid(), rd() % 100000);
    b_ = fmt::format("cvB{}x{}", ::getpid(), rd() % 100000);
    std::string va = fmt::format("va{}", rd() % 1000000);
    std::string vb = fmt::format("vb{}", rd() % 1000000);
    ok_ = Ok({"ip", "netns", "add", a_}) && Ok({"ip", "netns", "add", b_}) &&
          Ok({"ip", "link", "add", va, "netns", a_, "type", "veth", "peer", "name", vb, "netns", b_}) &&
          Ok({"ip", "-n", a_, "link", "set", "lo", "up"}) && Ok({"ip", "-n", b_, "link", "set", "lo", "up"}) &&
          Ok({"ip", "-n", a_, "addr", "add", AddrA() + "/24", "dev", va}) &&
          Ok({"ip", "-n", b_, "addr", "add", AddrB() + "/24", "dev", vb}) &&
          Ok({"ip", "-n", a_, "link", "set", va, "up"}) && Ok({"ip", "-n", b_, "link", "set", vb, "up"});
  }
  static bool Ok(std::vector<std::string> args) { return Exec("", std::move(args)).exit_code == 0; }

  std::string a_, b_;
  int net_ = 0;
  bool ok_ = false;
};

}  // namespace charon
