// A minimal UE for the simulator's own tests: the service's two link
// endpoints and the NAS connection, built on the NAS codec and the security
// library only (no client code), with its own key derivations, so that one
// mistake shared with the network side cannot pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "tools/edgesim/scenario.h"

namespace edgesim::testing {

struct UeOptions {
  Subscriber subscriber;
  std::string snn = "5g.mcc450.mnc060.3gppnetwork.org";
  std::string imei = "490154203237518";
  bool offerNea0 = true;  // the capabilities offered: 5G-EA0..2, 5G-IA1..2
  bool wrongKey = false;  // answers the key request with a key that is not KN3IWF
  bool release = true;    // after the PDU session: release, then deregister
  // Answers the first 5G-AKA challenge with a synchronisation failure for this
  // SQN (6 octets) and then wants the next challenge to carry SQN + 1.
  std::vector<uint8_t> resyncSqn;
  bool zeroFrame = false;                      // opens the NAS connection with a frame of length 0
  std::string userCertPem, userKeyPem, caPem;  // EAP-TLS
  std::string linkAddress = "127.0.0.1";
  // Opens the NAS connection's socket (in the ue namespace of a test world);
  // empty: where the test runs.
  std::function<int()> tcpSocket;
  std::chrono::milliseconds timeout{20000};
};

class TestUe {
 public:
  explicit TestUe(UeOptions o);
  ~TestUe();

  // Binds the two endpoints on free ports and starts the UE's task.
  base::Status Start();
  uint16_t EapPort() const { return eapPort_; }
  uint16_t ViciPort() const { return viciPort_; }
  // Where the inner-address datagram goes (the simulator's InnerPort).
  void SetInnerPort(uint16_t p) { innerPort_ = p; }
  // With release = false: release the PDU session now (then deregister).
  void RequestRelease() { releaseNow_ = true; }
  // Waits until the task ended (deregistered, failed or timed out).
  void Join();
  bool Ended() const { return ended_.load(); }

  // What the UE saw, for the test to compare.
  struct Outcome {
    bool registered = false;
    bool pduEstablished = false;
    bool deregistered = false;
    bool eapFailure = false;
    std::string pduAddress;
    std::vector<std::string> dns;
    std::string upAddress;
    uint32_t childId = 0;
    std::string nasEndpoint;
    std::vector<uint8_t> kn3iwf;
    int dropped = 0;  // downlink PDUs that failed the check
    int regAccepts = 0;
    std::vector<std::string> errors;
  };
  Outcome Result() const;

 private:
  struct State;
  void run();

  UeOptions o_;
  std::unique_ptr<State> s_;
  int eapFd_ = -1, viciFd_ = -1;
  uint16_t eapPort_ = 0, viciPort_ = 0, innerPort_ = 0;
  std::thread task_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> releaseNow_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  Outcome out_;
};

}  // namespace edgesim::testing
