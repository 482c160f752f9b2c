/*
 * Writes network and system details to the service log and repairs adapters through typed host
 * commands. Callers get no result, so success and failure show up only as log lines, and most
 * operations stop early with a message when PowerShell is unavailable. The route dump continues
 * into the data adapter's DNS lookup, and the dni_dne query goes on to switch the binding off when
 * it finds it on. LAN handling first consults the user's setting, then picks the script to run.
 * DataAdpIndex is the state shared with other code.
 */
#include "talue/common/diagnostics.h"

#include <vector>

#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "platform/hostcmd/hostcmd.h"
#include "ueapp/common/state.h"

namespace tcommon {

namespace hc = platform::hostcmd;

std::atomic<uint32_t> DataAdpIndex{0};

namespace {

constexpr const char* kNoDnsInfo = "Powershell.exe is not found on system!, Unable to get dns info";

// Logs the caller's own text when PowerShell is missing, so the message names the operation that
// was skipped.
bool HavePowerShell(const char* notFound) {
  if (hc::Available(hc::Facility::PowerShell)) return true;
  logger::Error(notFound);
  return false;
}

// The quotes become part of the argument itself; quotes already inside the name are not escaped.
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// Go's %v of a string list.
std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  // The blank goes before each element but the first: {"a", "b"} gives "[a b]" and an empty list
  // gives "[]".
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

void DumpRouteAndDnsInfo() {
  utils::Guarded(true, [] {
    // Stays empty when the route command fails. An empty line is then logged after the error, and
    // the DNS part still runs.
    std::string out;
    if (auto r = hc::RoutePrint(); r)
      out = *r;
    else
      logger::Errorf("Failed to Get Route Info = [{}]", r.error());
    logger::Info(out);
    logger::Info(" ******* Dns Info Start ******");
    GetDataAdaptorDnsInfo();
    logger::Info(" ******* Dns Info End ******");
  });
}

void GetDataAdaptorDnsInfo() {
  utils::Guarded(true, [] {
    if (!HavePowerShell(kNoDnsInfo)) return;
    // Loaded once, so the zero test, the logged arguments and the query all use the same index
    // even if another thread stores a new one meanwhile.
    uint32_t index = DataAdpIndex.load();
    if (index == 0) {
      logger::Error("DataAdaptorNotFound");
      return;
    }
    logger::Debugf("args = {}",
                   hc::CommandLine({"Get-DnsClientServerAddress", "-InterfaceIndex", std::to_string(index)}));
    auto r = hc::GetDnsClientServerAddress(index);
    if (!r) {
      logger::Errorf("Failed to Get DnsInfo = [{}]", r.error());
      return;
    }
    logger::Info(*r);
  });
}

void DumpAllAdapterDnsInfo() {
  utils::Guarded(true, [] {
    if (!HavePowerShell(kNoDnsInfo)) return;
    logger::Info("*****************Current DNS Configured on All Adapters ******************");
    if (auto r = hc::ShowDnsServers(); r)
      logger::Info(*r);
    else
      logger::Errorf("Failed to Get DnsInfo = [{}]", r.error());
    logger::Info("***************** DNS INFO FINISHED *******************************");
  });
}

void DumpSystemDetailsInfo() {
  utils::Guarded(true, [] {
    // Checked before the start marker, so a missing PowerShell leaves no empty marker pair in the
    // log.
    if (!HavePowerShell("Powershell.exe is not found on system!, Unable to Get-ComputerInfo")) return;
    logger::Info(" *******User SystemDetails Info Start ******");
    if (auto r = hc::GetComputerInfo(); r)
      logger::Info(*r);
    else
      logger::Errorf("Failed to Get-ComputerInfo = [{}]", r.error());
    logger::Info(" *******User SystemDetails Info End ******");
  });
}

void RestartAdapater(const std::string& name) {
  utils::Guarded(true, [&] {
    if (!HavePowerShell("Powershell.exe is not found on system!, Unable to do RestartAdapater")) return;
    logger::Infof("RestartAdapater call for adapter [{}]", name);
    // Here the quoted form goes to both the log and the host call, unlike the binding functions,
    // which pass the bare name to the host call.
    std::string arg = Quoted(name);
    logger::Infof("args = {}", hc::CommandLine({"Restart-NetAdapter", "-Name", arg}));
    if (auto st = hc::RestartNetAdapter(arg); !st) logger::Errorf("Failed to RestartAdapater= [{}]", st.error());
  });
}

void GetDniDneStatus(const std::string& name) {
  utils::Guarded(true, [&] {
    if (!HavePowerShell("Powershell.exe is not found on system!, Unable to do Get-NetAdapterBinding")) return;
    logger::Infof("Getting dni_dns for adapter [{}]", name);
    // This list serves the log line only; the query below is a typed call that takes the bare
    // name.
    std::vector<std::string> args{
        "Get-NetAdapterBinding",
        "-InterfaceAlias",
        Quoted(name),
        "-ComponentID",
        "dni_dne",
        " | Format-Table -Property \"Enabled\" | Out-String -Stream | Select-String \"True\""};
    logger::Infof("args = {}", hc::CommandLine(args));
    // Holds "True" only when the query succeeded and the binding is on. A failed query and a
    // binding that is off both leave it empty, so neither leads to a switch-off.
    std::string out;
    auto r = hc::GetNetAdapterBinding(name, "dni_dne");
    if (!r)
      logger::Errorf("Failed to Get-NetAdapterBinding = [{}]", r.error());
    else if (*r)
      out = "True";
    logger::Errorf("**************** Get-NetAdapterBinding dni_dne status for apater [{}] is [{}] ***************",
                   name, out);
    if (out.find("True") != std::string::npos) {
      logger::Error("dni_dne status is TRUE setting false now");
      // Runs at most once per call; the binding is not queried again afterwards.
      DisableDniDne(name);
    }
    logger::Info(out);
  });
}

void DisableDniDne(const std::string& name) {
  utils::Guarded(true, [&] {
    if (!HavePowerShell("Powershell.exe is not found on system!, Unable to do Set-NetAdapterBinding")) return;
    logger::Infof("Setting dni_dns for adapter [{}]", name);
    std::vector<std::string> args{
        "Set-NetAdapterBinding", "-InterfaceAlias", Quoted(name), "-ComponentID", "dni_dne", "-Enabled", "$False"};
    // The same arguments are logged twice: as a plain list here and, at debug level, in
    // command-line quoting.
    logger::Infof("args = {}", ListText(args));
    logger::Debugf("{}", hc::CommandLine(args));
    std::string out;
    if (auto st = hc::SetNetAdapterBinding(name, "dni_dne", false); !st)
      logger::Errorf("Failed to Set-NetAdapterBinding = [{}]", st.error());
    logger::Errorf("**************** Ser-NetAdapterBinding dni_dne status for apater [{}] is [{}] ***************",
                   name, out);
    logger::Info(out);
  });
}

void HandleAllowLanTraffic(bool status) {
  auto cfg = common::userConfig.Get();
  // A configuration that has not been set counts as "not enabled", so no script runs before one is
  // stored.
  if (!cfg || !cfg->IsAllowLanTraffic()) {
    logger::Info("HandleAllowLanTraffic:Flag is not enabled");
    return;
  }
  // The names read the other way round: when the session comes up the
  // removal command runs, and its script keeps the local network reachable.
  if (status) {
    logger::Info("HandleAllowLanTraffic:Call for Remove Lan Traffic");
    AllowLanTraffic(true, kLanRemoveCommand);
  } else {
    logger::Info("HandleAllowLanTraffic:Call for readd Lan Traffic");
    AllowLanTraffic(false, kLanReAddCommand);
  }
}

// `command` alone decides what runs; `status` only appears in the log lines.
void AllowLanTraffic(bool status, const std::string& command) {
  utils::Guarded(true, [&] {
    logger::Infof("AllowLanTraffic = {}", status);
    if (!HavePowerShell(kNoDnsInfo)) return;
    logger::Infof("AllowLanTraffic:args = [{}]", command);
    auto r = hc::RunPowerShellFile(command);
    // A script that could not be run and one that ended with a non-zero exit code are reported
    // with the same message.
    if (!r)
      logger::Errorf("Failed AllowLanTraffic Add = [{}]", status);
    else if (*r != 0)
      logger::Errorf("Failed AllowLanTraffic Add = [{}]", status);
  });
}

}  // namespace tcommon
