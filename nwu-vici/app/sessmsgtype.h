// The application message types (`AppMsgType` of a message router request)
// between the session manager and the VICI session server, each naming the
// edge protocol message its `AppInfo` holds.
#pragma once

#include <cstdint>

namespace vici {

enum TaleSvcViciSessMsgType : uint32_t {
  TaleSvcViciSessMsgTypeCreateChildSAReq = 0,      // taledgeproto.CreateChildSAReq, manager -> server
  TaleSvcViciSessMsgTypeCreateChildSARsp = 1,      // taledgeproto.CreateChildSARsp, server -> manager
  TaleSvcViciSessMsgTypeDeleteChildSAReq = 2,      // taledgeproto.DeleteChildSAReq, manager -> server
  TaleSvcViciSessMsgTypeDeleteChildSARsp = 3,      // taledgeproto.DeleteChildSARsp, server -> manager
  TaleSvcViciSessMsgTypeDeleteIKESAReq = 4,        // taledgeproto.DeleteIKESAReq, manager -> server
  TaleSvcViciSessMsgTypeDeleteIKESARsp = 5,        // taledgeproto.DeleteIKESARsp, server -> manager
  TaleSvcViciSessMsgTypeCleanupRegContextReq = 6,  // taledgeproto.CleanupRegContextReq, server -> manager
};

}  // namespace vici
