// The host record: name, uptime and boot time, operating system and machine,
// read from uname, /etc/os-release and /proc. The files are read below a root
// folder ("/" unless a test points it at a fixture) and the uptime source can
// be replaced, so callers that count from the machine's start can be tested.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/base/error.h"

namespace platform::hostinfo {

struct HostInfo {
  std::string hostname;
  uint64_t uptime = 0;           // seconds since the machine started
  uint64_t boot_time = 0;        // Unix seconds of the machine's start
  uint64_t procs = 0;            // processes running
  std::string os;                // "linux"
  std::string platform;          // os-release ID ("debian")
  std::string platform_family;   // first word of ID_LIKE, else ID
  std::string platform_version;  // VERSION_ID
  std::string pretty_name;       // PRETTY_NAME
  std::string kernel_version;    // uname -r
  std::string kernel_arch;       // uname -m
  std::string host_id;           // /etc/machine-id as a UUID
};

// Folder the /proc and /etc files are read under; "/" by default.
void SetRoot(const std::string& root);
std::string Root();

// Seconds since the machine started: /proc/uptime unless a test installed
// another source (nullptr restores it).
uint64_t Uptime();
void SetUptimeSource(std::function<uint64_t()> source);

// The host's name (gethostname).
std::string Hostname();

// The host's id: /etc/machine-id in the 8-4-4-4-12 form. Never the
// registry's MachineGuid, which an image copy would share.
base::Result<std::string> HostId();

// The keys and values of /etc/os-release, quotes removed.
std::map<std::string, std::string> OsRelease();

// The whole record; fields that cannot be read stay empty.
HostInfo Info();

// "key : value" pairs of /proc/meminfo (kB values) and of the first
// processor block of /proc/cpuinfo.
std::map<std::string, std::string> MemInfo();
std::map<std::string, std::string> CpuInfo();
// Number of processor blocks in /proc/cpuinfo.
int CpuCount();

}  // namespace platform::hostinfo
