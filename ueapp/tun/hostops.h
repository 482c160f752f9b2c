// The adapter listing the tunnel's gateway search reads (PowerShell's
// Get-NetAdapter), on the platform layer. The route program's forms and the
// static neighbour entry are typed host commands of platform/hostcmd.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/error.h"

namespace tun {

// `Get-NetAdapter -Physical | Format-Table -Property "ifIndex","status"`: the
// table PowerShell prints (CRLF lines: a blank line, the header, the dashes,
// one row per physical adapter with the index and "Up", "Disconnected" or
// "Disabled" right-aligned, two blank lines after). Physical: an interface
// with a bus device (/sys/class/net/NAME/device) or one whose TCP/IP key has
// the DWORD "PhysicalAdapter" = 1 (set by MarkPhysical). An error
// "powershell: not found" when the listing is switched off.
base::Result<std::string> GetNetAdapterPhysical();
void SetListingAvailable(bool on);
bool IsListingUnavailable(const base::Error& e);
// Marks an interface as a hardware adapter (tests mark their veth ends).
base::Status MarkPhysical(uint32_t index, bool physical);

}  // namespace tun
