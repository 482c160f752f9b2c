/*
 * Builds a simulated network edge and ties its parts to the simulator's progress through two
 * hooks. Make starts the parts in dependency order and wraps the caller's afterSend and onEnd, so
 * that onSent can react to the type of the step just sent. A PDU accept hands the waiting to the
 * attacher_ thread, which polls for the data device, attaches the user plane and emits the
 * scenario's event; release steps and the end of the road detach it. The destructor joins that
 * thread before destroying the parts it uses.
 */
#include "tools/edgesim/edge.h"

#include <sstream>

#include <fmt/format.h>

#include "tools/edgeworld/netns.h"

namespace edgesim {

base::Result<std::unique_ptr<Edge>> Edge::Make(const Scenario& sc, Settings st, const EdgeOptions& eo) {
  std::unique_ptr<Edge> e(new Edge());
  e->sc_ = sc;
  e->eo_ = eo;
  auto w = edgeworld::World::Create(eo.world);
  if (!w) return base::Fail(w.error());
  e->world_ = std::move(*w);
  if (!eo.charonUri.empty()) {
    edgeworld::PassThroughOptions po;
    po.listen = eo.viciListen;
    po.listen_netns = e->world_->UeNs();
    po.upstream = eo.charonUri;
    po.upstream_netns = e->world_->UeNs();
    po.edge_address = e->world_->EdgeAddress();
    auto v = edgeworld::ViciPassThrough::Start(po);
    if (!v) return base::Fail(v.error());
    e->vici_ = std::move(*v);
  }
  if (eo.userPlane) {
    edgeworld::UserPlaneOptions uo;
    uo.pdu_address = sc.pduAddress;
    uo.dns_servers = sc.dns;
    // Drops any names the options start with, so only the scenario's names are configured.
    uo.names.clear();
    for (const auto& [name, addr] : sc.names) uo.names[name] = addr;
    auto u = edgeworld::UserPlane::Start(*e->world_, uo);
    if (!u) return base::Fail(u.error());
    e->up_ = std::move(*u);
  }

  st.edgeNamespace = e->world_->EdgeNs();
  if (eo.linkInUeNamespace && !st.linkSocket) st.linkSocket = SocketsIn(e->world_->UeNs());
  // The hooks keep a raw pointer, which stays valid because returning the unique_ptr moves
  // ownership, not the heap object.
  Edge* self = e.get();
  auto sent = st.afterSend;
  st.afterSend = [self, sent](const StepInfo& i) {
    if (sent) sent(i);
    self->onSent(i);
  };
  auto ended = st.onEnd;
  st.onEnd = [self, ended] {
    // Detaches before the caller's hook runs, so the packet counts of an attached user plane are
    // already noted by then.
    self->detach("the road ended");
    if (ended) ended();
  };
  e->sim_ = std::make_unique<Simulator>(sc, st);
  if (auto r = e->sim_->Open(); !r) return base::Fail(r.error());
  // Comes last because the callback goes straight to sim_, which must exist and be open first.
  if (eo.trigger) {
    auto t = edgeworld::Trigger::Start({e->world_->EdgeNs(), e->world_->EdgeAddress()},
                                       [self](const std::string& spi) { self->sim_->OnIkeSaInit(spi); });
    if (!t) return base::Fail(t.error());
    e->trigger_ = std::move(*t);
  }
  return e;
}

Edge::~Edge() {
  // Ends the attacher's polling loop early; the join below could otherwise last up to adapterWait.
  stop_ = true;
  trigger_.reset();
  // Null when Make failed before creating the simulator, since the half-built Edge is destroyed
  // here too.
  if (sim_) sim_->Stop();
  if (attacher_.joinable()) attacher_.join();
  up_.reset();
  vici_.reset();
  sim_.reset();
  world_.reset();
}

// A failing ip command also gives "", so afterAccept just polls again.
std::string Edge::DeviceWith(const std::string& address) const {
  auto out = edgeworld::Ip(world_->UeNs(), {"-o", "-4", "addr", "show"});
  if (!out) return "";
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    // "3: data0    inet 10.45.3.77/32 scope global data0 ..."
    std::istringstream f(line);
    std::string index, dev, family, cidr;
    f >> index >> dev >> family >> cidr;
    if (family == "inet" && cidr.substr(0, cidr.find('/')) == address) return dev;
  }
  return "";
}

void Edge::onSent(const StepInfo& i) {
  if (i.type == "completion" && vici_) {
    auto r = vici_->MarkEstablished();
    sim_->Note(i.step, "vici", "list-sas shows the IKE SA established",
               {{"vici.established", bool(r), r ? "" : r.error().Text()}});
  }
  if (i.type == "pdu-accept") {
    const bool attach = up_ && sc_.Option("user-plane", "on") != "off";
    const bool event = vici_ && sc_.Has("vici");
    if (attach || event) {
      // Assigning to a joinable std::thread terminates the program, so an earlier run is waited
      // for first.
      if (attacher_.joinable()) attacher_.join();
      attacher_ = std::thread([this, attach, event, step = i.step] { afterAccept(step, attach, event); });
    }
  }
  if (i.type == "release-cmd" || i.type == "dereg-accept" || i.type == "dereg-req") detach("the session was released");
}

void Edge::afterAccept(const std::string& step, bool attach, bool event) {
  // The UE has taken the accept once its data adapter holds the PDU address:
  // the adapter is made while the session handles the accept, so an event
  // sent from here reaches an established session, as the event's rows mean.
  const auto deadline = std::chrono::steady_clock::now() + eo_.adapterWait;
  std::string dev;
  while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
    dev = DeviceWith(sc_.pduAddress);
    if (!dev.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (stop_.load()) return;
  // Running out of time skips the attach but not the event below.
  if (dev.empty()) sim_->Note("user-plane", "user-plane", "no device holds the PDU address " + sc_.pduAddress);
  if (attach && !dev.empty()) {
    auto r = up_->Attach(dev);
    sim_->Note("user-plane", "user-plane", "attached to " + dev,
               {{"user-plane.attach", bool(r), r ? dev : r.error().Text()}});
  }
  if (event) emitVici(step);
}

void Edge::emitVici(const std::string& step) {
  const std::string v = sc_.Option("vici");
  int n = 0;
  if (v == "ike-down") {
    n = vici_->EmitIkeUpDown(false);
  } else {
    // Plain "child-down" sends the default ChildSa; the two suffixed forms below change its name,
    // and up-child its id as well.
    edgeworld::ChildSa child;
    // The user-plane child is the one the link's child SA status named.
    if (v == "child-down:up-child") {
      child.name = "taledge-0";
      child.uniqueid = std::to_string(sc_.childId);
    }
    if (v == "child-down:other") child.name = "other";
    n = vici_->EmitChildUpDown(false, child);
  }
  sim_->Note(step, "vici", fmt::format("{} event sent to {} listener(s)", v, n));
}

void Edge::detach(const std::string& why) {
  if (!up_ || !up_->Attached()) return;
  // Read before Detach so that the note can still name the device.
  const std::string dev = up_->DataDevice();
  auto r = up_->Detach();
  sim_->Note("user-plane", "user-plane",
             fmt::format("detached from {} ({}): {} packets up, {} down, {} dropped", dev, why, up_->Uplink(),
                         up_->Downlink(), up_->Dropped()),
             {{"user-plane.detach", bool(r), r ? "" : r.error().Text()}});
}

}  // namespace edgesim
