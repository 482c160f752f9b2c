// Driver installation and removal.
#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include <cstring>

#include "TalvoVirtualAdapter/internal.h"
#include "platform/fs.h"
#include "platform/vadapter/vadapter.h"

namespace vad = platform::vadapter;

namespace talvo {
namespace {

const char* ErrorName(uint32_t code) {
  switch (code) {
    case 2: return "ERROR_FILE_NOT_FOUND";
    case 259: return "ERROR_NO_MORE_ITEMS";
    case 1004: return "ERROR_INVALID_FLAGS";
    case 0xE000020B: return "ERROR_NO_SUCH_DEVINST";
    case 0xE0000235: return "ERROR_IN_WOW64";
    default: return "Default Error";
  }
}

uint32_t ForceDriverUpdate(uint32_t flags, const char* inf, const char* hwid) {
  bool reboot = false;
  uint32_t rc = vad::UpdateDriver(hwid, inf, flags | 1u, &reboot);
  if (rc != 0) {
    Log("UpdateFn: Failed: %lu\n", static_cast<unsigned long>(rc));
    Log("%s\n", ErrorName(rc));
    return 1;
  }
  return 0;
}

uint32_t Remove(const vad::DeviceRecord& d) {
  Log("Uninstall: In Remove\n");
  if (d.instance_id.size() > 199) {
    Log("Uninstall: Remove_1 : Failed %d\n", 122);
    return 0;
  }
  bool reboot = false;
  const char* action = "Remove Failed";
  if (vad::RemoveDevice(d.instance_id, &reboot) == 0) {
    if (reboot) {
      Log("Reboot required to uninstall driver completely\n");
      action = "Remove on reboot";
    } else {
      action = "Removed successfully";
    }
  }
  Log("Uninstall: Leaving Remove : action %s\n", action);
  return 0;
}

bool Matches(const vad::DeviceRecord& d, const char* id) {
  for (const auto& h : d.hardware_ids)
    if (strcasecmp(h.c_str(), id) == 0) return true;
  for (const auto& c : d.compatible_ids)
    if (strcasecmp(c.c_str(), id) == 0) return true;
  return false;
}

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t Install(uint32_t flags, const char* inf_path, const char* hardware_id) {
  if (!inf_path || !hardware_id) {
    Log("Install: Invalid Arguments Entered; inf: %s; hwid: %s\n", inf_path ? inf_path : "(null)",
        hardware_id ? hardware_id : "(null)");
    return 4;
  }
  char full[PATH_MAX];
  std::string absolute;
  if (inf_path[0] == '/') {
    absolute = inf_path;
  } else if (char cwd[PATH_MAX]; getcwd(cwd, sizeof cwd)) {
    absolute = std::string(cwd) + "/" + inf_path;
  }
  (void)full;
  if (absolute.empty() || absolute.size() >= 260) {
    Log("ERROR: GetFullPathName: Failed\n");
    return 1;
  }
  if (!platform::StatFile(absolute)) {
    Log("ERROR: Enter valid INF Filepath\n");
    return 1;
  }
  if (std::strlen(hardware_id) >= 256) {
    Log("ERROR: StringCchCopy: Failed\n");
    return 1;
  }
  std::string class_guid, class_name;
  uint32_t rc = vad::ReadInfClass(absolute, &class_guid, &class_name);
  if (rc != 0) {
    Log("ERROR: SetupDiGetINFClass: Failed: %lu\n", static_cast<unsigned long>(rc));
    return 1;
  }
  std::string instance;
  rc = vad::CreateDeviceNode(class_name, class_guid, {hardware_id}, &instance);
  if (rc != 0) {
    Log("ERROR: SetupDiCreateDeviceInfo: Failed: %d\n", static_cast<int>(rc));
    return 1;
  }
  return ForceDriverUpdate(flags, absolute.c_str(), hardware_id);
}

TALVO_API uint32_t Uninstall(const char* hardware_id) {
  std::vector<vad::DeviceRecord> devices;
  uint32_t rc = vad::ListDevices(&devices);
  if (rc != 0) {
    Log("Uninstall: SetupDiGetClassDevsEx: Failed: %d\n", static_cast<int>(rc));
    return 1;
  }
  Log("Uninstall: SetupDiGetClassDevsEx Successfull\n");
  Log("Uninstall: SetupDiGetDeviceInfoListDetail Successfull\n");
  if (!hardware_id) return 0;
  for (size_t i = 0; i < devices.size(); i++) {
    const auto& d = devices[i];
    if (!Matches(d, hardware_id)) continue;
    Log("Uninstall: Index=%d match = TRUE\n", static_cast<int>(i));
    if (d.inf_name.empty()) {
      Log("Uninstall: SetupDiOpenDevRegKey: Failed: %lu\n", 2ul);
      return 0;
    }
    Log("Uninstall: SetupDiOpenDevRegKey Successfull\n");
    Log("Uninstall: RegQueryValueEx Successfull\n");
    Remove(d);
    Log("Uninstall: InfPath => %s\n", d.inf_name.c_str());
    if (vad::DeleteDriverPackage(d.inf_name) == 0) return 0;
    Log("Uninstall: Multiple devices with same INF\n");
  }
  return 0;
}

}  // extern "C"
