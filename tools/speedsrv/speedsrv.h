// speedsrv: a stand-in for a public speed-test server. A TCP line server on
// 127.0.0.1 and a free port speaking the test servers' protocol:
//   "PING n"       -> "PONG m"
//   "DOWNLOAD n"   -> n bytes, the last one a line feed and no other
//   "UPLOAD n 0"   and n minus the command line's length of payload -> "OK n t"
//   "QUIT"         -> the connection ends
// Faults are scripted per instance. It records what it received and runs a
// hook before each answer (a test moves its manual clock there, so the client
// measures the round trip the test wants). The XML writers make the service
// answers (client settings, server list) that the fake cloud serves.
//
//   speedsrv::Server s;
//   s.SetBeforeAnswer([&](const std::string&) { clock->Advance(30 * base::Millisecond); });
//   s.Start();
//   ... host "127.0.0.1:<s.Port()>" in the server list ...
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace speedsrv {

enum class Fault {
  None,
  Refuse,         // the port is taken but nothing listens: connections are refused
  Silent,         // accepts and reads, never answers
  PongWord,       // "PONG x"
  PongAlone,      // "PONG"
  Pang,           // "PANG 1"
  ShortBlock,     // a download sends half the block and then nothing
  EarlyLineFeed,  // a download sends half the block, ending in a line feed
  NoOk,           // an upload is answered "NO n"
  CloseMidBlock,  // the connection closes half-way through a block (either direction)
};

// The payload bytes kept for inspection (the count covers everything).
inline constexpr std::size_t kKeptPayload = 1 << 20;

class Server {
 public:
  explicit Server(Fault fault = Fault::None);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `address` (IPv4; the socket lives in the calling thread's network
  // namespace) on a free port and serves on threads of its own.
  void Start(const std::string& address = "127.0.0.1");
  // Closes the listener and every connection, and waits for their threads.
  void Stop();

  void SetFault(Fault f) { fault_.store(f); }
  // Runs before each answer with the command line it answers (no line feed).
  void SetBeforeAnswer(std::function<void(const std::string&)> hook);

  int Port() const { return port_; }
  std::string HostPort() const { return address_ + ":" + std::to_string(port_); }

  // Connections accepted so far.
  std::size_t Connections() const { return connections_.load(); }
  // Command lines received, in order, without their line feeds.
  std::vector<std::string> Commands() const;
  // Payload bytes of uploads: all counted, the first kKeptPayload kept.
  uint64_t PayloadBytes() const { return payloadBytes_.load(); }
  std::string Payload() const;
  // Block bytes sent by downloads.
  uint64_t DownloadBytes() const { return downloadBytes_.load(); }
  // Waits (real time) until `n` command lines arrived.
  bool WaitForCommands(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  void AcceptLoop();

  std::string address_ = "127.0.0.1";
  void Serve(int fd);
  void Answer(const std::string& line);
  void Record(const std::string& line);

  std::atomic<Fault> fault_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<std::string> commands_;
  std::string payload_;
  std::function<void(const std::string&)> hook_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<uint64_t> payloadBytes_{0};
  std::atomic<uint64_t> downloadBytes_{0};
};

// One entry of the server list.
struct ServerEntry {
  uint32_t id = 0;
  double lat = 0;
  double lon = 0;
  std::string name;
  std::string country = "Testland";
  std::string sponsor = "Loopback";
  std::string host;  // "127.0.0.1:port"
  std::string url;   // "http://<host>/speedtest/upload.php" when empty
};

// The client-settings answer ("settings" with "client" and "server-config").
std::string SettingsXml(const std::string& ip, double lat, double lon, const std::string& isp,
                        const std::string& ignoreids);
// The server-list answer ("settings" / "servers" / "server"...).
std::string ServersXml(const std::vector<ServerEntry>& servers);

}  // namespace speedsrv
