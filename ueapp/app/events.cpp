/*
 * Turns event enum values into the text the service core sees, by position in fixed tables, and
 * builds the event records that carry that text.
 */
#include "ueapp/app/events.h"

#include <array>

namespace app {

std::string String(SessionState s) {
  // Entries stand in the order of the enum's values, so SessionConnectFailed = 1 picks the second.
  // A new value needs its name at the same position and a larger array size; a short list would
  // leave null pointers at the end.
  static constexpr std::array<const char*, 22> kNames = {
      "SessionConnected",      "SessionConnectFailed",
      "SessionDisconnected",   "SessionDisconnectFailed",
      "DataSessionReleased",   "DataSessionReleasedFailed",
      "ConfigUpdated",         "ConfigUpdateFailed",
      "UeInitSuccess",         "UeInitFailed",
      "UeappUninitialised",    "GeoLatencyTestSuccess",
      "GeoLatencyTestFailed",  "UeLatencyTestSuccess",
      "UeLatencyTestFailed",   "SpeedTestReportSuccess",
      "SpeedTestReportFailed", "CleanupSuccess",
      "CleanupFailed",         "ReconnectSession",
      "CreateCertSuccess",     "CreateCertFailed",
  };
  return NameIn(kNames, s);
}

std::string String(UeEventType t) {
  // Some texts differ from their enumerators: UeReconnectSession (7) gives "ReconnectSession", and
  // EnableDisableTpmSuccess (12) gives plain "Success".
  static constexpr std::array<const char*, 25> kNames = {
      "UserRegistered",
      "UserRegisterFailed",
      "UserDeregistered",
      "PDUSetupSuccess",
      "PDUSetupFailed",
      "PDUReleaseSuccess",
      "DataSessionReleased",
      "ReconnectSession",
      "PingTestSuccess",
      "PingTestFailed",
      "GetUserCertificateSuccess",
      "GetUserCertificateFailed",
      "Success",
      "Failed",
      "SplitTunnelAddSuccess",
      "SplitTunnelAddFailed",
      "SplitTunnelDeleteSuccess",
      "SplitTunnelDeleteFailed",
      "SplitTunnelUpdateSuccess",
      "SplitTunnelUpdateFailed",
      "SplitTunnelGetSuccess",
      "SplitTunnelGetFailed",
      "TPMMemoryFull",
      "TPMNotSupported",
      "TPMAccessDenied",
  };
  return NameIn(kNames, t);
}

// Name and code are not checked against each other, so the caller must pair them, as in
// SessionConnectFailed with 402.
std::shared_ptr<UeEvent> NewUeEvent(SessionState name, uint32_t code, std::string userMsg, std::string devMsg) {
  auto ev = std::make_shared<UeEvent>();
  ev->EventName = String(name);
  ev->Code = code;
  ev->UserMsg = std::move(userMsg);
  ev->DevMsg = std::move(devMsg);
  ev->Data = "{}";
  return ev;
}

}  // namespace app
