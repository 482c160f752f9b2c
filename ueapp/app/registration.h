// Settings of the registration procedures of the UE session.
#pragma once

#include <string>

#include "ueapp/common/state.h"

namespace app {

// The operator CA the EAP-TLS peer checks the network's certificate against.
// Empty: the IKE CA file of the application's certs folder. When the file is
// absent the system's trust store is used and a warning is logged.
extern common::Shared<std::string> EapTlsOperatorCACert;

// The EAP-TLS peer settings of every session.
inline constexpr const char* kEapTlsMinVersion = "tls1_2";
inline constexpr const char* kEapTlsMaxVersion = "tls1_3";
inline constexpr uint16_t kEapTlsFragmentSize = 1200;

}  // namespace app
