// The Windows version this host reports. Linux has none of its own, so the
// version is emulated from the registry hive, where Windows keeps it:
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion, DWORDs
// "CurrentMajorVersionNumber" and "CurrentMinorVersionNumber" (Windows 10 and
// later), else the text "CurrentVersion" ("6.1"), and the DWORD
// "ServicePackMajor". With nothing stored the host is Windows 10.0.
#pragma once

namespace hostlink {

struct WindowsVersion {
  unsigned major = 10;
  unsigned minor = 0;
  unsigned service_pack_major = 0;
};

inline constexpr const char* kCurrentVersionKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

WindowsVersion GetWindowsVersion();

// True when the running version, compared as (major, minor, service pack
// major), is the given one or newer.
bool IsWindowsVersionOrGreater(unsigned major, unsigned minor, unsigned service_pack_major);

}  // namespace hostlink
