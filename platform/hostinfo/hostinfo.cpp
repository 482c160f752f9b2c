/*
 * Collects facts about the Linux machine from uname, gethostname and text files in /etc and /proc.
 * The readers take a whole file below a replaceable root and split it into trimmed keys and
 * values; Info joins their results with the uptime into one record. The root and the uptime source
 * are shared state behind one mutex, held only to copy or replace them. A file that cannot be read
 * counts as empty, so the maps come back empty and counts are 0, while HostId returns an error.
 */
#include "platform/hostinfo/hostinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::hostinfo {

namespace {

std::mutex g_mu;
std::string g_root = "/";
std::function<uint64_t()> g_uptime;

std::string Path(const std::string& rel) {
  // Root() locks g_mu, which is not recursive, so no caller may hold it. `rel` starts with a
  // slash, hence the root's own is dropped: "/tmp/x/" and "/proc/stat" give "/tmp/x/proc/stat".
  std::string root = Root();
  if (!root.empty() && root.back() == '/') root.pop_back();
  return root + rel;
}

std::string ReadAll(const std::string& rel) {
  std::ifstream in(Path(rel));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

uint64_t ProcUptime() {
  std::istringstream in(ReadAll("/proc/uptime"));
  double up = 0;
  in >> up;
  // Only the first number is used, without its fraction: 350.75 becomes 350.
  return up > 0 ? static_cast<uint64_t>(up) : 0;
}

// "key<sep>value" lines into a map; the first block only when `first_block`.
std::map<std::string, std::string> KeyValues(const std::string& text, char sep, bool first_block) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (Trim(line).empty()) {
      // Blank lines before the first pair do not end the block.
      if (first_block && !out.empty()) break;
      continue;
    }
    auto pos = line.find(sep);
    if (pos == std::string::npos) continue;
    // emplace keeps the first value when a key is repeated.
    out.emplace(Trim(line.substr(0, pos)), Trim(line.substr(pos + 1)));
  }
  return out;
}

}  // namespace

void SetRoot(const std::string& root) {
  std::lock_guard lk(g_mu);
  g_root = root.empty() ? "/" : root;
}

std::string Root() {
  std::lock_guard lk(g_mu);
  return g_root;
}

uint64_t Uptime() {
  std::function<uint64_t()> src;
  {
    std::lock_guard lk(g_mu);
    // Copied so that the source runs without the lock and may itself call functions that take it.
    src = g_uptime;
  }
  return src ? src() : ProcUptime();
}

void SetUptimeSource(std::function<uint64_t()> source) {
  std::lock_guard lk(g_mu);
  g_uptime = std::move(source);
}

base::Result<std::string> HostId() {
  std::string id = Trim(ReadAll("/etc/machine-id"));
  if (id.size() != 32) return base::Failf("no machine id in {}", Path("/etc/machine-id"));
  for (char c : id)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return base::Failf("bad machine id in {}", Path("/etc/machine-id"));
  // 0123456789abcdef0123456789abcdef becomes 01234567-89ab-cdef-0123-456789abcdef.
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

std::map<std::string, std::string> OsRelease() {
  auto kv = KeyValues(ReadAll("/etc/os-release"), '=', false);
  for (auto& [k, v] : kv) {
    // The length check keeps a lone quote character from counting as a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
  }
  return kv;
}

std::map<std::string, std::string> MemInfo() { return KeyValues(ReadAll("/proc/meminfo"), ':', false); }

std::map<std::string, std::string> CpuInfo() { return KeyValues(ReadAll("/proc/cpuinfo"), ':', true); }

int CpuCount() {
  std::istringstream in(ReadAll("/proc/cpuinfo"));
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.rfind("processor", 0) == 0) ++n;
  return n;
}

HostInfo Info() {
  HostInfo h;
  h.os = "linux";
  struct utsname u {};
  // uname describes the running kernel, whatever root is set.
  if (::uname(&u) == 0) {
    h.hostname = u.nodename;
    h.kernel_version = u.release;
    h.kernel_arch = u.machine;
  }
  h.uptime = Uptime();
  auto stat = KeyValues(ReadAll("/proc/stat"), ' ', false);
  if (auto it = stat.find("btime"); it != stat.end()) h.boot_time = std::strtoull(it->second.c_str(), nullptr, 10);
  // Without a btime line the start is worked out: at 1700000000 with an uptime of 5000 it is
  // 1699995000.
  if (h.boot_time == 0 && h.uptime > 0) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    h.boot_time = static_cast<uint64_t>(now.count()) - h.uptime;
  }
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives no entries instead of an exception.
  for (auto& e : std::filesystem::directory_iterator(Path("/proc"), ec)) {
    const auto name = e.path().filename().string();
    if (!name.empty() &&
        std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      ++h.procs;
  }
  auto rel = OsRelease();
  h.platform = rel["ID"];
  std::string like = rel["ID_LIKE"];
  // For "ubuntu debian" this is "ubuntu"; a single word is kept whole.
  h.platform_family = like.empty() ? h.platform : like.substr(0, like.find(' '));
  h.platform_version = rel["VERSION_ID"];
  h.pretty_name = rel["PRETTY_NAME"];
  if (auto id = HostId()) h.host_id = *id;
  return h;
}

std::string Hostname() {
  // Zero-filled, with the last byte withheld from gethostname, so the name is terminated even when
  // cut short.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace platform::hostinfo
