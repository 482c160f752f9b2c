// One context (IKE SA) of the VICI session server: its state machine, its one
// timer, its checkpoint in the session database, its messages to the session
// manager ("n3iwf-sess" on the message router) and to the NWu side.
//
// A session takes its inputs (requests of the session manager, NWu messages,
// IKE daemon events, timer expiries) one at a time, in the order they were
// posted, on a strand of the owner's worker pool: the strand's task is the
// only writer of the session's data. Posting never waits for the session; a
// post to a cleared session is refused (the Post* call returns false), and an
// input still queued when the session is cleared is dropped, a request then
// handed back to the poster's `requeue` so that it can be routed again.
//
// Other tasks read the session's data through the accessors below, which take
// the session's lock; the session's task takes the same lock whenever it
// writes a field.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "common/base/error.h"
#include "common/base/json.h"
#include "common/base/strand.h"
#include "nwu-vici/app/events.h"
#include "nwu-vici/app/nwu_msg.h"
#include "nwu-vici/app/qosinfo.h"
#include "nwu-vici/app/sessmsgtype.h"
#include "nwu-vici/app/udp_server.h"
#include "nwu-vici/app/vicistate.h"
#include "talmw/msgrouter/server.h"

namespace sessdb {
class Client;
}
namespace taltimer {
class TalTimer;
}
namespace metrics {
struct TalMetrics;
}
namespace logevt {
class TalLogEvt;
}

namespace vici {

class VICIIKECmd;

// The package's module name in the session's debug lines.
inline constexpr const char* kVICISessModuleName = "VICISESS";
// This service's name on the message router, and the session manager's.
inline constexpr const char* kTaleVICISessServiceName = "n3iwf-ike";
inline constexpr const char* kN3iwfSessServiceName = "n3iwf-sess";
// The session manager's service name is taken from this variable when it is
// set and not empty.
inline constexpr const char* kN3iwfSessAddressEnv = "N3IWF_SESS_IP_ADDRESS";
// The checkpoint key of a context: this prefix and the context id in decimal.
inline constexpr const char* kVICISessKeyPrefix = "n3iwf-svcvici:";
// The session's one timer.
inline constexpr uint32_t kVICISessTimerMs = 5000;

// Gauge ids the session and its server count.
enum VICISessGauge : int {
  GaugeSessRequestRouted = 38,       // a request of the session manager accepted for routing
  GaugeSessNwuMsgTaken = 39,         // a session took an NWu message
  GaugeSessMsgHandedOver = 40,       // a message to the session manager handed over by the router client
  GaugeSessIkeUp = 42,               // an IKE SA up event reached the event sink
  GaugeSessIkeDown = 43,             // an IKE SA down event reached the event sink
  GaugeSessChildUp = 44,             // a child SA up event reached the event sink
  GaugeSessChildDown = 45,           // a child SA down event reached the event sink
  GaugeSessChildCreateTimeout = 46,  // a child SA creation timed out
  GaugeSessChildDeleteTimeout = 47,  // a child SA deletion timed out
  GaugeSessIkeDeleteTimeout = 48,    // an IKE SA deletion timed out
};

// The checkpoint key of a context.
std::string VICISessKey(uint64_t ctxtID);

// Writes "Entering <record>:<operation>" at the trace level, and "Exiting
// <record>:<operation>" when it goes.
class OpTrace {
 public:
  OpTrace(const char* record, const char* op);
  ~OpTrace();
  OpTrace(const OpTrace&) = delete;
  OpTrace& operator=(const OpTrace&) = delete;

 private:
  const char* record_;
  const char* op_;
};

struct UPIP4Addr {
  uint32_t ueIP = 0;
  friend bool operator==(const UPIP4Addr&, const UPIP4Addr&) = default;
};
struct N3GPPBackoffTimer {
  uint32_t backoffTime = 0;
  friend bool operator==(const N3GPPBackoffTimer&, const N3GPPBackoffTimer&) = default;
};

// What a session writes to the session database (all but msgBuf).
struct VICISessData {
  VICIState CurState = VICIStateInactive;
  uint64_t SessCtxtID = 0;      // the session manager's context id (source of its latest request); 0 until then
  uint64_t NwuCtxtID = 0;       // never set
  uint64_t CtxtID = 0;          // the IKE SA's unique id: the session's key
  std::string UeIPAddr;         // never set
  QosInfo5G QosInfo;            // of the child SA being created
  UPIP4Addr UpIpAddr;           // never set
  N3GPPBackoffTimer Backoff;    // never set
  bool Active = false;          // a creation request set the QoS information
  std::vector<uint8_t> msgBuf;  // QosInfo in the NWu form (5 octets)
  std::optional<IKENetStatus> IkeStatus;
  std::optional<IKEChildStatus> ChildStatus;
  std::string UserID;  // the remote identity the session was made for; empty when an NWu message made it
  friend bool operator==(const VICISessData&, const VICISessData&) = default;
};

// The checkpoint record: keys in the order "CurState", "SessCtxtID",
// "NwuCtxtID", "CtxtID", "UeIPAddr", "QosInfo", "UpIpAddr", "Backoff",
// "Active", "IkeStatus", "ChildStatus", "UserID".
base::Json VICISessDataJson(const VICISessData& d);

// One IKE daemon event of one context: an IKE SA event, a child SA event, or
// (refused by the states) neither.
struct IKEStatusMsg {
  std::optional<IKEChildStatus> ChildStatus;
  std::optional<IKENetStatus> IkeStatus;
};

// What a state operation is given; only the fields of the input's kind are
// set.
struct MsgEvent {
  uint32_t MsgType = 0;  // the request's AppMsgType
  std::string AppInfo;
  std::string Data;
  uint32_t TimerID = 0;
  const VICIUDPMsg* rxMsg = nullptr;
  const IKEStatusMsg* statusMsg = nullptr;
};

class VICISession;

// A state: the five operations in slot order.
class VICIBaseState {
 public:
  virtual ~VICIBaseState() = default;
  virtual std::string GetStateName() const = 0;
  virtual base::Status ProcessGrpcMessageFromSess(VICISession& s, const MsgEvent& ev) const = 0;
  virtual base::Status ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const = 0;
  virtual base::Status ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const = 0;
  virtual base::Status ProcessTimerExpiry(VICISession& s, const MsgEvent& ev) const = 0;
};

// The IKE daemon commands a session starts (VICIIKECmd in production).
class VICISessCmds {
 public:
  virtual ~VICISessCmds() = default;
  // The name of the IKE SA whose unique id is `ikeID`.
  virtual base::Status GetIKESAName(uint64_t ikeID, std::string& name) = 0;
  virtual base::Status SetupChildSA(const std::string& connName, const std::string& operation,
                                    uint32_t ikeChildSAID) = 0;
  // With child id 0 and `ikeID` set: terminates only the IKE SA of that
  // unique id.
  virtual base::Status SetupIKEConn(const std::string& connName, const std::string& operation, uint32_t ikeChildSAID,
                                    uint64_t ikeID) = 0;
};

// The commands of a VICIIKECmd.
std::shared_ptr<VICISessCmds> SessCmdsOf(std::shared_ptr<VICIIKECmd> cmd);

// What a session needs of its owner, the session server, which fills it once
// and shares it among its sessions. Every hook may be called from any
// session's task at the same time. An empty component (database, timer
// service, metrics, event poster) does nothing.
struct VICISessOwner {
  // The router client's SendMessage: every message to the session manager.
  std::function<base::Result<msgrouter::StreamRsp>(const msgrouter::StreamReq&)> SendMessage;
  // The IKE daemon commands.
  std::shared_ptr<VICISessCmds> Cmds;
  // Sends one datagram from the NWu endpoint's socket (VICIUDPServer::SendTo).
  std::function<base::Status(std::span<const uint8_t>, const UDPAddr&)> SendToNwu;
  std::shared_ptr<sessdb::Client> Sessdb;
  std::shared_ptr<taltimer::TalTimer> Timer;
  std::shared_ptr<metrics::TalMetrics> Metrics;
  std::shared_ptr<logevt::TalLogEvt> LogEvt;
  // The configured edge and core names of the log events.
  std::function<std::string()> TalEdgeName;
  std::function<std::string()> TalCoreName;
  // Takes the cleared session of a context out of the server's map and
  // deletes its checkpoint key. Called on the session's task; must not wait
  // for that session.
  std::function<void(uint64_t ctxtID)> RemoveVICISession;
  // Runs the sessions' strands (a base::WorkerPool's Post). Required.
  base::Strand::Executor Pool;
  // Runs each IKE daemon command as a task of its own; empty: a new guarded
  // task per command.
  base::Strand::Executor CmdRunner;
};

// Log events of a session.
enum ProcType : uint8_t { ProcTypeNone = 0, ProcTypeIke = 1 };
std::string ProcTypeString(ProcType p);

struct LogEventInfo {
  vici::ProcType ProcType = ProcTypeIke;
  std::string ProcResult;  // "Success" or "Failed"
  std::string Reason;
  VICIState State = VICIStateInactive;
  uint64_t CtxtID = 0;
  std::string UserID;
  std::string Name;  // the edge name
};

// Posts one event under `tag`: Supi "nai-"+UserID, Proctype, Result, Reason,
// the edge and core names, and AddlInfo {"state": name, "seid": "0x"+hex id}.
void LogEventSess(const VICISessOwner& owner, const std::string& tag, const LogEventInfo& info);

// Sends one message to the session manager as every sender of the server
// does: a StreamReq of `streamType` from "n3iwf-ike" context `srcCtxt` to the
// session manager's service context `dstCtxt`, `code` as AppMsgType and
// `msg` encoded as AppInfo. Counts gauge 40 when the router client handed it
// over; on failure writes "Error in Sending Message %v%v" (at the error
// level when `errorLevel`, else info) and returns the error.
base::Result<msgrouter::StreamRsp> SendMsgToN3iwfSess(const VICISessOwner& owner, uint64_t srcCtxt, uint64_t dstCtxt,
                                                      const google::protobuf::MessageLite& msg,
                                                      msgrouter::StreamType streamType, TaleSvcViciSessMsgType code,
                                                      bool errorLevel = true);

// The session manager's service name: N3IWF_SESS_IP_ADDRESS when set and not
// empty, else "n3iwf-sess".
std::string N3iwfSessServiceName();

class VICISession : public std::enable_shared_from_this<VICISession> {
 public:
  // Makes the session of `ctxtID` in INACTIVE (no checkpoint is written).
  // `userID`: the remote identity it is made for, or empty.
  static std::shared_ptr<VICISession> NewVICISession(std::shared_ptr<const VICISessOwner> owner, uint64_t ctxtID,
                                                     std::string userID = "");
  ~VICISession();
  VICISession(const VICISession&) = delete;
  VICISession& operator=(const VICISession&) = delete;

  // Posting. Each returns at once: true when the input was queued, false
  // (nothing queued) when the session is cleared.
  //
  // A request of the session manager. Should the session be cleared before
  // it takes the request, `requeue` (when set) gets the request back, on the
  // clearing task, for routing again.
  bool PostRequest(msgrouter::Message msg, std::function<void(msgrouter::Message)> requeue = {});
  // An NWu message; `sender` becomes the address of the session's later NWu
  // messages when the session takes it.
  bool PostNwuMsg(VICIUDPMsg msg, const UDPAddr& sender);
  // An IKE daemon event.
  bool PostIKEEvent(IKEStatusMsg status);
  // The expiry of a timer (the timer service posts its own; tests and the
  // fuzz target post others).
  bool PostTimerExpiry(uint32_t timerID);
  // Queues the clearing of the session (as a clearing state clears it) on
  // its task; false when the session is cleared already.
  bool PostClear();
  // Clears the session on its task and waits for that, unless called on the
  // session's own task, which clears at once. Returns false when the session
  // was cleared already. Must not be called while holding a lock that
  // RemoveVICISession takes.
  bool Clear();

  // Reads under the session's lock (from any task).
  uint64_t CtxtID() const { return ctxtID_; }
  VICIState CurState() const;
  std::string UserID() const;
  bool Active() const;
  uint64_t SessCtxtID() const;
  std::optional<IKENetStatus> IkeStatus() const;
  std::optional<IKEChildStatus> ChildStatus() const;
  uint32_t TimerID() const;
  bool FsmActive() const;
  std::optional<UDPAddr> SrcUdpAddress() const;
  // A copy of the whole data.
  VICISessData Data() const;
  // Sets the remote identity; for the server, before the session's first
  // input.
  void SetUserID(std::string id);

  // Asks the session manager to clean up the context's registration
  // (CleanupRegContextReq {SessCtxtID}, uni stream, code 6); nothing when no
  // manager context is known. Any task may call it.
  base::Status sendCleanupCtxtToSess();

  // The rest runs on the session's task only (the states call it).
  const VICIBaseState* GetCurState() const;
  // Moves to `newState` and checkpoints the session; a checkpoint that fails
  // is logged and the new state holds all the same.
  void ChangeState(VICIState newState);
  void StartTimer();
  void StopTimer();
  base::Status checkpointData();
  // Ends the session: INACTIVE (checkpointed), timer stopped, inputs
  // refused, out of the owner's map and the database.
  void ClearVICISession();
  void PrintVICISession(const std::string& text) const;
  base::Result<msgrouter::StreamRsp> SendToN3iwfSess(const google::protobuf::MessageLite& msg,
                                                     msgrouter::StreamType streamType, TaleSvcViciSessMsgType code);
  base::Status SendToNwu(std::span<const uint8_t> octets);
  // Answer to NWu 100: message 101 with the QoS information.
  base::Status SendQosInfoRspToNWu();
  // The connection name of the context: the stored IKE event's, else the
  // daemon's name of the IKE SA.
  base::Status ConnName(std::string& name);
  // Starts one IKE daemon command as a task of its own.
  void RunCmd(std::function<void(VICISessCmds&)> cmd);
  void LogEvent(const std::string& tag, const std::string& result, const std::string& reason);

  // Data writes of the states (under the session's lock).
  void SetIkeStatus(const IKENetStatus& s);
  void SetChildStatus(std::optional<IKEChildStatus> s);
  void SetQosInfo(const QosInfo5G& q, std::vector<uint8_t> msgBuf);

  const VICISessOwner& Owner() const { return *owner_; }
  std::vector<uint8_t> MsgBuf() const;

  // The session's input steps (on its task).
  base::Status processGrpcMessage(const msgrouter::Message& msg);
  base::Status processUDPMessage(const VICIUDPMsg& msg);
  base::Status processIKEEventMesage(const IKEStatusMsg& status);
  base::Status processTimerExpiry(uint32_t timerid);

 private:
  VICISession(std::shared_ptr<const VICISessOwner> owner, uint64_t ctxtID, std::string userID);
  void constructFsm();
  // Runs one input step on the session's task and writes its error.
  void Step(const std::function<base::Status()>& step);

  const std::shared_ptr<const VICISessOwner> owner_;
  const uint64_t ctxtID_;
  base::Strand strand_;

  mutable std::mutex mu_;  // guards every field below against readers of other tasks
  VICISessData data_;
  std::array<const VICIBaseState*, 5> Fsm{};
  uint32_t TimerID_ = 0;
  bool FsmActive_ = true;
  bool IsFirstMsg = true;
  std::optional<UDPAddr> SrcUdpAddress_;
};

}  // namespace vici
