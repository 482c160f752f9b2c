// Seconds the service link waits for the answer to each action.
#pragma once

#include <QString>
#include <map>
#include <optional>

namespace ui {

inline const std::map<QString, int>& requestTimeouts() {
  static const std::map<QString, int> t = {
      {"Init", 20},
      {"Config", 10},
      {"LogConfig", 0},
      {"Cleanup", 0},
      {"Connect", 60},
      {"Disconnect", 60},
      {"GetStatus", 20},
      {"UiAppVersion", 10},
      {"Alive", 10},
      {"GeoLatencyTest", 120},
      {"UeLatencyTest", 120},
      {"SpeedtestReport", 120},
      {"EnableIPv6", 10},
      {"StartSpeedtest", 10},
      {"StartPingTest", 120},
      {"AlwaysOn", 20},
      {"GetUserCertificate", 60},
      {"SplitTunnel", 5},
      {"AlwaysConnected", 20},
      // EnableTpm is pending from before its send; its own entry keeps it from
      // holding back the status requests for ever.
      {"EnableTpm", 20},
  };
  return t;
}

// The time-out of an action; none for actions without an entry ("ResetService").
inline std::optional<int> requestTimeout(const QString& action) {
  auto it = requestTimeouts().find(action);
  if (it == requestTimeouts().end()) return std::nullopt;
  return it->second;
}

}  // namespace ui
