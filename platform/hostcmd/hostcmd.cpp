/*
 * Carries out a fixed set of Windows host commands by native means: the netif and registry
 * modules, /proc, signals and shell scripts. Apart from the neighbor command, an operation first
 * checks that its program counts as available, then logs the command line it stands for, and only
 * then parses its arguments and acts, so refused arguments show in the log too. Adapter settings
 * such as DNS servers and bindings are read from registry values kept per interface. The
 * availability flags are the only state held here; they are atomic, so they can be switched while
 * commands run.
 */
#include "platform/hostcmd/hostcmd.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/utils/logger/log.h"
#include "platform/hostinfo/hostinfo.h"
#include "platform/netif/netif.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace platform::hostcmd {

namespace {

namespace fs = std::filesystem;

// Indexed by the value of Facility, so the order must follow that enum. The same texts go into the
// "not found" errors that IsUnavailable compares.
constexpr std::array<const char*, 4> kPrograms = {"powershell.exe", "route", "taskkill", "cmd"};
// Stores "off" rather than "on", so the zero-initialized array means that every program is
// available from the start.
std::array<std::atomic<bool>, 4> g_off{};

const char* Program(Facility f) { return kPrograms[static_cast<std::size_t>(f)]; }

// IsUnavailable recognizes this failure by its exact text; change the wording in both places or in
// neither.
base::Status Need(Facility f) {
  if (!Available(f)) return base::Fail(base::Error::New(fmt::format("{}: not found", Program(f))));
  return base::Ok();
}

void LogCommand(std::vector<std::string> args) { logger::Infof("host command: {}", CommandLine(args)); }

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7f can have, hence the
  // cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One pair of enclosing double quotes removed.
std::string Unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The interface whose friendly name is `name` (without regard to case, as
// Windows matches adapter names).
base::Result<netif::Interface> FindAdapter(const std::string& name) {
  // The name is compared with the `description` field, not with `name`, which the error texts use
  // for the interface. The first match wins.
  std::vector<netif::Interface> all;
  if (uint32_t rc = netif::ListInterfaces(AF_INET, &all); rc != netif::kOk)
    return base::Failf("cannot list adapters: code {}", rc);
  for (auto& itf : all)
    if (Lower(itf.description) == Lower(name)) return itf;
  return base::Failf("No MSFT_NetAdapter objects found with property 'Name' equal to '{}'", name);
}

std::string Mask(uint8_t prefix) {
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 24 shifts by
  // 8 and gives 0xffffff00, printed as 255.255.255.0.
  uint32_t m = prefix == 0 ? 0 : (0xffffffffu << (32 - prefix));
  in_addr a{htonl(m)};
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::vector<std::string> SplitServers(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + ",") {
    if (c == ',' || c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

std::string RecordedServers(const netif::Interface& itf) {
  // A value that is not there reads as an empty list of servers, not as an error.
  auto v = registry::GetString(netif::InterfaceKey(itf.adapter_name), "NameServer");
  return v ? *v : "";
}

std::vector<std::string> ResolverServers() {
  const char* p = std::getenv("CORVANTA_RESOLV_CONF");
  // The environment variable replaces the system's file when it is set and not empty.
  std::ifstream in(p && *p ? p : "/etc/resolv.conf");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key, value;
    // Needs a key and a value on the line, so blank lines and lone words drop out, and the exact
    // key "nameserver" leaves out comments and other options.
    if (ls >> key >> value && key == "nameserver") out.push_back(value);
  }
  return out;
}

std::string BindingValue(const std::string& component) { return "Binding." + component; }

// The name of a process: its comm, as the kernel keeps it.
std::string Comm(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// The link's text names the network namespace, so two processes share one when their texts are
// equal. An unreadable link gives an empty string.
std::string NetNs(const std::string& pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + pid + "/ns/net", ec);
  return ec ? "" : target.string();
}

// Maps a Windows script path to its shell counterpart: "C:\tools\net.reset.bat" becomes
// "net.reset.sh" in the application folder. Only the last extension is cut, and the given folder
// is dropped, so the path cannot choose a script elsewhere.
std::string ScriptFor(const std::string& windows_path) {
  std::string base = windows_path;
  if (auto pos = base.find_last_of("\\/"); pos != std::string::npos) base = base.substr(pos + 1);
  if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
  return AppDir() + "/" + base + ".sh";
}

// Runs a script of the application folder by /bin/sh; its exit status.
base::Result<int> RunSh(const std::string& script) {
  if (!fs::is_regular_file(script)) return base::Failf("The system cannot find the path specified: {}", script);
  auto r = Run("/bin/sh", {script}, {.merge_stderr = true});
  // An error here means that Run itself failed. A script that ran and ended with a non-zero status
  // is a normal result, left for the caller to judge.
  if (!r) return base::Fail(r.error());
  if (!r->out.empty()) logger::Debugf("{}: {}", script, r->out);
  return r->exit_code;
}

}  // namespace

// Joins arguments by the Windows quoting rules that ParseCommandLine undoes. Backslashes are
// special only in front of a quote: k of them before a literal quote come out as 2k+1, so x\"y is
// written x\\\"y. An empty argument becomes "" so that it is not lost between the spaces.
std::string CommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& s = args[i];
    if (s.empty()) {
      out += "\"\"";
      continue;
    }
    bool space = s.find_first_of(" \t") != std::string::npos;
    if (space) out += '"';
    std::size_t slashes = 0;
    for (char c : s) {
      if (c == '\\') {
        ++slashes;
      } else if (c == '"') {
        // The `slashes` backslashes are already in `out`; adding as many again doubles them, and
        // the one extra escapes the quote.
        out.append(slashes + 1, '\\');
        slashes = 0;
      } else {
        slashes = 0;
      }
      out += c;
    }
    if (space) {
      out.append(slashes, '\\');
      out += '"';
    }
  }
  return out;
}

// Splits on spaces and tabs outside quotes. Each pass of the outer loop skips the blanks and
// collects one argument; the run of backslashes is counted first because its meaning depends on
// whether a quote follows.
std::vector<std::string> ParseCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0, n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (c == '\\') {
        std::size_t k = 0;
        while (i < n && line[i] == '\\') ++k, ++i;
        if (i < n && line[i] == '"') {
          // 2k backslashes before a quote are k backslashes; an odd one escapes it.
          arg.append(k / 2, '\\');
          // With two backslashes the quote is left for the next turn, where it opens or closes
          // quoting. With three it is a literal character and is consumed here, after one
          // backslash has been added.
          if (k % 2) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(k, '\\');
        }
        continue;
      }
      if (c == '"') {
        // A quote switches the mode without ending the argument, so a" "b is the single argument
        // "a b", and a bare pair of quotes still yields an empty argument.
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

bool Available(Facility f) { return !g_off[static_cast<std::size_t>(f)].load(); }

void SetAvailable(Facility f, bool on) { g_off[static_cast<std::size_t>(f)].store(!on); }

bool IsUnavailable(const base::Error& e) {
  // An empty error, meaning success, is never a missing program.
  if (!e) return false;
  for (const char* p : kPrograms)
    if (e.Text() == fmt::format("{}: not found", p)) return true;
  return false;
}

base::Result<std::string> RoutePrint() {
  if (auto st = Need(Facility::Route); !st) return base::Fail(st.error());
  LogCommand({"route", "print", "-4"});
  std::vector<netif::Route> routes;
  if (uint32_t rc = netif::ListRoutes(AF_INET, &routes); rc != netif::kOk)
    return base::Failf("route print: cannot read the route table: code {}", rc);
  std::vector<netif::Interface> itfs;
  netif::ListInterfaces(AF_INET, &itfs);
  // Text of the Interface column: the first address of the interface, its name when it has no
  // address, or the bare index when it is not in the list.
  auto itf_addr = [&](uint32_t index) -> std::string {
    for (auto& i : itfs)
      if (i.index == index) return i.unicast.empty() ? i.name : i.unicast.front().address.ToString();
    return std::to_string(index);
  };
  const std::string rule(75, '=');
  std::string out = rule + "\nIPv4 Route Table\n" + rule + "\nActive Routes:\n";
  // The widths must stay equal to those of the row format below, or the headings no longer stand
  // over their columns.
  out += fmt::format("{:>20} {:>16} {:>16} {:>16} {:>6}\n", "Network Destination", "Netmask", "Gateway", "Interface",
                     "Metric");
  for (auto& r : routes) {
    // A route without a next hop reaches its destination directly, which `route print` shows as
    // "On-link".
    std::string gw = r.next_hop.IsUnspecified() ? "On-link" : r.next_hop.ToString();
    out += fmt::format("{:>20} {:>16} {:>16} {:>16} {:>6}\n", r.destination.ToString(), Mask(r.prefix), gw,
                       itf_addr(r.index), r.effective_metric);
  }
  out += rule + "\n";
  return out;
}

namespace {

// "02-50-F3-5D-2B-01" (or with ":") into its six bytes.
std::optional<std::vector<uint8_t>> ParseMac(const std::string& text) {
  std::vector<uint8_t> out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // Each byte needs two digits, so a single digit at the end is refused.
    if (i + 2 > text.size()) return std::nullopt;
    int a = hex(text[i]), b = hex(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(a * 16 + b));
    i += 2;
    if (i < text.size()) {
      // A separator must stand between two bytes and may not end the text: "0250" and "02-" both
      // fail.
      if (text[i] != '-' && text[i] != ':') return std::nullopt;
      if (++i == text.size()) return std::nullopt;
    }
  }
  if (out.size() != 6) return std::nullopt;
  return out;
}

// An IPv4 destination "a.b.c.d" or "a.b.c.d/len" (host bits cleared); the
// prefix is empty for an address alone.
struct Dest {
  netif::IpAddress addr;
  std::optional<uint8_t> prefix;
};

// Addresses are held in network byte order; masks and shifts need the host's order.
uint32_t HostOrder(const netif::IpAddress& a) { return ntohl(a.V4Value()); }

std::optional<Dest> ParseDest(const std::string& text) {
  Dest d;
  std::string addr = text;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    std::string len = text.substr(slash + 1);
    // Two digits at most, all checked, so stoi can neither throw nor overflow.
    if (len.empty() || len.size() > 2 || !std::all_of(len.begin(), len.end(), ::isdigit)) return std::nullopt;
    int bits = std::stoi(len);
    if (bits > 32) return std::nullopt;
    d.prefix = static_cast<uint8_t>(bits);
    addr = text.substr(0, slash);
  }
  auto a = netif::IpAddress::Parse(addr, AF_INET);
  if (!a) return std::nullopt;
  d.addr = *a;
  if (d.prefix) {
    uint32_t mask = *d.prefix == 0 ? 0 : ~uint32_t{0} << (32 - *d.prefix);
    d.addr = netif::IpAddress::V4(htonl(HostOrder(*a) & mask));
  }
  return d;
}

// The service's route to `dest` through `gateway` on interface `index`.
base::Result<netif::Route> ServiceRoute(const std::string& dest, const std::string& gateway, uint32_t index) {
  // Used for adding and for deleting through a gateway, so both build the same route from the same
  // arguments. Changing a field here changes what a later delete looks for.
  auto d = ParseDest(dest);
  auto g = netif::IpAddress::Parse(gateway, AF_INET);
  if (!d) return base::Failf("route: bad destination {}", dest);
  if (!g) return base::Failf("route: bad gateway {}", gateway);
  netif::Route r;
  r.destination = d->addr;
  // A destination without a length means one host.
  r.prefix = d->prefix.value_or(32);
  r.next_hop = *g;
  r.index = index;
  // Named, so that its delete takes this route and not another to the same
  // host through the same gateway (the tunnel's pinned edge route).
  r.metric = netif::kDefaultRouteMetric;
  // Marks the route as the service's own; RouteDelete passes over routes without this mark.
  r.kernel_protocol = netif::kServiceRouteProtocol;
  return r;
}

}  // namespace

base::Status RouteAdd(const std::string& dest, const std::string& gateway, uint32_t index) {
  if (auto st = Need(Facility::Route); !st) return st;
  LogCommand({"route", "add", dest, gateway, "if", std::to_string(index)});
  auto r = ServiceRoute(dest, gateway, index);
  if (!r) return base::Fail(r.error());
  uint32_t rc = netif::CreateRoute(*r);
  // Has its own text, so that a route already present can be told from other failures.
  if (rc == netif::kErrObjectExists) return base::Failf("The route addition failed: The object already exists.");
  if (rc != netif::kOk) return base::Failf("The route addition failed: error {}", rc);
  return base::Ok();
}

// Only builds the text. `onlink_only` does not appear in it, although RouteDelete applies that
// condition.
std::string RouteDeleteLine(const RouteDeleteArgs& r) {
  std::vector<std::string> args = {"route", "delete", r.dest};
  if (r.mask) {
    args.push_back("mask");
    args.push_back(*r.mask);
  }
  if (r.index) {
    args.push_back("if");
    args.push_back(std::to_string(*r.index));
  }
  return CommandLine(args);
}

// Deletes by search: it reads the route table, keeps the service's routes that fit each given
// condition, and removes them one by one. A mask, an index or a prefix that was not given matches
// anything.
base::Status RouteDelete(const RouteDeleteArgs& r) {
  if (auto st = Need(Facility::Route); !st) return st;
  logger::Infof("host command: {}", RouteDeleteLine(r));
  auto dest = ParseDest(r.dest);
  if (!dest) return base::Failf("route: bad destination {}", r.dest);
  if (r.mask) {
    auto m = netif::IpAddress::Parse(*r.mask, AF_INET);
    if (!m) return base::Failf("route: bad mask {}", *r.mask);
    uint32_t v = HostOrder(*m);
    int bits = __builtin_popcount(v);
    if (v != (bits ? ~uint32_t{0} << (32 - bits) : 0)) return base::Failf("route: bad mask {}", *r.mask);
    // A mask takes the place of a length given in the destination.
    dest->prefix = static_cast<uint8_t>(bits);
  }
  std::vector<netif::Route> routes;
  if (uint32_t rc = netif::ListRoutes(AF_INET, &routes))
    return base::Failf("route: the route table could not be read: {}", rc);
  int deleted = 0;
  for (const auto& rt : routes) {
    if (rt.destination != dest->addr) continue;
    if (dest->prefix && rt.prefix != *dest->prefix) continue;
    if (r.index && rt.index != *r.index) continue;
    // Skips routes that have a gateway, leaving those that lead straight onto the interface.
    if (r.onlink_only && !rt.next_hop.IsUnspecified()) continue;
    if (rt.kernel_protocol != netif::kServiceRouteProtocol) continue;  // only the service's own routes
    // Every listed match goes, whatever its metric (a listing gives the route
    // metric less the interface's, which a delete by metric would not find
    // again once the interface metric has changed or exceeds the route's).
    netif::Route match = rt;
    match.metric.reset();
    // Only removals that worked are counted, and one is enough for success.
    if (netif::DeleteRoute(match) == netif::kOk) deleted++;
  }
  if (deleted == 0) return base::Failf("The route deletion failed: Element not found.");
  return base::Ok();
}

// Removes one exact route, built as RouteAdd builds it with the same metric and protocol, instead
// of searching the table. The logged line names the destination only; gateway and index still take
// part in the match.
base::Status RouteDeleteVia(const std::string& dest, const std::string& gateway, uint32_t index) {
  if (auto st = Need(Facility::Route); !st) return st;
  LogCommand({"route", "delete", dest});
  auto r = ServiceRoute(dest, gateway, index);
  if (!r) return base::Fail(r.error());
  if (netif::DeleteRoute(*r) != netif::kOk) return base::Failf("The route deletion failed: Element not found.");
  return base::Ok();
}

// Not tied to a Facility, so it cannot be switched off like the others. Both addresses are parsed
// before the interface is looked up, so a malformed argument is reported first.
base::Status NetshAddNeighbors(uint32_t index, const std::string& address, const std::string& mac) {
  LogCommand({"netsh", "interface", "ip", "add", "neighbors", std::to_string(index), address, mac});
  auto addr = netif::IpAddress::Parse(address);
  auto lladdr = ParseMac(mac);
  if (!addr) return base::Failf("netsh: [{}] is not an IP address", address);
  if (!lladdr) return base::Failf("netsh: [{}] is not a link-layer address", mac);
  netif::Interface itf;
  if (netif::GetInterface(index, AF_UNSPEC, &itf) != netif::kOk)
    return base::Failf("netsh: the interface with index {} was not found", index);
  // A neighbor entry maps an IP address to a link-layer address, which has no meaning on an
  // interface without one.
  if (itf.physical_address.empty())
    return base::Failf("netsh: the interface {} ({}) has no link-layer address", index, itf.name);
  uint32_t rc = netif::AddNeighbor(index, *addr, *lladdr);
  if (rc != netif::kOk) return base::Failf("netsh: the neighbor entry could not be added: error {}", rc);
  return base::Ok();
}

base::Status RestartNetAdapter(const std::string& name) {
  if (auto st = Need(Facility::PowerShell); !st) return st;
  LogCommand({"powershell.exe", "Restart-NetAdapter", "-Name", name});
  // The name may arrive in the double quotes of a command line, while adapter names are compared
  // without them.
  auto itf = FindAdapter(Unquote(name));
  if (!itf) return base::Fail(itf.error());
  // Down must come first, since the down and up pair is what restarts the link. If it fails, the
  // call ends without trying the up.
  if (uint32_t rc = netif::SetLinkUp(itf->index, false); rc != netif::kOk)
    return base::Failf("Restart-NetAdapter: link down of {} failed: code {}", itf->name, rc);
  if (uint32_t rc = netif::SetLinkUp(itf->index, true); rc != netif::kOk)
    return base::Failf("Restart-NetAdapter: link up of {} failed: code {}", itf->name, rc);
  return base::Ok();
}

// Lists the servers recorded for the interface in the registry, not those the host's resolver
// uses; ShowDnsServers prints both.
base::Result<std::string> GetDnsClientServerAddress(uint32_t index) {
  if (auto st = Need(Facility::PowerShell); !st) return base::Fail(st.error());
  LogCommand({"powershell.exe", "Get-DnsClientServerAddress", "-InterfaceIndex", std::to_string(index)});
  netif::Interface itf;
  if (netif::GetInterface(index, AF_INET, &itf) != netif::kOk)
    return base::Failf(
        "Get-DnsClientServerAddress : No MSFT_DNSClientServerAddress objects found with property "
        "'InterfaceIndex' equal to '{}'",
        index);
  auto servers = SplitServers(RecordedServers(itf));
  std::string out = "\r\nInterfaceAlias               Interface Address ServerAddresses\r\n";
  out += "                             Index     Family\r\n";
  out += "--------------               --------- ------- ---------------\r\n";
  out += fmt::format("{:<28} {:>9} {:<7} {{{}}}\r\n", itf.description, itf.index, "IPv4", fmt::join(servers, ", "));
  return out;
}

base::Result<std::string> ShowDnsServers() {
  if (auto st = Need(Facility::PowerShell); !st) return base::Fail(st.error());
  LogCommand({"powershell.exe", "netsh interface ip show dnsserver"});
  std::vector<netif::Interface> itfs;
  if (uint32_t rc = netif::ListInterfaces(AF_INET, &itfs); rc != netif::kOk)
    return base::Failf("netsh: cannot list adapters: code {}", rc);
  // Formats one section. The label stands on the first server's line only; further servers get 42
  // blanks so that they line up under the first.
  auto block = [](const std::string& title, const std::vector<std::string>& servers) {
    std::string s = "\r\nConfiguration for " + title + "\r\n";
    if (servers.empty()) return s + "    Statically Configured DNS Servers:    None\r\n";
    for (std::size_t i = 0; i < servers.size(); ++i)
      s += fmt::format("{:<42}{}\r\n", i == 0 ? "    Statically Configured DNS Servers:" : "", servers[i]);
    return s;
  };
  std::string out;
  for (auto& itf : itfs) {
    if (itf.loopback) continue;
    out += block("interface \"" + itf.description + "\"", SplitServers(RecordedServers(itf)));
  }
  // The resolver's own servers come last, as a section of their own, because they belong to no
  // single interface.
  out += block("the host resolver", ResolverServers());
  return out + "\r\n";
}

base::Result<std::string> GetComputerInfo() {
  if (auto st = Need(Facility::PowerShell); !st) return base::Fail(st.error());
  LogCommand({"powershell.exe", "Get-ComputerInfo"});
  auto h = hostinfo::Info();
  auto mem = hostinfo::MemInfo();
  auto cpu = hostinfo::CpuInfo();
  // Printed in this order. Free memory is taken from MemAvailable and falls back to MemFree when
  // that is empty.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"CsName", h.hostname},
      {"OsName", h.pretty_name},
      {"OsType", h.os},
      {"OsPlatform", h.platform},
      {"OsPlatformFamily", h.platform_family},
      {"OsVersion", h.platform_version},
      {"OsKernelVersion", h.kernel_version},
      {"OsArchitecture", h.kernel_arch},
      {"OsLastBootUpTime", std::to_string(h.boot_time)},
      {"OsUptime", std::to_string(h.uptime)},
      {"OsNumberOfProcesses", std::to_string(h.procs)},
      {"CsProcessors", cpu["model name"]},
      {"CsNumberOfLogicalProcessors", std::to_string(hostinfo::CpuCount())},
      {"CsTotalPhysicalMemory", mem["MemTotal"]},
      {"OsFreePhysicalMemory", mem["MemAvailable"].empty() ? mem["MemFree"] : mem["MemAvailable"]},
      {"OsTotalSwapSpaceSize", mem["SwapTotal"]},
      {"HostId", h.host_id},
  };
  // The longest key sets the width of the first column, so it has to be known before the first row
  // is formatted.
  std::size_t width = 0;
  for (auto& [k, v] : rows) width = std::max(width, k.size());
  std::string out = "\r\n";
  for (auto& [k, v] : rows) out += fmt::format("{:<{}} : {}\r\n", k, width, v);
  return out;
}

base::Result<bool> GetNetAdapterBinding(const std::string& name, const std::string& component) {
  if (auto st = Need(Facility::PowerShell); !st) return base::Fail(st.error());
  LogCommand({"powershell.exe", "Get-NetAdapterBinding", "-InterfaceAlias", name, "-ComponentID", component});
  auto itf = FindAdapter(Unquote(name));
  if (!itf) return base::Fail(itf.error());
  auto v = registry::GetDword(netif::InterfaceKey(itf->adapter_name), BindingValue(component));
  // A component with no recorded value counts as not bound, the same as a recorded 0.
  return v && *v != 0;
}

base::Status SetNetAdapterBinding(const std::string& name, const std::string& component, bool enabled) {
  if (auto st = Need(Facility::PowerShell); !st) return st;
  LogCommand({"powershell.exe", "Set-NetAdapterBinding", "-InterfaceAlias", name, "-ComponentID", component, "-Enabled",
              enabled ? "$True" : "$False"});
  auto itf = FindAdapter(Unquote(name));
  if (!itf) return base::Fail(itf.error());
  // Writes the value that GetNetAdapterBinding reads, under the same key and name, so a change
  // shows in the next query.
  return registry::SetDword(netif::InterfaceKey(itf->adapter_name), BindingValue(component), enabled ? 1 : 0);
}

// Finds processes by scanning /proc and sends SIGKILL to each whose kernel name matches. The
// Windows image name is first cut to what the kernel would hold: "averylongprocessname.exe" loses
// its extension and is then shortened to "averylongproces".
base::Result<std::string> Taskkill(const std::string& image) {
  if (auto st = Need(Facility::Taskkill); !st) return base::Fail(st.error());
  LogCommand({"taskkill", "/F", "/IM", image});
  std::string name = image;
  // The length test keeps a bare ".exe" from becoming an empty name.
  if (name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".exe") name.resize(name.size() - 4);
  // The kernel keeps at most 15 bytes of a process name.
  std::string comm = name.substr(0, 15);
  const std::string self = std::to_string(::getpid());
  // Limits the search to processes in the caller's network namespace, so one of the same name in a
  // container with its own network is left running.
  const std::string ns = NetNs("self");
  std::string out;
  std::error_code ec;
  // With `ec`, a /proc that cannot be opened gives an empty loop instead of an exception, and the
  // call ends as "not found".
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    // Leaves out the calling process itself. One that ends during the scan has no readable name
    // any more and so does not match.
    if (pid == self || Comm(pid) != comm || NetNs(pid) != ns) continue;
    // Only processes that took the signal are listed; if none did, `out` stays empty and the call
    // fails.
    if (::kill(std::atoi(pid.c_str()), SIGKILL) == 0)
      out += fmt::format("SUCCESS: The process \"{}\" with PID {} has been terminated.\r\n", image, pid);
  }
  if (out.empty()) return base::Failf("ERROR: The process \"{}\" not found.", image);
  return out;
}

// The Windows path is logged as given, but what runs is the script of the same base name in the
// application folder.
base::Result<int> RunScript(const std::string& windows_path) {
  if (auto st = Need(Facility::Cmd); !st) return base::Fail(st.error());
  LogCommand({"cmd", "/C", windows_path});
  return RunSh(ScriptFor(windows_path));
}

// Runs only the script named by -File; the rest of the command text is logged and otherwise
// ignored.
base::Result<int> RunPowerShellFile(const std::string& command_text) {
  if (auto st = Need(Facility::PowerShell); !st) return base::Fail(st.error());
  LogCommand({"powershell.exe", command_text});
  auto pos = command_text.find("-File '");
  // 7 is the length of the searched text, so pos + 7 is the first character of the path. A missing
  // opening part is passed on as npos, and the one check below covers it and a missing closing
  // quote alike.
  auto end = pos == std::string::npos ? pos : command_text.find('\'', pos + 7);
  if (end == std::string::npos) return base::Failf("unsupported PowerShell command: {}", command_text);
  return RunSh(ScriptFor(command_text.substr(pos + 7, end - pos - 7)));
}

}  // namespace platform::hostcmd
