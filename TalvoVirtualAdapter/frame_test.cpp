// The library's frame: exported names, record layouts, the log line and file.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "TalvoVirtualAdapter/internal.h"
#include "TalvoVirtualAdapter/testing/testutil.h"
#include "platform/process.h"

namespace talvo {
namespace {

using namespace talvo::test;

static_assert(sizeof(ROUTE_EVENT) == 2060);
static_assert(offsetof(ROUTE_EVENT, PrefixLength) == 1024);
static_assert(offsetof(ROUTE_EVENT, Gateway) == 1028);
static_assert(offsetof(ROUTE_EVENT, IfIndex) == 2052);
static_assert(offsetof(ROUTE_EVENT, RouteMetric) == 2056);
static_assert(sizeof(ADAPTER_EVENT) == 3088);
static_assert(offsetof(ADAPTER_EVENT, Description) == 4);
static_assert(offsetof(ADAPTER_EVENT, OperStatusChanged) == 1028);
static_assert(offsetof(ADAPTER_EVENT, Old) == 1032);
static_assert(offsetof(ADAPTER_EVENT, New) == 1036);
static_assert(offsetof(ADAPTER_EVENT, AddedIPs) == 1040);
static_assert(offsetof(ADAPTER_EVENT, RemovedIPs) == 2064);
static_assert(sizeof(ADAPTER_CALLBACKS) == 24);
static_assert(offsetof(ADAPTER_CALLBACKS, UpdateInterface) == 8);
static_assert(offsetof(ADAPTER_CALLBACKS, DeleteInterface) == 16);

// The names the shared library must export, no more and no fewer.
const std::set<std::string> kExports = {
    "AddIpToAdapter",
    "AddIpToAdapterWrapper",
    "RemoveIPFromAdapter",
    "GetTalvoAdapterIndex",
    "GetTalvoDataAdapterIp",
    "GetAdapterFriendlyName",
    "IsWindowsUserAdmin",
    "AddRemoveRoute",
    "AddRemoveRouteUsingIndex",
    "AddRemoveRouteUsingIndexAndPrefixLen",
    "GetAdapterMetricUsingIndex",
    "PopGatewayIP",
    "GetActiveGateway",
    "GetActiveGatewayForIndex",
    "SetServerRoutesOnDefaultPhysicalAdapter",
    "SetServerRoutes",
    "SetServerToBestRoute",
    "UpdateServerRoute",
    "GetAdapterMetric",
    "RegisterAdapterCallbacks",
    "DeRegisterAdapterCallbacks",
    "RegisterRouteCallbacks",
    "DeRegisterRouteCallback",
    "SetNetworkName",
    "IsNetworkConnected",
    "GetAdapterStatus",
    "GetAdapterStatusFromIndex",
    "SetInterfaceMetric",
    "Install",
    "Uninstall",
    "TunCreate",
    "TunDestroy",
    "TunWrite",
    "TunRead",
    "TunUp",
    "TunSetDestroyEvent",
    "UpdateDnsUsingIndex",
    "UpdateDnsForAdapterUsingIndex",
    "UpdateDnsForAdapter",
    "UpdateMtuForAdpater",
    "Monitor",
    "RegisterTunInterfaceCallbacks",
    "UnRegisterTunInterfaceCallbacks",
};

TEST(Frame, SharedLibraryExportsExactlyTheCInterface) {
  auto r = platform::Run("nm", {"-D", "--defined-only", TALVO_SHARED_LIB});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->exit_code, 0) << r->err;
  std::set<std::string> found;
  std::istringstream in(r->out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string addr, type, name;
    ls >> addr >> type >> name;
    if (type == "T") found.insert(name);  // C names: no "_Z" mangling
  }
  EXPECT_EQ(found, kExports);
}

TEST(Frame, RecordsHaveTheFixedLayout) {
  ROUTE_EVENT r{};
  auto* base = reinterpret_cast<const char*>(&r);
  EXPECT_EQ(reinterpret_cast<const char*>(&r.IfIndex) - base, 2052);
  ADAPTER_EVENT a{};
  auto* abase = reinterpret_cast<const char*>(&a);
  EXPECT_EQ(reinterpret_cast<const char*>(&a.RemovedIPs) - abase, 2064);
  EXPECT_EQ(reinterpret_cast<const char*>(&a.OperStatusChanged) - abase, 1028);
}

TEST(Frame, LogLineFormat) {
  ClearLog();
  Log("hello %s %d\n", "world", 7);
  std::string text = LogText();
  std::smatch m;
  const std::regex re(
      R"(^\[(\d+) : (\d+)\] : \[(0|[1-9]\d*) : (0|[1-9]\d*) : (\d{4})   (0|[1-9]\d*) : (0|[1-9]\d*) : (0|[1-9]\d*) : (0|[1-9]\d*)\] : hello world 7\n$)");
  ASSERT_TRUE(std::regex_match(text, m, re)) << text;
  EXPECT_EQ(std::stol(m[1]), static_cast<long>(getpid()));
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(std::stoi(m[5]), local.tm_year + 1900);
  EXPECT_EQ(std::stoi(m[4]), local.tm_mon + 1);
  EXPECT_LT(std::stoi(m[9]), 1000);
}

TEST(Frame, LongMessageIsCutAndLosesItsLineFeed) {
  ClearLog();
  std::string big(2000, 'x');
  Log("%s\n", big.c_str());
  Log("next\n");
  std::string text = LogText();
  auto first_nl = text.find('\n');
  ASSERT_NE(first_nl, std::string::npos);
  // The first line is 1023 bytes without its own line feed; the next line follows on it.
  EXPECT_EQ(text.find("] : next\n"), text.size() - std::string("] : next\n").size());
  EXPECT_EQ(text.find("[", 1023), 1023u) << text.substr(1000, 60);
  EXPECT_EQ(text.substr(1022, 1), "x");
}

TEST(Frame, ConcurrentLinesStayWhole) {
  ClearLog();
  auto worker = [](char c) {
    std::string body(300, c);
    for (int i = 0; i < 50; i++) Log("%s\n", body.c_str());
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  std::istringstream in(LogText());
  std::string line;
  int n = 0;
  const std::regex re(R"(^\[\d+ : \d+\] : \[[^\]]+\] : (a{300}|b{300})$)");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, re)) << line.substr(0, 80);
    n++;
  }
  EXPECT_EQ(n, 100);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Where a line goes, by TALVO_DATA and by which folders exist.
TEST(Frame, LogFileChoice) {
  namespace fs = std::filesystem;
  const std::string root = TempDir() + "/choice";
  const std::string data = root + "/data";
  const std::string def = root + "/programdata/log/talvo.log";
  const std::string fallback = root + "/talvo/log/talvo-dll-1.log";
  const std::string saved_data = std::getenv("TALVO_DATA");
  struct Case {
    const char* name;
    bool set_data, data_log_exists, default_exists, fallback_exists;
    std::string expect;  // file that receives the line; empty: dropped
  } cases[] = {
      {"data set", true, true, true, true, data + "/log/talvo.log"},
      {"data set, no log folder", true, false, true, true, fallback},
      {"data unset", false, false, true, true, def},
      {"data unset, no default folder", false, false, false, true, fallback},
      {"nothing opens", false, false, false, false, ""},
  };
  SetLogPathsForTest(def, fallback);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    if (c.data_log_exists) fs::create_directories(data + "/log");
    if (c.default_exists) fs::create_directories(fs::path(def).parent_path());
    if (c.fallback_exists) fs::create_directories(fs::path(fallback).parent_path());
    if (c.set_data) {
      setenv("TALVO_DATA", data.c_str(), 1);
    } else {
      unsetenv("TALVO_DATA");
    }
    Log("line of %s\n", c.name);
    // An export still answers normally whatever happened to its line.
    EXPECT_EQ(IsWindowsUserAdmin(), 0u);
    for (const auto& path : {data + "/log/talvo.log", def, fallback}) {
      std::string text = ReadAll(path);
      if (path == c.expect) {
        EXPECT_NE(text.find(std::string("line of ") + c.name + "\n"), std::string::npos) << path;
      } else {
        EXPECT_EQ(text, "") << path;
      }
    }
  }
  setenv("TALVO_DATA", saved_data.c_str(), 1);
  SetLogPathsForTest("", "");
  fs::remove_all(root);
}

TEST(Frame, NetworkStatusNoteLogsOnlyWithoutAConnection) {
  ClearLog();
  EXPECT_EQ(NotifyNetworkStatus(), 1u);  // only loopback in this namespace
  EXPECT_NE(LogText().find("NotifyNetworkStatus: 0 : 0\n"), std::string::npos) << LogText();
  MakeDummy("note0");
  Ip({"addr", "add", "198.51.100.9/24", "dev", "note0"});
  ClearLog();
  EXPECT_EQ(NotifyNetworkStatus(), 0u);
  EXPECT_EQ(LogText(), "");
  DeleteLink("note0");
}

}  // namespace
}  // namespace talvo
