// A VICI endpoint in front of the real IKE daemon. Every command, reply,
// event registration and event goes through unchanged, byte for byte, except
// what a daemon with the EAP-5G plug-in would show and Debian's charon cannot:
//
// - Once told that the EAP exchange completed (MarkEstablished), list-sas
//   lists the IKE SA (by default "taledge") as ESTABLISHED with the edge
//   address as its remote host: charon's own entry is rewritten when it still
//   has one, otherwise one is added before the command's reply. Its fields are
//   those charon last showed for that SA (captured when MarkEstablished is
//   called), with state, remote-host and remote-port replaced. A list-sas
//   that names another SA ("ike") or another unique id ("ike-id", where 0
//   names none, as the daemon reads it) passes unchanged.
// - On request it emits "ike-updown" and "child-updown" events, in the form
//   charon gives them, to every client connection registered for them. Child
//   SAs brought up this way appear under the SA's "child-sas" in list-sas
//   until they are brought down; an IKE SA brought down is no longer listed.
//
// Endpoints are "tcp://HOST:PORT" (numeric host; port 0 picks a free one)
// or "unix:///PATH". Each side can be opened inside a network namespace, so
// the pass-through may listen on the ue side's loopback and reach the charon
// that runs there.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "nwu-vici/app/message.h"
#include "tools/edgeworld/stopper.h"

namespace edgeworld {

struct PassThroughOptions {
  std::string listen;          // where clients connect
  std::string listen_netns;    // namespace of the listening socket ("" = the caller's)
  std::string upstream;        // the IKE daemon's endpoint
  std::string upstream_netns;  // namespace to reach it from ("" = the caller's)
  std::string edge_address;    // "remote-host" of the established SA
  std::string ike_name = "taledge";
};

// A child SA as a plug-in daemon reports it (the section of "child-sas").
struct ChildSa {
  std::string name = "taledge";  // "name"
  std::string uniqueid = "1";    // "uniqueid"; the section key is "<name>-<uniqueid>"
  std::string state = "INSTALLED";
  std::vector<std::string> local_ts;
  std::vector<std::string> remote_ts;
  std::string Key() const { return name + "-" + uniqueid; }
  vici::Message Section() const;
};

class ViciPassThrough {
 public:
  // Opens the listening endpoint and starts accepting. Each client
  // connection gets its own connection to the upstream endpoint; when that
  // cannot be made the client is disconnected at once.
  static base::Result<std::unique_ptr<ViciPassThrough>> Start(const PassThroughOptions& opts);
  // Closes every connection and the listening endpoint (a unix socket file
  // is removed).
  ~ViciPassThrough();
  ViciPassThrough(const ViciPassThrough&) = delete;
  ViciPassThrough& operator=(const ViciPassThrough&) = delete;

  // The endpoint clients connect to, with the port actually bound.
  const std::string& Uri() const { return uri_; }

  // The EAP exchange completed: from now on list-sas shows the SA
  // ESTABLISHED. Captures charon's current entry of the SA first (its
  // initiator SPI, local host and so on); without one, a minimal entry.
  base::Status MarkEstablished();
  // Back to passing list-sas through unchanged.
  void ClearEstablished();
  bool Established() const;
  // The SA section list-sas shows while established.
  vici::Message EstablishedSa() const;

  // Emits an event to every client connection registered for `name`;
  // returns how many received it.
  int EmitEvent(const std::string& name, const vici::Message& msg);
  // "ike-updown" of the SA ("up" = "yes" when up). Up marks the SA
  // established (as MarkEstablished); down stops listing it.
  int EmitIkeUpDown(bool up);
  // "child-updown" of the SA with one child SA under "child-sas".
  int EmitChildUpDown(bool up, const ChildSa& child);

  // Client connections accepted so far, and those open now.
  int Accepted() const { return accepted_.load(); }
  int Open() const;

 private:
  struct Conn;
  ViciPassThrough() = default;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> c);
  void ClientToDaemon(Conn& c);
  void DaemonToClient(Conn& c);
  // The list-sa event `msg` as a plug-in daemon would send it; `seen` is set
  // when it held the SA.
  bool Rewrite(vici::Message& msg, bool* seen) const;
  bool ListsSa(const vici::Message& request) const;
  vici::Message EventMessage(bool up, const vici::Message& sa) const;

  PassThroughOptions opts_;
  std::string uri_;
  std::string unix_path_;  // removed at the end
  int listen_fd_ = -1;
  Stopper stop_;
  std::thread accept_thread_;
  std::atomic<int> accepted_{0};

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  bool established_ = false;
  vici::Message sa_;                         // the SA section while established
  std::map<std::string, ChildSa> children_;  // up children by key
};

}  // namespace edgeworld
