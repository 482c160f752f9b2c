/*
 * The constructor draws a random port pair, probes it, spawns swtpm and polls until both ports
 * accept connections, and tries another pair if the process does not come up. pid_ and port_,
 * which Ok() and Tcti() rely on, are set only then. Stop ends the process and removes its folder;
 * the destructor calls it.
 */
#include "platform/tpm/testing/swtpm_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/process.h"

namespace platform::tpm {

namespace {

// Binds and closes again, so the answer holds just for that moment; the constructor notices a port
// lost in between when swtpm ends.
bool CanBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel hands out to outgoing connections. Below it
// only servers that name their port bind; above it, every client connection
// of a busy machine takes a local port, and its TIME-WAIT keeps the port from
// a new listener for a minute.
int FirstEphemeralPort() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return f >> low ? low : 32768;
}

}  // namespace

SwtpmPeer::SwtpmPeer() {
  std::random_device rd;
  std::mt19937 rng(rd());
  const int low = FirstEphemeralPort();
  // With a low of 32768 the draw is 10000 to 32766, so port + 1 stays below the ephemeral range. A
  // low of 12000 or less leaves too little room there, and 20000 to 59998 is used.
  std::uniform_int_distribution<int> dist(low > 12000 ? 10000 : 20000, low > 12000 ? low - 2 : 59998);
  constexpr int kAttempts = 20;
  for (int attempt = 0; attempt < kAttempts && pid_ <= 0; ++attempt) {
    int port = dist(rng);
    if (!CanBind(port) || !CanBind(port + 1)) {
      if (error_.empty() && attempt == kAttempts - 1) error_ = "no two free consecutive ports found";
      continue;
    }
    dir_ =
        (std::filesystem::temp_directory_path() / ("swtpm_" + std::to_string(::getpid()) + "_" + std::to_string(port)))
            .string();
    std::filesystem::create_directories(dir_);
    auto pid = platform::Spawn(
        "swtpm", {"socket", "--tpm2", "--server", "type=tcp,port=" + std::to_string(port) + ",bindaddr=127.0.0.1",
                  "--ctrl", "type=tcp,port=" + std::to_string(port + 1) + ",bindaddr=127.0.0.1", "--tpmstate",
                  "dir=" + dir_, "--flags", "not-need-init,startup-clear"});
    if (!pid) {
      error_ = pid.error().Text();
      return;
    }
    bool up = false;
    // 300 tries 10 ms apart give swtpm about three seconds.
    for (int i = 0; i < 300 && !up; ++i) {
      int st = 0;
      if (::waitpid(*pid, &st, WNOHANG) == *pid) break;  // it ended (port taken meanwhile)
      up = CanConnect(port) && CanConnect(port + 1);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (up) {
      pid_ = *pid;
      port_ = port;
    } else {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
      std::filesystem::remove_all(dir_);
      error_ = "swtpm did not come up";
    }
  }
}

SwtpmPeer::~SwtpmPeer() { Stop(); }

// Can be called again, as pid_ and dir_ are reset. The error_code overload keeps a failed removal
// from throwing out of the destructor.
void SwtpmPeer::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

// Names the command port alone; the swtpm TCTI takes the next port for control, so the two must be
// consecutive.
std::string SwtpmPeer::Tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

}  // namespace platform::tpm
