// The network side of a registration for tests and for trying the client:
// the IKE daemon's EAP-5G plug-in (a UDP socket talking to the service's
// link endpoints), the N3IWF, AMF and SMF behind it, NAS over TCP at the NAS
// address. One registration at a time, driven by a Scenario; every message
// both ways lands in the transcript and the pcaps.
//
//   edgesim::Settings st;
//   st.eapPort = servicePort; st.viciPort = serviceViciPort;
//   st.standInPort = 0; st.nasListenPort = 0;                  // free ports
//   edgesim::Simulator sim(*edgesim::ParseScenario("register-aka"), st);
//   ASSERT_TRUE(sim.Open());
//   sim.Start(0x1122334455667788);                             // or OnIkeSaInit from a trigger
//   ASSERT_TRUE(sim.Wait(std::chrono::seconds(30)));
//   EXPECT_TRUE(sim.Record().Failed().empty()) << sim.Record().Summary();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "tools/edgesim/pki.h"
#include "tools/edgesim/record.h"
#include "tools/edgesim/scenario.h"

namespace edgesim {

// Where the road is when a hook runs: before a message goes out, or after
// one came in (and was checked). A hook runs on the simulator's task and
// holds the road while it runs, so a test can wait on the client's state
// there or advance a ManualClock across the client's pauses.
struct StepInfo {
  std::string step;
  std::string type;
  Dir dir = Dir::ToUe;
};
using StepHook = std::function<void(const StepInfo&)>;

// Makes a socket on the edge side: the NAS listener (and what else lives at
// the edge). A world with network namespaces passes one that opens it in the
// edge namespace; the default opens it where the caller is.
using SocketFactory = std::function<int(int domain, int type, int protocol)>;
// A factory that opens its sockets in the named network namespace.
SocketFactory SocketsIn(const std::string& netns);

struct Settings {
  std::string linkAddress = "127.0.0.1";
  uint16_t standInPort = 6000;  // the plug-in's socket; 0: a free port
  uint16_t eapPort = 6001;      // the service's "eap5G" endpoint
  uint16_t viciPort = 6011;     // the service's "vici" endpoint
  uint16_t innerPort = 6030;    // the inner-address datagram; 0: a free port
  bool listenInner = true;
  // Where the NAS listener binds; empty: the scenario's NAS address.
  std::string nasListenAddress;
  // 0 with an empty address: the scenario's NAS port. A listener on a free
  // port (nasListenPort 0 and nasListenAddress set) announces its real port
  // in the completion.
  std::optional<uint16_t> nasListenPort;
  std::string contextId;               // empty: the IKE initiator SPI as 16 hex characters
  std::shared_ptr<base::Clock> clock;  // the simulator's own delays; default: the process clock
  // Longest real wait for the client's next message before the road gives up.
  std::chrono::milliseconds answerTimeout{20000};
  std::string wirePcap;   // NAS PDUs as on the wire
  std::string plainPcap;  // the plain messages inside
  SocketFactory edgeSocket;
  // Makes the plug-in's sockets (stand-in and inner address); default: where
  // the caller is. A world puts them on the ue side's loopback.
  SocketFactory linkSocket;
  // The edge side's network namespace (a test world's): without an
  // edgeSocket the NAS listener is opened there.
  std::string edgeNamespace;
  StepHook beforeSend;
  StepHook afterSend;
  StepHook afterReceive;
  // Runs once the registration task ended, on that task.
  std::function<void()> onEnd;
  std::shared_ptr<const Pki> pki;  // EAP-TLS; made at Open when absent
  // The TCP frames' longest accepted NAS PDU.
  std::size_t maxNasPdu = 8192;
};

class Simulator {
 public:
  Simulator(Scenario scenario, Settings settings);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds the stand-in socket (and the inner-address socket) and, unless the
  // scenario stops earlier, the NAS listener.
  base::Status Open();
  // Starts a registration with a 5G-Start now, on a task of its own. false
  // when one runs already.
  bool Start(uint64_t spi = 0);
  // The first IKE_SA_INIT of a new initiator SPI starts a registration;
  // retransmissions of a known SPI are recorded and ignored.
  void OnIkeSaInit(uint64_t spi);
  // The same with the SPI as hexadecimal text (as a trigger reports it).
  void OnIkeSaInit(const std::string& spiHex);
  // Waits (real time) until the registration task ended; true when it did.
  bool Wait(std::chrono::milliseconds limit);
  bool Running() const { return running_.load(); }
  // Ends the task and closes every socket.
  void Stop();

  const Transcript& Record() const { return transcript_; }
  // Adds an event of the world (user plane, VICI) to the transcript.
  void Note(const std::string& step, const std::string& type, const std::string& text, std::vector<Check> checks = {});
  const Scenario& GetScenario() const { return scenario_; }
  const Pki& GetPki() const { return *pki_; }
  uint16_t StandInPort() const { return standInPort_; }
  uint16_t InnerPort() const { return innerPort_; }
  uint16_t NasPort() const { return nasPort_; }
  // The step the road reached last ("start", "reg-request", ..., "done").
  std::string Step() const;
  // The network's security context (read once the task ended).
  const SecurityContext* Security() const { return sec_.get(); }

 private:
  struct Conn;
  void run(uint64_t spi);
  void road();
  bool stopping() const { return stop_.load(); }
  base::Status silenceNas(const SocketFactory& make, const std::string& ip);
  void setStep(std::string s);

  Scenario scenario_;
  Settings st_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<const Pki> pki_;
  Transcript transcript_;
  PcapWriter wire_, plain_;
  std::unique_ptr<SecurityContext> sec_;

  int linkFd_ = -1;
  int innerFd_ = -1;
  int nasFd_ = -1;
  int keptTcp_ = -1;  // the NAS connection of a road that stopped early, open until Stop
  int nasFillFd_ = -1;  // nas-silent: the connection that fills the listener's queue
  uint16_t standInPort_ = 0;
  uint16_t innerPort_ = 0;
  uint16_t nasPort_ = 0;
  std::thread task_;
  std::thread innerTask_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  // Set once a road released its PDU session (nw-release:once).
  std::atomic<bool> released_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<uint64_t> spis_;
  std::string step_;
  std::string contextId_;

  friend class Road;
};

}  // namespace edgesim
