/*
 * Plays the remote ends of UDP conversations on loopback: a background thread receives datagrams,
 * records them and hands those that are JSON objects to the subclass's onRequest, which replies to
 * a separate answer port. Tests set the replies with script and read back what arrived. Both sides
 * share the records and scripts under mu_. Each subclass starts the thread in its constructor and
 * stops it in its destructor, so the thread runs only while the subclass's members exist.
 */
#include "tools/uipeers/fake_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace uipeers {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

UdpPeer::UdpPeer(uint16_t port, uint16_t answerPort) : answerPort_(answerPort) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a = Loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("bind: ") + std::strerror(e));
  }
  // With port 0 the kernel picks a free port, so the real number is read back from the socket.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() { ::close(fd_); }

void UdpPeer::start() { thread_ = std::thread([this] { run(); }); }

// The loop sees the flag within about 20 ms when idle, after its poll times out. A second call
// finds nothing to join and does no harm.
void UdpPeer::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> UdpPeer::received() {
  std::lock_guard l(mu_);
  return received_;
}

// Datagrams that are not JSON objects are left out, so this can be shorter than received().
std::vector<base::Json> UdpPeer::requests() {
  std::vector<base::Json> out;
  for (const auto& r : received()) {
    auto j = base::ParseJson(r);
    if (j && j->is_object()) out.push_back(*j);
  }
  return out;
}

// Counts datagrams of any content since the last clearReceived, each only after onRequest has
// returned. Once this is true, the replies to those n have already been handed to the socket;
// false means the limit passed first.
bool UdpPeer::waitForCount(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return handled_ >= n; });
}

// A datagram still being handled at this moment adds one to the new count, so wait for earlier
// ones first.
void UdpPeer::clearReceived() {
  std::lock_guard l(mu_);
  received_.clear();
  handled_ = 0;
}

// Sends from a fresh socket, so the receiver sees a source port other than port_. Failures are
// ignored and look like a lost datagram.
void UdpPeer::answer(const std::string& bytes) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  sockaddr_in a = Loopback(answerPort_);
  (void)::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(s);
}

void UdpPeer::run() {
  char buf[65536];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) continue;
    std::string bytes(buf, static_cast<std::size_t>(n));
    {
      // Held only for the push: onRequest takes mu_ itself, so the lock must be released before it
      // is called.
      std::lock_guard l(mu_);
      received_.push_back(bytes);
    }
    auto j = base::ParseJson(bytes);
    if (j && j->is_object()) onRequest(*j);
    std::lock_guard l(mu_);
    ++handled_;
    cv_.notify_all();
  }
}

// ---------------------------------------------------------------- tray

FakeTray::FakeTray(uint16_t port, uint16_t answerPort) : UdpPeer(port, answerPort) { start(); }
FakeTray::~FakeTray() { stop(); }

void FakeTray::script(std::vector<std::string> statuses) {
  std::lock_guard l(mu_);
  statuses_.assign(statuses.begin(), statuses.end());
}

void FakeTray::setWazuhAnswer(base::Json answer) {
  std::lock_guard l(mu_);
  wazuhAnswer_ = std::move(answer);
}

// Keeps one entry per JSON object, "" where the operation is missing or not a string, so positions
// match requests().
std::vector<std::string> FakeTray::operations() {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    auto it = r.find("operation");
    out.push_back(it != r.end() && it->is_string() ? it->get<std::string>() : "");
  }
  return out;
}

void FakeTray::onRequest(const base::Json& req) {
  auto it = req.find("operation");
  std::string op = it != req.end() && it->is_string() ? it->get<std::string>() : "";
  std::string reply;
  {
    std::lock_guard l(mu_);
    if ((op == "query" || op == "start") && !statuses_.empty()) {
      std::string status = statuses_.front();
      // The last status stays and repeats: with "a", "b" scripted, three requests get a, b, b.
      // Queries and starts use up the same queue, and an empty one gives no reply.
      if (statuses_.size() > 1) statuses_.pop_front();
      base::Json a = base::Json::object();
      a["operation"] = op + "Response";
      a["status"] = status;
      reply = a.dump();
    } else if (op == "checkWazuhInstalled" && !wazuhAnswer_.is_null()) {
      reply = wazuhAnswer_.dump();
    }
  }
  if (!reply.empty()) answer(reply);
}

// ---------------------------------------------------------------- controller

FakeController::FakeController(uint16_t port, uint16_t answerPort) : UdpPeer(port, answerPort) { start(); }
FakeController::~FakeController() { stop(); }

// Applies to uploads that arrive later; one already being answered works from its own copy.
void FakeController::script(std::vector<double> percents, std::string outcome) {
  std::lock_guard l(mu_);
  percents_ = std::move(percents);
  outcome_ = std::move(outcome);
}

std::vector<std::string> FakeController::uploadIds() {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    auto a = r.find("action");
    auto id = r.find("id");
    if (a != r.end() && *a == "UploadLogs" && id != r.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

std::string FakeController::answerText(const std::string& rid, const std::string& status, double percent,
                                       const std::string& type) {
  base::Json a = base::Json::object();
  a["type"] = type;
  a["rid"] = rid;
  a["status"] = status;
  // A negative percent means no data member; 0 is a real value and is sent.
  if (percent >= 0) a["data"] = {{"percent", percent}};
  return a.dump();
}

void FakeController::onRequest(const base::Json& req) {
  auto a = req.find("action");
  auto id = req.find("id");
  if (a == req.end() || *a != "UploadLogs" || id == req.end() || !id->is_string()) return;
  std::vector<double> percents;
  std::string outcome;
  {
    std::lock_guard l(mu_);
    percents = percents_;
    outcome = outcome_;
  }
  // Percents 10 and 60 with outcome "done" give three datagrams in a row, without pauses. An empty
  // outcome leaves the upload without a final answer.
  for (double p : percents) answer(answerText(id->get<std::string>(), "progress", p));
  if (!outcome.empty()) answer(answerText(id->get<std::string>(), outcome));
}

}  // namespace uipeers
