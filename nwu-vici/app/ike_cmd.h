// The VICI session server's commands to the IKE daemon. Every command opens
// a VICI session of its own to the daemon's endpoint, bounded (connecting
// included) by the command time limit of the VICI client, and closes it
// when the command ends, whatever the outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/chan.h"
#include "common/base/error.h"
#include "nwu-vici/app/events.h"
#include "nwu-vici/app/message.h"
#include "nwu-vici/app/session.h"

namespace logevt {
class TalLogEvt;
}

namespace vici {

// Authentication round of a connection ("auth", "certs", "id").
struct LocalsOpts {
  std::string Auth;
  std::vector<std::string> Certs;
  std::string ID;
};
struct RemoteOpts {
  std::string Auth;
  std::vector<std::string> Certs;
  std::string ID;
};

struct ChildSA {
  std::vector<std::string> LocalTrafficSelectors;   // "local_ts"
  std::vector<std::string> RemoteTrafficSelectors;  // "remote_ts"
  std::string Mode;                                 // "mode"
  std::string UpdownScript;                         // "updown"
  std::vector<std::string> ESPProposals;            // "esp_proposals"
  std::string DpdAction;                            // "dpd_action"
};

// A connection to load; unset fields are left out of the message.
struct IKEConn {
  std::string Name;                         // the key it is loaded under
  std::vector<std::string> LocalAddrs;      // "local_addrs"
  std::vector<std::string> RemoteAddrs;     // "remote_addrs"
  LocalsOpts Local;                         // "local"
  RemoteOpts Remote;                        // "remote"
  std::map<std::string, ChildSA> Children;  // "children"
  uint64_t IKEVersion = 0;                  // "version"
  std::string Mobike;                       // "mobike"
  std::vector<std::string> IKEProposals;    // "proposals"
  uint64_t DpdDelay = 0;                    // "dpd_delay"
  uint64_t DpdTimeout = 0;                  // "dpd_timeout"
  std::vector<std::string> VirtualIP;       // "vips"
};

// The connection's message by its keys (without the name).
Message IKEConnMessage(const IKEConn& c);

// The connection "taledge" toward an N3IWF at `IKEServer`.
IKEConn NewIKEConfigMsg(const std::string& IKEServer, const std::string& userId, const std::string& remoteId);

// What the alarm reads of the session server that owns the commands: its
// configured core and edge names and its event poster.
struct AlarmOwner {
  std::string TalCoreName;
  std::string TalEdgeName;
  std::shared_ptr<logevt::TalLogEvt> LogEvt;
};

class VICIServer;

// The commands, and the session server's sink of the daemon's SA events.
class VICIIKECmd : public ViciEventer {
 public:
  // The daemon's VICI endpoint ("unix://<path>" accepted).
  std::string ViciUri = kDefaultViciUri;
  // The owning server, read by the alarm; may be unset (nothing is posted).
  std::function<AlarmOwner()> ViciServer;
  // Posted to by StopVICICmd; each holds one flag, a later post is dropped.
  std::shared_ptr<base::Chan<bool>> IkeGoQuit = std::make_shared<base::Chan<bool>>(1);
  std::shared_ptr<base::Chan<bool>> ChildGoQuit = std::make_shared<base::Chan<bool>>(1);
  std::string version;  // never set

  // Used by the session states.

  // The name of the IKE SA whose unique id is `ikeID`; an error, with `name`
  // unchanged, when the daemon lists none of that id.
  base::Status GetIKESAName(uint64_t ikeID, std::string& name);
  // Runs `operation` ("initiate") on the child "<conn up to '-'>-<id>".
  base::Status SetupChildSA(const std::string& connName, const std::string& operation, uint32_t ikeChildSAID);
  // Terminates the child SA `ikeChildSAID` of `connName`, or with child id 0
  // the IKE SA of unique id `ikeID` (only that one: other IKE SAs of the
  // same connection stay); other operations name the connection's child.
  base::Status SetupIKEConn(const std::string& connName, const std::string& operation, uint32_t ikeChildSAID,
                            uint64_t ikeID = 0);

  // Not called by the server.
  base::Status ListIKEConns(const std::string& connName, IKEConn& conn);
  base::Status LoadChildConns(const IKEConn& conn);
  void GetIKEVersion(const std::string& ikeID);
  base::Status VerfiyChildSACreated(const std::string& name);
  void StopVICICmd();
  void RaiseClearAlarm(const std::string& severity, const base::Error& err, bool raise);

  // The event sink: IKE SA and child SA events reach the sessions of `Srv`
  // (set by the server that owns the commands; without one an event finds
  // no session).
  std::atomic<VICIServer*> Srv{nullptr};
  base::Status HandleChildRekeyEvent(const ChildRekeyStatus& s) override;
  base::Status HandleChildUpDownEvent(const IKEChildStatus& s) override;
  void HandleErrorEvent(ViciEventType t, base::Error err) override;
  base::Status HandleIkeRekeyEvent(const IkeRekeyStatus& s) override;
  base::Status HandleIkeUpDownEvent(const IKENetStatus& s) override;
};

}  // namespace vici
