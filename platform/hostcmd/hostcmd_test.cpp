// The typed host commands, in a network namespace of this test binary's own
// (made before any thread starts), with a private registry hive and
// application folder.
#include "platform/hostcmd/hostcmd.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/eventually.h"
#include "common/utils/logger/testing/log_capture.h"
#include "platform/netif/netif.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "tools/testpeers/ownnetns.h"

namespace fs = std::filesystem;
namespace hc = platform::hostcmd;

namespace {

// Objects at namespace scope in one file are initialised in the order they are defined, before
// main runs. g_tmp asks g_netns for its folder and g_app builds on g_tmp, so the three must stay
// in this order.
const testpeers::OwnNetns g_netns("corvanta-hostcmd");
const std::string g_tmp = g_netns.Dir();

// The application folder, beside the data folder.
[[maybe_unused]] const bool g_app = [] {
  fs::create_directories(g_tmp + "/app");
  ::setenv("TALVO_APP", (g_tmp + "/app").c_str(), 1);
  // The value has no use of its own; it gives the lambda something to initialise, so the folder
  // and TALVO_APP are set before any test body runs.
  return true;
}();

// Runs the ip tool and returns what it printed. A failure is recorded but does not stop the test.
// Error output is merged in so that the failure message shows ip's own complaint; if ip could not
// be run at all, the result is empty.
std::string Ip(const std::vector<std::string>& args) {
  auto r = platform::Run("ip", args, {.merge_stderr = true});
  EXPECT_TRUE(r && r->exit_code == 0) << "ip " << fmt::format("{}", fmt::join(args, " ")) << ": "
                                      << (r ? r->out : r.error().Text());
  return r ? r->out : "";
}

uint32_t IndexOf(const std::string& name) {
  // The lookup's status is not looked at: an index left at 0 stands for "no such interface", since
  // Linux numbers interfaces from 1. NeighborEntry checks for that 0.
  uint32_t idx = 0;
  platform::netif::IndexOfName(name, &idx);
  return idx;
}

// A TUN device, up, with an address and an optional alias; removed at the end.
struct Tun {
  std::string name;
  // The body uses the member `name`, because the parameter `n` has been moved from by then.
  Tun(std::string n, const std::string& addr, const std::string& alias = "") : name(std::move(n)) {
    Ip({"tuntap", "add", "dev", name, "mode", "tun"});
    if (!alias.empty()) Ip({"link", "set", "dev", name, "alias", alias});
    Ip({"link", "set", "dev", name, "up"});
    Ip({"addr", "add", addr, "dev", name});
  }
  // Does not go through Ip, which would record a test failure if the device no longer exists.
  ~Tun() { base::IgnoreError(platform::Run("ip", {"link", "del", name}), "clean-up: the device may be gone already"); }
  uint32_t Index() const { return IndexOf(name); }
};

using logger::testing::LogCapture;

// Windows' own reading of a command line (CommandLineToArgvW's rules), kept
// apart from the library's reader so the two check each other.
std::vector<std::string> ParseWindows(const std::string& line) {
  std::vector<std::string> out;
  std::string arg;
  bool in_arg = false, quoted = false;
  // Backslashes are counted rather than appended, because their meaning is known only at the next
  // character: before a quote they pair up, elsewhere they are literal.
  std::size_t slashes = 0;
  for (char c : line) {
    if (c == '\\') {
      ++slashes;
      in_arg = true;
      continue;
    }
    if (c == '"') {
      // Each pair of backslashes before a quote gives one, and an odd one left over makes the
      // quote literal. For a\\\"b the count is 3: one backslash is appended, the remainder 1
      // escapes the quote, and the argument is a\"b.
      arg.append(slashes / 2, '\\');
      bool escaped = slashes % 2;
      slashes = 0;
      // Set by a quote too, so that "" yields an empty argument instead of nothing.
      in_arg = true;
      if (escaped)
        arg += '"';
      else
        quoted = !quoted;
      continue;
    }
    // No quote followed, so the pending backslashes stand as they are.
    arg.append(slashes, '\\');
    slashes = 0;
    // Inside quotes a blank falls through and is appended. Outside it ends the argument; further
    // blanks find in_arg false and add no empty arguments.
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) out.push_back(arg);
      arg.clear();
      in_arg = false;
      continue;
    }
    arg += c;
    in_arg = true;
  }
  // Backslashes at the very end have no character after them to trigger the flush above, so "a\"
  // would lose its last character here.
  arg.append(slashes, '\\');
  if (in_arg) out.push_back(arg);
  return out;
}

TEST(CommandLine, QuotingRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each row is used in both directions: the arguments must give exactly this line, and both
  // readers must give the arguments back from it.
  const Case cases[] = {
      {{"route", "print", "-4"}, "route print -4"},
      {{"a b"}, "\"a b\""},
      {{"a\tb"}, "\"a\tb\""},
      {{""}, "\"\""},
      {{"x", "", "y"}, "x \"\" y"},
      {{"a\"b"}, "a\\\"b"},
      {{"a\\\"b"}, "a\\\\\\\"b"},
      {{"a\\b"}, "a\\b"},          // backslashes not before a quote stay single
      {{"a b\\"}, "\"a b\\\\\""},  // trailing backslash of a quoted argument doubled
      {{"a\\"}, "a\\"},            // unquoted: left as it is
      {{"\"Corvanta Data\""}, "\"\\\"Corvanta Data\\\"\""},
      {{"Restart-NetAdapter", "-Name", "\"Corvanta Data\""}, "Restart-NetAdapter -Name \"\\\"Corvanta Data\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hc::CommandLine(c.args), c.want) << fmt::format("{}", fmt::join(c.args, "|"));
    EXPECT_EQ(ParseWindows(c.want), c.args) << c.want;
    EXPECT_EQ(hc::ParseCommandLine(c.want), c.args) << c.want;
  }
}

TEST(CommandLine, RandomArgumentsRoundTrip) {
  // The fixed seed makes every run produce the same argument lists, so a failing line can be
  // reproduced.
  std::mt19937 rng(7);
  // Only characters the quoting rules treat specially, plus two ordinary letters, so that short
  // strings often hit combinations such as backslashes before a quote or at the end.
  const std::string alphabet = "ab \t\\\"";
  for (int n = 0; n < 2000; ++n) {
    // One to three arguments of 0 to 6 characters each, so empty arguments occur as well.
    std::vector<std::string> args(1 + rng() % 3);
    for (auto& a : args)
      for (int k = rng() % 7; k > 0; --k) a += alphabet[rng() % alphabet.size()];
    auto line = hc::CommandLine(args);
    ASSERT_EQ(ParseWindows(line), args) << line;
    ASSERT_EQ(hc::ParseCommandLine(line), args) << line;
  }
}

TEST(HostCmd, RoutePrintListsRouteWithMetric) {
  Tun t("rp0", "10.71.0.2/24");
  Ip({"route", "add", "10.72.0.0/16", "via", "10.71.0.1", "dev", "rp0", "metric", "77"});
  auto out = hc::RoutePrint();
  ASSERT_TRUE(out) << out.error().Text();
  bool found = false;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    std::vector<std::string> cols;
    for (std::string w; ls >> w;) cols.push_back(w);
    if (cols.size() == 5 && cols[0] == "10.72.0.0") {
      EXPECT_EQ(cols[1], "255.255.0.0");
      EXPECT_EQ(cols[2], "10.71.0.1");
      EXPECT_EQ(cols[3], "10.71.0.2");
      EXPECT_EQ(cols[4], "77");
      found = true;
    }
  }
  EXPECT_TRUE(found) << *out;
  EXPECT_NE(out->find("On-link"), std::string::npos);  // the connected 10.71.0.0/24
}

TEST(HostCmd, RestartAdapterByAliasGoesDownThenUp) {
  Tun t("rs0", "10.73.0.2/24", "Corvanta Data");
  // Guards `lines`, which the monitor's output callback fills while the test waits on `cv`.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  auto mon = platform::Process::Start(
      "ip", {"-o", "monitor", "link"}, {},
      [&](std::string_view s) {
        std::lock_guard lk(mu);
        lines.emplace_back(s);
        cv.notify_all();
      },
      nullptr);
  ASSERT_TRUE(mon);
  // The monitor is listening once a change made now shows up.
  for (int i = 0; i < 100; ++i) {
    // The queue length differs in each round, from 600 up to 699, so each command is a real change
    // that the monitor can report. With 50 ms of waiting per round, the loop gives up after about
    // five seconds.
    Ip({"link", "set", "dev", "rs0", "txqueuelen", std::to_string(600 + i)});
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return !lines.empty(); })) break;
  }
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(lines.empty());
    // The probe events describe a link that is up and would satisfy the wait below, so those
    // collected so far are dropped before the restart.
    lines.clear();
  }
  LogCapture log;
  ASSERT_TRUE(hc::RestartNetAdapter("\"Corvanta Data\""));
  {
    std::unique_lock lk(mu);
    // The wait's result is not used: after a timeout the expectations below run on whatever
    // arrived and print it.
    cv.wait_for(lk, std::chrono::seconds(5), [&] {
      std::string all;
      for (auto& l : lines) all += l;
      return all.find("rs0") != std::string::npos && lines.size() >= 2 && lines.back().find(",UP") != std::string::npos;
    });
    // The pieces are joined before the search, so that the order of texts can be compared across
    // separate callbacks.
    std::string all;
    for (auto& l : lines) all += l;
    auto down = all.find("state DOWN");
    // The search for ",UP" starts where "state DOWN" was found, so an earlier up event does not
    // count. The comma picks the UP flag out of the flag list; neither "LOWER_UP" nor "state UP"
    // matches.
    auto up = all.find(",UP", down == std::string::npos ? 0 : down);
    EXPECT_NE(down, std::string::npos) << all;
    EXPECT_NE(up, std::string::npos) << all;
  }
  // ip monitor runs until it is signalled. Its callback refers to this test's local variables, so
  // it is stopped and waited for here.
  base::IgnoreError((*mon)->Signal(SIGTERM), "the process may have ended already");
  (*mon)->Wait();
  // The name is logged with escaped quotes around it, so the command and the name are looked for
  // separately.
  EXPECT_TRUE(log.Contains("Restart-NetAdapter -Name"));
  EXPECT_TRUE(log.Contains("Corvanta Data"));
  // Links are up again and the kernel name still works as a friendly name of a
  // link without an alias.
  EXPECT_NE(Ip({"link", "show", "dev", "rs0"}).find(",UP"), std::string::npos);
  EXPECT_FALSE(hc::RestartNetAdapter("rs0"));  // it has an alias: that is its name
  EXPECT_FALSE(hc::RestartNetAdapter("\"No Such Adapter\""));
}

TEST(HostCmd, ComputerInfoHoldsKernelAndOsName) {
  auto out = hc::GetComputerInfo();
  ASSERT_TRUE(out);
  auto uname = platform::Run("uname", {"-r"});
  ASSERT_TRUE(uname);
  // uname ends its output with a newline, which is cut off before the search.
  std::string kernel = uname->out.substr(0, uname->out.find('\n'));
  EXPECT_NE(out->find(kernel), std::string::npos) << *out;
  std::ifstream rel("/etc/os-release");
  std::string pretty;
  // PRETTY_NAME=" is 13 characters long, and the closing quote is one more to drop. For
  // PRETTY_NAME="Debian", 20 characters, substr(13, 6) gives Debian.
  for (std::string line; std::getline(rel, line);)
    if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = line.substr(13, line.size() - 14);
  // An empty text is found in any string, so without this check the search for the name below
  // could pass without testing anything.
  ASSERT_FALSE(pretty.empty());
  EXPECT_NE(out->find("OsName"), std::string::npos);
  EXPECT_NE(out->find(pretty), std::string::npos) << *out;
  EXPECT_NE(out->find("CsTotalPhysicalMemory"), std::string::npos);
}

TEST(HostCmd, DnsServersRecordedPerAdapterAndHostResolver) {
  Tun t("dn0", "10.74.0.2/24", "Corvanta Ctl");
  platform::netif::Interface itf;
  // GetInterface reports success as 0. It is needed for adapter_name, from which the registry key
  // is formed; the interface index alone does not give it.
  ASSERT_EQ(platform::netif::GetInterface(t.Index(), AF_INET, &itf), 0u);
  ASSERT_TRUE(platform::registry::SetString(platform::netif::InterfaceKey(itf.adapter_name), "NameServer",
                                            "10.74.0.53,10.74.0.54"));
  std::string resolv = g_tmp + "/resolv.conf";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // ShowDnsServers reads it. The comment and search lines around the nameserver line make it look
  // like a real resolver file.
  std::ofstream(resolv) << "# test\nnameserver 10.99.0.1\nsearch example\n";
  ::setenv("CORVANTA_RESOLV_CONF", resolv.c_str(), 1);

  auto one = hc::GetDnsClientServerAddress(t.Index());
  ASSERT_TRUE(one);
  // The servers are recorded as one text with a comma between them and come out in braces with ",
  // " between them.
  EXPECT_NE(one->find("{10.74.0.53, 10.74.0.54}"), std::string::npos) << *one;
  EXPECT_NE(one->find("Corvanta Ctl"), std::string::npos);
  // No interface has this index, which must give an error rather than an empty table.
  EXPECT_FALSE(hc::GetDnsClientServerAddress(999999));

  auto all = hc::ShowDnsServers();
  ASSERT_TRUE(all);
  EXPECT_NE(all->find("interface \"Corvanta Ctl\""), std::string::npos) << *all;
  EXPECT_NE(all->find("10.74.0.54"), std::string::npos);
  EXPECT_NE(all->find("10.99.0.1"), std::string::npos);
  ::unsetenv("CORVANTA_RESOLV_CONF");
}

TEST(HostCmd, AdapterBindingIsOffOnANewAdapterAndKept) {
  Tun t("bd0", "10.75.0.2/24", "Corvanta Bind");
  auto b = hc::GetNetAdapterBinding("\"Corvanta Bind\"", "dni_dne");
  // Tests that the call succeeded; the flag itself is read through `*`. The two differ: a binding
  // that is off is a successful result holding false, while an unknown adapter, as at the end of
  // this test, is an error.
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
  ASSERT_TRUE(hc::SetNetAdapterBinding("\"Corvanta Bind\"", "dni_dne", true));
  // The flag was set through the quoted name and is read through the bare one, so both must lead
  // to the same adapter. The next check shows that it belongs to one component only.
  EXPECT_TRUE(*hc::GetNetAdapterBinding("Corvanta Bind", "dni_dne"));
  EXPECT_FALSE(*hc::GetNetAdapterBinding("Corvanta Bind", "other"));
  ASSERT_TRUE(hc::SetNetAdapterBinding("Corvanta Bind", "dni_dne", false));
  EXPECT_FALSE(*hc::GetNetAdapterBinding("Corvanta Bind", "dni_dne"));
  EXPECT_FALSE(hc::GetNetAdapterBinding("\"Nothing\"", "dni_dne"));
}

bool Alive(int pid) {
  // A killed child keeps its /proc entry in state Z until its parent waits for it, so the entry's
  // existence alone would make a dead process look alive.
  const auto st = platform::ReadProcStat(pid);
  return st && st->state != 'Z';
}

TEST(HostCmd, TaskkillEndsProcessesOfThatNameInThisNamespaceOnly) {
  std::string prog = g_tmp + "/charon-svc";
  // The kernel takes a process's name from the last part of the path it was started by, so sleep
  // started through this link is called charon-svc.
  fs::create_symlink("/bin/sleep", prog);
  auto here = platform::Process::Start(prog, {"30"}, {}, nullptr, nullptr);
  ASSERT_TRUE(here);
  // unshare replaces itself with the program instead of starting a child, so Pid() stays the
  // process id of the copy in the new namespace.
  auto there = platform::Process::Start("unshare", {"--net", prog, "30"}, {}, nullptr, nullptr);
  ASSERT_TRUE(there);
  // Same namespace but another name, so the test covers both conditions: the name and the
  // namespace must match for a process to be killed.
  auto other = platform::Process::Start("/bin/sleep", {"30"}, {}, nullptr, nullptr);
  ASSERT_TRUE(other);
  // Both copies run under the name charon-svc before the kill (the one in
  // its own namespace once unshare has run it).
  ASSERT_TRUE(base::Eventually([&] {
    std::ifstream c("/proc/" + std::to_string((*there)->Pid()) + "/comm");
    std::string comm;
    std::getline(c, comm);
    return comm == "charon-svc";
  })) << "the copy in its own namespace never ran as charon-svc";
  auto out = hc::Taskkill("charon-svc.exe");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_NE(out->find(fmt::format("with PID {} has been terminated", (*here)->Pid())), std::string::npos) << *out;
  // Death by a signal is reported as 128 plus the signal number, here 128 + 9 = 137. Waiting also
  // removes the process, so the second Taskkill below cannot find it.
  EXPECT_EQ((*here)->Wait().exit_code, 128 + SIGKILL);
  EXPECT_TRUE(Alive((*there)->Pid()));
  EXPECT_TRUE(Alive((*other)->Pid()));
  // The survivors are ended by hand; otherwise each would sleep on for the rest of its 30 seconds.
  base::IgnoreError((*there)->Signal(SIGKILL), "the process may have ended already");
  base::IgnoreError((*other)->Signal(SIGKILL), "the process may have ended already");
  (*there)->Wait();
  (*other)->Wait();
  auto none = hc::Taskkill("charon-svc.exe");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "ERROR: The process \"charon-svc.exe\" not found.");
}

TEST(HostCmd, ScriptsRunFromTheApplicationFolder) {
  // The exit status 3 is distinct from both success and common shell failures, so the check below
  // shows that the script's own status is passed on.
  std::ofstream(g_tmp + "/app/STOP_IKEEXT.sh") << "echo stopping\nexit 3\n";
  std::ofstream(g_tmp + "/app/AddLanReachability.sh") << "exit 0\n";
  auto r = hc::RunScript("C:\\Program Files (x86)\\Corvanta\\STOP_IKEEXT.bat");
  // A script that ran and ended with a non-zero status is still a successful result; only the
  // value tells. STOP_IKEEXT.bat became STOP_IKEEXT.sh here, with the folder dropped.
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
  // No START_IKEEXT.sh was written to the application folder, so this is the missing script case.
  EXPECT_FALSE(hc::RunScript("C:\\Program Files (x86)\\Corvanta\\START_IKEEXT.bat"));
  auto p = hc::RunPowerShellFile(
      "powershell -ExecutionPolicy Bypass -File 'C:\\Program Files (x86)\\Corvanta\\AddLanReachability.ps1'");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 0);
  // Without a -File part there is no script to map, and the text is refused.
  EXPECT_FALSE(hc::RunPowerShellFile("powershell Get-Process"));
}

TEST(HostCmd, UnavailableFacilitiesAreReported) {
  // The device has no alias, so its kernel name un0 is a valid friendly name, and the calls below
  // cannot fail merely because the adapter is absent.
  Tun t("un0", "10.76.0.2/24");
  // The error of a result, or no error.
  auto err_of = [](const auto& r) { return r ? base::Error() : r.error(); };
  // The operations are kept as callables because each must run while its facility is off. Some
  // would fail anyway, such as the kill of x.exe, so the check is on the kind of error and not
  // just on failure.
  const std::pair<hc::Facility, std::function<base::Error()>> cases[] = {
      {hc::Facility::Route, [&] { return err_of(hc::RoutePrint()); }},
      {hc::Facility::PowerShell, [] { return base::ErrOf(hc::RestartNetAdapter("un0")); }},
      {hc::Facility::PowerShell, [&] { return err_of(hc::GetComputerInfo()); }},
      {hc::Facility::PowerShell, [&] { return err_of(hc::ShowDnsServers()); }},
      {hc::Facility::PowerShell, [&] { return err_of(hc::GetDnsClientServerAddress(t.Index())); }},
      {hc::Facility::PowerShell, [&] { return err_of(hc::GetNetAdapterBinding("un0", "dni_dne")); }},
      {hc::Facility::PowerShell, [] { return base::ErrOf(hc::SetNetAdapterBinding("un0", "dni_dne", false)); }},
      {hc::Facility::Taskkill, [&] { return err_of(hc::Taskkill("x.exe")); }},
      {hc::Facility::Cmd, [&] { return err_of(hc::RunScript("C:\\x\\STOP_IPSEC.bat")); }},
  };
  for (auto& [f, op] : cases) {
    hc::SetAvailable(f, false);
    EXPECT_FALSE(hc::Available(f));
    auto err = op();
    // The switch is shared by the whole process, so it is turned on again before the result is
    // judged.
    hc::SetAvailable(f, true);
    EXPECT_TRUE(hc::IsUnavailable(err)) << err.Text();
  }
  EXPECT_TRUE(hc::RoutePrint());
  EXPECT_FALSE(hc::IsUnavailable(base::Error::New("other")));
}

// The route program's forms: the command lines, refusals, and deletes that
// take only the service's own routes.
TEST(HostCmd, RouteForms) {
  struct Case {
    hc::RouteDeleteArgs r;
    const char* line;
  };
  // The line repeats the destination as given: "/4" is neither stripped nor turned into a mask,
  // and the mask and interface parts appear only when set.
  const Case cases[] = {
      {{"0.0.0.0", std::nullopt, 7u}, "route delete 0.0.0.0 if 7"},
      {{"10.1.2.0/24", std::nullopt, 12u}, "route delete 10.1.2.0/24 if 12"},
      {{"224.0.0.0/4", "240.0.0.0", 3u}, "route delete 224.0.0.0/4 mask 240.0.0.0 if 3"},
      {{"10.0.0.0", std::nullopt, std::nullopt}, "route delete 10.0.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hc::RouteDeleteLine(c.r), c.line);

  // A new network namespace starts with its loopback device down. The routes below use it as
  // interface 1, and the kernel refuses routes over a device that is down.
  Ip({"link", "set", "lo", "up"});
  const std::vector<hc::RouteDeleteArgs> refused = {
      {"not-an-address"},
      {"10.0.0.0", "255.0.255.0"},
      {"10.0.0.0", "not-a-mask"},
      {"2001:db8::/32"},
      {"10.0.0.0/33"},
      {"10.0.0.0/"},
      {"198.51.100.99", std::nullopt, 1u},  // nothing matches
  };
  for (const auto& r : refused) EXPECT_FALSE(hc::RouteDelete(r)) << hc::RouteDeleteLine(r);
  EXPECT_FALSE(hc::RouteAdd("198.51.100.1", "not-a-gateway", 1u));
  EXPECT_FALSE(hc::RouteAdd("2001:db8::1", "127.0.0.1", 1u));

  // Adds carry the service's protocol; a delete leaves the user's route of the
  // same destination and interface; an address alone matches any prefix, a
  // mask or "/len" that prefix only; onlink_only skips routes via a gateway.
  Ip({"route", "add", "198.51.100.99", "dev", "lo"});
  // The only route to this address was made by ip and lacks the service's protocol, so it counts
  // as no match.
  EXPECT_FALSE(hc::RouteDelete({"198.51.100.99", std::nullopt, 1u}));
  ASSERT_TRUE(hc::RouteAdd("198.51.100.99", "127.0.0.1", 1u));
  EXPECT_FALSE(hc::RouteAdd("198.51.100.99", "127.0.0.1", 1u));  // exists already
  EXPECT_NE(Ip({"-4", "route", "show", "198.51.100.99"}).find("via 127.0.0.1 dev lo proto 157"), std::string::npos);
  EXPECT_FALSE(hc::RouteDelete({"198.51.100.99", std::nullopt, 1u, true}));  // it has a gateway
  EXPECT_TRUE(hc::RouteDelete({"198.51.100.99", std::nullopt, 1u}));
  // Compared as a whole, trailing blank included: the user's route is the only one left.
  EXPECT_EQ(Ip({"-4", "route", "show", "198.51.100.99"}), "198.51.100.99 dev lo scope link \n");
  Ip({"route", "del", "198.51.100.99", "dev", "lo"});

  ASSERT_TRUE(hc::RouteAdd("10.9.0.0/16", "127.0.0.1", 1u));
  ASSERT_TRUE(hc::RouteAdd("10.9.1.0/24", "127.0.0.1", 1u));
  EXPECT_FALSE(hc::RouteDelete({"10.9.0.0", "255.255.255.0", 1u}));
  EXPECT_TRUE(hc::RouteDelete({"10.9.0.0/16", std::nullopt, 1u}));
  // The /24 lies inside the deleted /16 and must survive, because a delete matches the prefix
  // itself and not what it contains.
  EXPECT_NE(Ip({"-4", "route"}).find("10.9.1.0/24 via 127.0.0.1"), std::string::npos);
  EXPECT_TRUE(hc::RouteDelete({"10.9.1.0", "255.255.255.0"}));
  EXPECT_EQ(Ip({"-4", "route", "show", "10.9.0.0/16"}) + Ip({"-4", "route", "show", "10.9.1.0/24"}), "");

  ASSERT_TRUE(hc::RouteAdd("10.8.0.1", "127.0.0.1", 1u));
  // Destination and interface match but the gateway does not, so the route must stay for the next
  // call to delete.
  EXPECT_FALSE(hc::RouteDeleteVia("10.8.0.1", "127.0.0.2", 1u));
  EXPECT_TRUE(hc::RouteDeleteVia("10.8.0.1", "127.0.0.1", 1u));
  EXPECT_EQ(Ip({"-4", "route", "show", "10.8.0.1"}), "");

  hc::SetAvailable(hc::Facility::Route, false);
  // Nothing matches this destination either, so the error is checked to be the facility's and not
  // the one for an unmatched route.
  auto off = hc::RouteDelete({"10.0.0.0"});
  EXPECT_TRUE(!off && hc::IsUnavailable(off.error()));
  hc::SetAvailable(hc::Facility::Route, true);
}

// A static neighbour entry on an Ethernet interface; refused on a TUN-like
// one without a link-layer address and for bad texts.
TEST(HostCmd, NeighborEntry) {
  // A veth pair is a virtual Ethernet link, so nb0 has the link-layer address that a neighbour
  // entry needs.
  Ip({"link", "add", "nb0", "type", "veth", "peer", "name", "nb0p"});
  Ip({"link", "set", "nb0", "up"});
  uint32_t nb = IndexOf("nb0");
  ASSERT_NE(nb, 0u);
  ASSERT_TRUE(hc::NetshAddNeighbors(nb, "192.0.2.50", "02-50-F3-5D-2B-01"));
  // The dashed upper-case form comes back in the kernel tools' form, lower case with colons.
  // PERMANENT marks a static entry, one that does not age out.
  EXPECT_NE(Ip({"neigh", "show", "dev", "nb0"}).find("192.0.2.50 lladdr 02:50:f3:5d:2b:01 PERMANENT"),
            std::string::npos)
      << Ip({"neigh", "show", "dev", "nb0"});
  EXPECT_TRUE(hc::NetshAddNeighbors(nb, "192.0.2.51", "02:50:f3:5d:2b:02"));
  // Five groups, a trailing separator, a non-hex digit, and nothing at all. The last text holds
  // the same twelve digits as the valid address in groups of three, so it catches a parser that
  // merely skips separators.
  for (const char* mac : {"02-50-F3-5D-2B", "02-50-F3-5D-2B-01-", "0G-50-F3-5D-2B-01", "", "025-0F3-5D2-B01"})
    EXPECT_FALSE(hc::NetshAddNeighbors(nb, "192.0.2.52", mac)) << mac;
  EXPECT_FALSE(hc::NetshAddNeighbors(nb, "192.0.2", "02-50-F3-5D-2B-01"));
  EXPECT_FALSE(hc::NetshAddNeighbors(99999, "192.0.2.52", "02-50-F3-5D-2B-01"));
  {
    Tun tun("nbtun0", "10.77.0.1/32");
    LogCapture log;
    auto st = hc::NetshAddNeighbors(tun.Index(), "10.77.0.2", "02-50-F3-5D-2B-01");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("has no link-layer address"), std::string::npos) << st.error().Text();
    // The command line is logged even though the operation is refused.
    EXPECT_TRUE(log.Contains(
        fmt::format("host command: netsh interface ip add neighbors {} 10.77.0.2 02-50-F3-5D-2B-01", tun.Index())));
  }
  // Deleting one end of a veth pair removes the other, nb0p, as well.
  Ip({"link", "del", "nb0"});
}

}  // namespace
