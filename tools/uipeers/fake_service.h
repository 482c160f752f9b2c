// A stand-in for the service's command port and events, for the window's
// tests: it listens on 127.0.0.1 (a free port, or the one given), checks the
// command token as the service does, answers each request on its socket with
// {"status","message"} (message in Base64) and sends the event of the action
// to the event port. What it does per action follows the landed service;
// a test can change the event, code, data or delay of an action, drop it,
// or answer busy (both forms), and reads back every request it received.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/json.h"

namespace uipeers {

// What the fake does with one action.
struct Reply {
  std::optional<std::string> eventID;  // none: no event
  int64_t code = 200;
  std::string userMsg;
  std::string devMsg;
  base::Json data = base::Json::object();
  base::Duration delay{0};  // on the process clock (base::GetClock())
  enum class Busy { kNone, kCombined, kOld } busy = Busy::kNone;
  std::string answerStatus = "OK";
  std::optional<std::string> answerMessage;  // none: "message" null
  bool silent = false;                       // no answer on the socket
};

struct Received {
  std::string raw;      // the datagram's bytes
  base::Json request;   // parsed, null when it is no JSON object
  bool authorized = false;
  std::string action;   // "" when there is none
};

class FakeService {
 public:
  struct Options {
    uint16_t commandPort = 0;  // 0: a free port
    uint16_t eventPort = 9384;
    std::string token;         // the token a request must carry
  };
  explicit FakeService(Options o);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const { return port_; }
  void setToken(const std::string& token);

  // The default behaviour of the action (the landed service's).
  static Reply defaultReply(const std::string& action);
  // Replaces what the fake does for the action until cleared.
  void script(const std::string& action, Reply r);
  void clearScript(const std::string& action);
  // Whether a session is up (Connect answers nothing while it is).
  void setConnected(bool up);

  std::vector<Received> received();
  // The authorised requests' actions, in order, once each is handled.
  std::vector<std::string> actions();
  // Waits (real time, at most `limit`) until n datagrams have been handled (answered, event sent or scheduled).
  bool waitForCount(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  void clearReceived();
  // Whether every datagram sent to the fake so far has been taken and handled
  // (none queued on its socket, none in its hands): the answers and events of
  // the requests before the call are then on their way.
  bool idle();

  // Sends any datagram to the event port (unsolicited events).
  void sendToEvents(const std::string& bytes);
  static std::string eventText(const std::string& id, int64_t code, const base::Json& data,
                               const std::string& userMsg = "", const std::string& devMsg = "");

 private:
  void run();
  void handle(const std::string& bytes, const sockaddr_in& from);
  void handleOne(const std::string& bytes, const sockaddr_in& from);
  void sendEvent(const Reply& r);
  void answer(const sockaddr_in& to, const std::string& status, const std::optional<std::string>& message);

  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t eventPort_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reading_{false};  // a datagram is being taken or handled
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string token_;
  std::map<std::string, Reply> script_;
  std::vector<Received> received_;
  std::size_t handled_ = 0;
  bool connected_ = false;
  bool cleanedUp_ = false;
  std::vector<std::string> includeIps_;  // the split tunnel's list
  std::vector<uint64_t> scheduled_;
};

}  // namespace uipeers
