// The always-connected watchdog: a periodic task that looks at the service's
// connection. After 30 minutes without a connected session it reports the
// state to the cloud (an event and a log upload) and repeats that every 30
// minutes; after 24 hours without one it has the service reset, at most once
// in 24 hours. With the always-connected mode on, every cycle also asks the
// service core to reconnect.
//
// Its settings and bookkeeping are saved with the user configuration under
// "always_connected_config"; the cycle's timer and stop signal exist only in
// the running process. Every change is followed by a write of the whole user
// configuration (UserConfiger::UpdateConfig), made after the record's lock is
// released, since that write serialises this record. Every "now", the cycle
// timer and the delay before a reset come from the process clock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/base/json.h"
#include "ueapp/common/testtimers.h"

namespace common {

struct AlwaysConnectedConfig : std::enable_shared_from_this<AlwaysConnectedConfig> {
  bool AlwaysConnectedFlag = false;  // each cycle asks for a reconnect
  int64_t DurationSec = 0;           // seconds between two cycles
  bool AdminDisconnect = false;      // only carried into the report
  std::string ConnectedSince;        // kWatchdogTimeLayout; "" while disconnected
  std::string DisconnectedSince;     // "" while connected
  bool VPNCheck = false;             // the watchdog is to run
  bool Running = false;              // the watchdog task runs
  std::string LastServiceReset;
  std::string LastDisconnectReported;

  AlwaysConnectedConfig() = default;
  // A copy holds the saved fields only.
  AlwaysConnectedConfig(const AlwaysConnectedConfig& o);
  AlwaysConnectedConfig& operator=(const AlwaysConnectedConfig& o);

  // Stores the flag, then starts (VPNCheck on) or stops (off) the watchdog.
  void HandleAlwaysConnectedFlag(bool flag);
  // Sets VPNCheck and starts the loop as a task unless one runs.
  void EnableVPNCheck();
  // Clears VPNCheck and stops the loop from a task of its own.
  void DisableVPNCheck();
  // The watchdog loop; returns when it is stopped (at once when a loop runs
  // already).
  void StartPeriodicVPNConnectCheck();
  // Raises the running loop's stop signal and waits until the loop has ended;
  // nothing when no loop runs.
  void StopPeriodicVPNConnectCheck();
  // The session has connected: ConnectedSince = now, every other time text empty.
  void UpdateConnectedSince();
  // The session is gone: ConnectedSince empty, DisconnectedSince kept when it
  // reads back as a time, else now.
  void UpdateDisconnectedSince();
  void UpdateLastServiceReset(const std::string& text);
  void UpdateLastDisconnectReported(const std::string& text);

  // The saved fields, each key listed once for writing and reading.
  template <typename V, typename R>
  static void Fields(V& f, R& c) {
    f("always_connected", c.AlwaysConnectedFlag);
    f("duration_sec", c.DurationSec);
    f("admin_disconnect", c.AdminDisconnect);
    f("connected_since", c.ConnectedSince);
    f("disconnected_since", c.DisconnectedSince);
    f("vpn_check", c.VPNCheck);
    f("running", c.Running);
    f("last_service_reset", c.LastServiceReset);
    f("last_disconnect_reported", c.LastDisconnectReported);
  }

  // The steps of a cycle (exposed for the loop and for tests).
  void changeRunningState(bool state);
  void checkDisconnected();
  void doAlwaysConnected();

 private:
  // One run of the loop: its stop signal (`stopChan`), its cycle timer and the
  // signal the loop raises when it has ended.
  struct Run {
    StopSignal stop = std::make_shared<base::Chan<bool>>();
    StopSignal ended = std::make_shared<base::Chan<bool>>();
    TestTimer timer;
  };
  void Loop(const std::shared_ptr<Run>& run);
  // Stores a time text and writes the configuration.
  void SetText(std::string AlwaysConnectedConfig::*field, const std::string& text);

  mutable std::mutex mu_;
  std::shared_ptr<Run> run_;

  friend void to_json(base::Json& j, const AlwaysConnectedConfig& c);
  friend void AlwaysConnectInit();
};

void to_json(base::Json& j, const AlwaysConnectedConfig& c);
void from_json(const base::Json& j, AlwaysConnectedConfig& c);

// At service start, after the configuration was read: installs a record
// (DurationSec 180, VPNCheck on) when the configuration has none, marks the
// watchdog not running, records the service as disconnected, writes the
// configuration and hands the record's own flag to
// UserConfiger::HandleAlwaysConnectedFlag, which starts the watchdog when
// VPNCheck is on.
void AlwaysConnectInit();

}  // namespace common
