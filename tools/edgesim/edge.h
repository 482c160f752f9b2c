// The simulator in its test world: the namespaces, the trigger at the edge
// address, the VICI pass-through in front of the real charon and the user
// plane, wired to the road. The pass-through shows "taledge" ESTABLISHED once
// the EAP completion went out and emits the scenario's vici: events once the
// PDU session stands; the user plane attaches to the data adapter (the ue-side
// device that holds the PDU address) after the PDU Session Establishment
// Accept, unless the scenario says user-plane:off, and detaches when the
// session is released or the road ends; the transcript gets the packet counts.
//
//   edgesim::EdgeOptions eo;
//   eo.charonUri = peer->Uri();                     // charon in the ue namespace
//   auto edge = edgesim::Edge::Make(*edgesim::ParseScenario("register-aka"), settings, eo);
//   (*edge)->Vici()->Uri();                         // what the client talks VICI to
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/base/error.h"
#include "tools/edgesim/simulator.h"
#include "tools/edgeworld/trigger.h"
#include "tools/edgeworld/userplane.h"
#include "tools/edgeworld/vici_passthrough.h"
#include "tools/edgeworld/world.h"

namespace edgesim {

struct EdgeOptions {
  edgeworld::WorldOptions world;
  bool trigger = true;    // start on the first IKE_SA_INIT at the edge address
  std::string charonUri;  // the IKE daemon's VICI endpoint (ue namespace); empty: no pass-through
  std::string viciListen = "tcp://127.0.0.1:0";  // the pass-through's endpoint (ue namespace)
  bool userPlane = true;
  // The plug-in's sockets on the ue side's loopback (where the service under
  // test runs), instead of where the caller is.
  bool linkInUeNamespace = false;
  // How long to look for the data adapter after the PDU accept (the VICI
  // event of the scenario goes once it is there, or once this has passed).
  std::chrono::milliseconds adapterWait{30000};
};

class Edge {
 public:
  // Makes the world, opens the simulator (NAS listener in the edge
  // namespace) and starts trigger, pass-through and user plane. The
  // simulator's own hooks in `st` still run.
  static base::Result<std::unique_ptr<Edge>> Make(const Scenario& sc, Settings st, const EdgeOptions& eo);
  ~Edge();

  Simulator& Sim() { return *sim_; }
  edgeworld::World& World() { return *world_; }
  edgeworld::Trigger* Trigger() { return trigger_.get(); }
  edgeworld::ViciPassThrough* Vici() { return vici_.get(); }
  edgeworld::UserPlane* UserPlane() { return up_.get(); }

  // The ue-side device that holds `address`, or "".
  std::string DeviceWith(const std::string& address) const;

 private:
  Edge() = default;
  void onSent(const StepInfo& i);
  // After the PDU accept: waits for the UE's data adapter, then attaches the
  // user plane to it and sends the scenario's VICI event.
  void afterAccept(const std::string& step, bool attach, bool event);
  void emitVici(const std::string& step);
  void detach(const std::string& why);

  Scenario sc_;
  EdgeOptions eo_;
  std::unique_ptr<edgeworld::World> world_;
  std::unique_ptr<edgeworld::ViciPassThrough> vici_;
  std::unique_ptr<edgeworld::UserPlane> up_;
  std::unique_ptr<Simulator> sim_;
  std::unique_ptr<edgeworld::Trigger> trigger_;
  std::thread attacher_;
  std::atomic<bool> stop_{false};
};

}  // namespace edgesim
