// The five states of a VICI session. Each is a record without fields: the
// session's table holds one shared object per state number, and the current
// state's object handles every input.
#pragma once

#include <string>

#include "nwu-vici/app/vicisession.h"

namespace vici {

class VICIInactiveState : public VICIBaseState {
 public:
  std::string GetStateName() const override;
  base::Status ProcessGrpcMessageFromSess(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessTimerExpiry(VICISession& s, const MsgEvent& ev) const override;
  // NWu 104: the child result is read; nothing is sent.
  base::Status ProcessCreateChildStatus(VICISession& s, const VICIUDPMsg& msg) const;
};

class VICIConnectedState : public VICIBaseState {
 public:
  std::string GetStateName() const override;
  base::Status ProcessGrpcMessageFromSess(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessTimerExpiry(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessIkeStatus(VICISession& s, const VICIUDPMsg& msg) const;
  // Start the IKE daemon's work and change the state; the caller starts the
  // timer when they return no error.
  base::Status SendCreateChildReqToNWu(VICISession& s) const;
  base::Status SendDeleteChildReqToNWu(VICISession& s, uint32_t childID) const;
  base::Status SendDeleteIKEReqToNWu(VICISession& s, uint64_t id) const;
};

class VICIWaitForCreateChildStatusState : public VICIBaseState {
 public:
  std::string GetStateName() const override;
  base::Status ProcessGrpcMessageFromSess(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessTimerExpiry(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessCreateChildStatus(VICISession& s, const VICIUDPMsg& msg) const;
  base::Status ProcessQoSParamReq(VICISession& s) const;
  // CreateChildSARsp; once handed over: CONNECTED, timer stopped.
  base::Status SendRspToSess(VICISession& s, const NWuChildResult& r) const;
};

class VICIWaitForDeleteChildStatusState : public VICIBaseState {
 public:
  std::string GetStateName() const override;
  base::Status ProcessGrpcMessageFromSess(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessTimerExpiry(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessDeleteChildStatus(VICISession& s, const VICIUDPMsg& msg) const;
  // DeleteChildSARsp; once handed over: CONNECTED, timer stopped.
  base::Status SendRspToSess(VICISession& s, const NWuChildResult& r) const;
};

class VICIWaitForDeleteIkeSaState : public VICIBaseState {
 public:
  std::string GetStateName() const override;
  base::Status ProcessGrpcMessageFromSess(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessIKEEvent(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessMessageFromNwu(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessTimerExpiry(VICISession& s, const MsgEvent& ev) const override;
  base::Status ProcessDeleteIkeSaStatus(VICISession& s, const VICIUDPMsg& msg) const;
  // DeleteIKESARsp; nothing more.
  base::Status SendRspToSess(VICISession& s, const NWuChildResult& r) const;
};

// The shared object of a state number; null for a number that is no state.
const VICIBaseState* StateObject(VICIState st);

}  // namespace vici
