// The system IKE service around a session, and the full service reset.
//
// The scripts ship in the application folder and run through the typed
// script runner (`cmd /C X.bat` is X.sh there): STOP_IKEEXT.sh and
// START_IKEEXT.sh stand for the system's IKE service (Linux has none: they
// set and clear a marker file in the data folder's run folder),
// STOP_IPSEC.sh stops charon-svc.
#pragma once

#include "common/base/error.h"
#include "common/base/json.h"
#include "talue/service/request.h"

namespace talue {

inline constexpr const char* kStopIkeExtScript = "C:\\Program Files (x86)\\Corvanta\\STOP_IKEEXT.bat";
inline constexpr const char* kStartIkeExtScript = "C:\\Program Files (x86)\\Corvanta\\START_IKEEXT.bat";
inline constexpr const char* kStopIpSecScript = "C:\\Program Files (x86)\\Corvanta\\STOP_IPSEC.bat";

// Only when the configuration's "EnableIkeExtSvc" is set.
void StopIKEEXTSvc();
void StartIKEEXTSvc();
// EnableIkeSvc: stores the request's "enable_ike"; turned on while no
// session is up, the IKEEXT service starts at once.
Answer OnEnableIkeSvc(const base::Json& req);

// Disconnects when connected (then 5 s), marks the reset, cleans the
// session up, restarts both adapters and runs ResetAllSVc. Always Ok.
base::Status ResetService();
// Runs STOP_IPSEC, waits 3 s and ends the process with status 1.
void ResetAllSVc();

}  // namespace talue
