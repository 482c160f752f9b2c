// Stand-ins for the tray application and the controller module, the window's
// other local peers: each listens on 127.0.0.1 (a free port, or the one
// given), records every datagram and answers on the window's answer port as
// its script says.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/json.h"

namespace uipeers {

// One UDP listener on its own thread that records what arrives.
class UdpPeer {
 public:
  UdpPeer(uint16_t port, uint16_t answerPort);
  virtual ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return port_; }
  // Every datagram received, as it came.
  std::vector<std::string> received();
  // The received datagrams that were JSON objects.
  std::vector<base::Json> requests();
  bool waitForCount(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  void clearReceived();
  // Sends bytes to the window's answer port.
  void answer(const std::string& bytes);

 protected:
  // Runs on the peer's thread for each JSON object received (under no lock).
  virtual void onRequest(const base::Json& request) = 0;
  std::mutex mu_;

  // Starts the thread; the last line of a subclass's constructor.
  void start();
  // Joins the thread; the first line of a subclass's destructor.
  void stop();

 private:
  void run();
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t answerPort_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::size_t handled_ = 0;
};

// The tray application: "query" and "start" get the next "status" of the
// script ("Stopped", ..., "Running"; the last one repeats; an empty script
// answers nothing), "updatePasscode" and "checkWazuhInstalled" are recorded;
// the latter is answered with `wazuhAnswer` when that is set.
class FakeTray : public UdpPeer {
 public:
  FakeTray(uint16_t port, uint16_t answerPort);
  ~FakeTray() override;
  void script(std::vector<std::string> statuses);
  void setWazuhAnswer(base::Json answer);
  // The operations received, in order ("query", "start", "updatePasscode", ...).
  std::vector<std::string> operations();

 protected:
  void onRequest(const base::Json& request) override;

 private:
  std::deque<std::string> statuses_;
  base::Json wazuhAnswer_;
};

// The controller module: an "UploadLogs" request is answered, by its "id",
// with the scripted answers in order: progress percents, then "success" or
// "failed" ("" for none). Everything else, the reset text among it, is only
// recorded.
class FakeController : public UdpPeer {
 public:
  FakeController(uint16_t port, uint16_t answerPort);
  ~FakeController() override;
  void script(std::vector<double> percents, std::string outcome);
  // The ids of the UploadLogs requests received, in order.
  std::vector<std::string> uploadIds();
  static std::string answerText(const std::string& rid, const std::string& status, double percent = -1,
                                const std::string& type = "response");

 protected:
  void onRequest(const base::Json& request) override;

 private:
  std::vector<double> percents_;
  std::string outcome_ = "success";
};

}  // namespace uipeers
