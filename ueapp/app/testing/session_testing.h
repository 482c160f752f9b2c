// The tests' reach into a UE session: references to the fields a test sets
// up or reads back (the context, the NAS connection, the state, ...), which
// the session keeps to itself otherwise. Test code only.
#pragma once

#include "ueapp/app/session.h"

namespace app {

// Hands out live references into a session passed by the caller, so a test reads and writes the
// session's own fields and not copies. The struct holds no state, and its functions can be called
// in any order. The return type is deduced from the field, so it follows a change of the field's
// type, but a caller must bind the result with auto& because plain auto would copy it. A reference
// is valid only as long as the session lives. No lock is taken and no work is moved to the
// session's strand, so a test must first make sure that nothing there uses the field concurrently,
// for example by waiting until the strand is idle.
struct UESessTesting {
  static auto& UEProfile(UESess& s) { return s.UEProfile; }
  static auto& contextID(UESess& s) { return s.contextID; }
  static auto& Server(UESess& s) { return s.Server; }
  static auto& tcpConn(UESess& s) { return s.tcpConn; }
  static auto& identifier(UESess& s) { return s.identifier; }
  static auto& ueTimer(UESess& s) { return s.ueTimer; }
  static auto& ueTimerType(UESess& s) { return s.ueTimerType; }
  static auto& ueTimerClose(UESess& s) { return s.ueTimerClose; }
  static auto& IKEParams(UESess& s) { return s.IKEParams; }
  static auto& SecCtxt(UESess& s) { return s.SecCtxt; }
  static auto& NasParser(UESess& s) { return s.NasParser; }
  static auto& Status(UESess& s) { return s.Status; }
  static auto& SMFUEIPAddr(UESess& s) { return s.SMFUEIPAddr; }
  static auto& RegStartTime(UESess& s) { return s.RegStartTime; }
  static auto& PduStartTime(UESess& s) { return s.PduStartTime; }
  static auto& PduEstTime(UESess& s) { return s.PduEstTime; }
  static auto& PduReleaseTime(UESess& s) { return s.PduReleaseTime; }
  static auto& DeregStartTime(UESess& s) { return s.DeregStartTime; }
  static auto& SessConnectStartTime(UESess& s) { return s.SessConnectStartTime; }
  static auto& SessDisconnectStartTime(UESess& s) { return s.SessDisconnectStartTime; }
  static auto& MsgType(UESess& s) { return s.MsgType; }
  static auto& tlsEap(UESess& s) { return s.tlsEap; }
  static auto& state(UESess& s) { return s.state; }
  static auto& vpn(UESess& s) { return s.vpn; }
  static auto& ReTrySession(UESess& s) { return s.ReTrySession; }
  static auto& Eap5gReceived(UESess& s) { return s.Eap5gReceived; }
  static auto& OfferedSecCap(UESess& s) { return s.OfferedSecCap; }
  static auto& nasConnect(UESess& s) { return s.nasConnect; }
  static auto& edgeNasEndpoint(UESess& s) { return s.edgeNasEndpoint; }
  static auto& otherNasRefused(UESess& s) { return s.otherNasRefused; }
};

}  // namespace app
