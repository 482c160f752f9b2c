// The UE events: the record the UE application hands to the service core on
// the UE event queue, the names it carries and the event codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/base/chan.h"
#include "ueapp/app/names.h"

namespace app {

struct UeEvent {
  std::string EventName;
  std::string UserMsg;
  std::string DevMsg;
  uint32_t Code = 0;
  std::string Data = "{}";  // a JSON object as text
};

// The UE event queue: no buffer, one reader (the service core).
using UeEventQueue = base::Chan<std::shared_ptr<UeEvent>>;

// Event names.
enum SessionState : uint8_t {
  SessionConnected = 0,
  SessionConnectFailed = 1,
  SessionDisconnected = 2,
  SessionDisconnectFailed = 3,
  DataSessionReleased = 4,
  DataSessionReleasedFailed = 5,
  ConfigUpdated = 6,
  ConfigUpdateFailed = 7,
  UeInitSuccess = 8,
  UeInitFailed = 9,
  UeappUninitialised = 10,
  GeoLatencyTestSuccess = 11,
  GeoLatencyTestFailed = 12,
  UeLatencyTestSuccess = 13,
  UeLatencyTestFailed = 14,
  SpeedTestReportSuccess = 15,
  SpeedTestReportFailed = 16,
  CleanupSuccess = 17,
  CleanupFailed = 18,
  ReconnectSession = 19,
  CreateCertSuccess = 20,
  CreateCertFailed = 21,
};
// The name of a value; "" outside the table.
std::string String(SessionState s);

// Names of the command-reply events of the service core.
enum UeEventType : uint8_t {
  UserRegistered = 0,
  UserRegisterFailed = 1,
  UserDeregistered = 2,
  PDUSetupSuccess = 3,
  PDUSetupFailed = 4,
  PDUReleaseSuccess = 5,
  UeDataSessionReleased = 6,
  UeReconnectSession = 7,
  PingTestSuccess = 8,
  PingTestFailed = 9,
  CertSuccess = 10,
  CertFailed = 11,
  EnableDisableTpmSuccess = 12,
  EnableDisableTpmFailed = 13,
  SplitTunnelAddSuccess = 14,
  SplitTunnelAddFailed = 15,
  SplitTunnelDeleteSuccess = 16,
  SplitTunnelDeleteFailed = 17,
  SplitTunnelUpdateSuccess = 18,
  SplitTunnelUpdateFailed = 19,
  SplitTunnelGetSuccess = 20,
  SplitTunnelGetFailed = 21,
  TPMMemoryFull = 22,
  TPMNotSupported = 23,
  TPMAccessDenied = 24,
};
// The event name of a value; "" outside the table.
std::string String(UeEventType t);

// Event codes.
inline constexpr uint32_t UeEventCodeSuccess = 200;
inline constexpr uint32_t UeEventCodeDataSessionReleased = 300;
inline constexpr uint32_t UeEventNwInitiatedSessionRelease = 301;
inline constexpr uint32_t UeEventCodeFailed = 400;
inline constexpr uint32_t UeEventCodeRegistrationFailed = 401;
inline constexpr uint32_t UeEventCodeAuthenticationFailed = 402;
inline constexpr uint32_t UeEventCodePDUSetupFailed = 403;
inline constexpr uint32_t UeEventCodePDUReleaseFailed = 404;
inline constexpr uint32_t UeEventCodeDeRegistrationFailed = 405;
inline constexpr uint32_t UeEventCodeSpeedTestTimeout = 406;
inline constexpr uint32_t UeEventCodeSpeedTestServerUnreachable = 407;
inline constexpr uint32_t UeEventCodeGeoLatencyTestServerUnreachable = 408;
inline constexpr uint32_t UeEventCodeGeoLatencyTestTimeout = 409;
inline constexpr uint32_t UeEventCodeAppLatencyTestServerUnreachable = 410;
inline constexpr uint32_t UeEventCodeAppLatencyTestTimeout = 411;
inline constexpr uint32_t UeEventCodeUninitialised = 412;
inline constexpr uint32_t UeEventCodeAuthenticationTimeout = 413;
inline constexpr uint32_t UeEventCodeLogout = 414;
inline constexpr uint32_t UeEventCodeTcpConnectionFailed = 415;
inline constexpr uint32_t UeEventCodeEap5GStartNotReceived = 416;
inline constexpr uint32_t UeEventCodeAssignVIPFailed = 417;

// A new event with data "{}".
std::shared_ptr<UeEvent> NewUeEvent(SessionState name, uint32_t code, std::string userMsg, std::string devMsg);

}  // namespace app

template <>
struct fmt::formatter<app::SessionState> : app::NameFormatter<app::SessionState> {};
template <>
struct fmt::formatter<app::UeEventType> : app::NameFormatter<app::UeEventType> {};
