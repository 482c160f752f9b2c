// The speed test: finds a test server through the public speed-test service
// (client settings, server list, distance order, latency probes), measures
// latency, download and upload rate against it over the test servers' line
// protocol, and reports the result to the client-configuration service.
//
//   auto req = speedtest::NewSpeedTestConfig();
//   req.WithUserInfo(common::GetUserInfo()).WithVpnServer("edge-1").WithVpnConnected(true).WithSendReport(true);
//   auto [json, err] = req.TrySpeedTest();  // a SpeedTestOutcome
//
// Every time limit, pause, elapsed time and rate uses the process clock
// (base::GetClock()), so tests drive them with a ManualClock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/base/json.h"
#include "ueapp/common/records.h"
#include "ueapp/common/state.h"

namespace speedtest {

// Base URL of the public speed-test service ("https://host[:port]"). HTTPS by
// default, verified against the system roots and TalClClientCACertPath; plain
// HTTP only when the URL says "http". Empty: the test fails with "speed-test
// service not configured".
extern common::Shared<std::string> ServiceURL;
// Total time limit of each service request (5 s; tests shorten it).
extern common::Shared<base::Duration> GetTimeout;

inline constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:40.0) Gecko/20100101 Firefox/40.1";
inline constexpr base::Duration pingTimeout = base::Second * 5;
inline constexpr int latencyMaxTestCount = 60;
inline constexpr int basePingCount = 5;
inline constexpr int maxTestServerCount = 5;
inline constexpr int maxFailureCount = 5;

inline constexpr std::size_t dataBlockSize = 16384;
inline constexpr int64_t speedTestDuration = 15;  // seconds
inline constexpr base::Duration speedTestTimeout = base::Second * 10;
inline constexpr base::Duration cmdTimeout = base::Second;
inline constexpr int maxDownstreamTestCount = 4;
inline constexpr int maxUpstreamTestCount = 8;
inline constexpr uint64_t maxTransferSize = 33554432;
inline constexpr uint64_t startBlockSize = 4096;
inline constexpr int latencyPingCount = 20;
inline constexpr int MaxTry = 15;

// ---- Discovery ----

// One test server of the list (all values from its attributes).
struct server {
  std::string Url;
  std::string Url2;
  double Lat = 0;
  double Long = 0;
  std::string Name;
  std::string Country;
  std::string CC;
  std::string Sponsor;
  uint64_t ID = 0;
  std::string Host;
};

// The client settings as the service answers them.
struct cconfig {
  std::string Ip;
  double Lat = 0;
  double Long = 0;
  std::string ISP;
  std::string IgnoreIDs;
};

struct Testserver {
  std::string Name;
  std::string Sponsor;
  std::string Country;
  double Lat = 0;
  double Long = 0;
  double Distance = 0;  // km
  std::vector<std::string> URLs;
  std::string Host;  // "host:port"
  base::Duration Latency{};

  // Probe round trips in the order measured; at most 60.
  base::Result<std::vector<base::Duration>> Ping(int count);
  // The median of `count` round trips, stored in Latency.
  base::Result<base::Duration> MedianPing(int count);
  // Rates in bits per second; `duration` is the longest acceptable block in seconds.
  base::Result<uint64_t> Downstream(int64_t duration);
  base::Result<uint64_t> Upstream(int64_t duration);

  // "{Name Sponsor Country Lat Long Distance [urls] Host Latency}" as Go prints the record.
  std::string String() const;
};

struct Config {
  std::optional<std::string> IP;  // the client address when it reads as an IP address
  double Lat = 0;
  double Long = 0;
  std::string ISP;
  std::vector<Testserver> Servers;  // nearest first
};

// The two XML answers. Attributes read as numbers must be numbers when present.
base::Result<cconfig> ParseSettingsXml(std::string_view xml);
base::Result<std::vector<server>> ParseServersXml(std::string_view xml);

// "12,abc,34" -> {12, 34}: pieces that read as unsigned 32-bit numbers.
std::set<uint32_t> ParseIgnoreIDs(const std::string& text);
// Haversine distance in km on a sphere of radius 6371 km.
double Distance(double lat1, double lon1, double lat2, double lon2);
// Fills config.Servers from `servers` (ids in `ignore` left out), nearest first.
void populateServers(Config& config, const std::vector<server>& servers, const std::set<uint32_t>& ignore);

base::Result<Config> GetConfig();
base::Result<std::vector<server>> GetServerList();
// Answering candidates, best first.
base::Result<std::vector<Testserver>> autoGetTestServers(Config& config);
base::Result<std::pair<Config, Testserver>> getBestTestServer();

// The answer line checks of the protocol.
bool IsPongLine(std::string_view answer);  // "PONG <int64>" after trailing line feeds are removed
bool IsOkLine(std::string_view answer);    // begins with "OK "

// ---- Measurement ----

// The next block size after `size` bytes took `elapsed` (0 counts as 1 ns):
// the size that takes 5 s at that rate, at most maxTransferSize, 0 -> startBlockSize.
uint64_t calcNextSize(uint64_t size, base::Duration elapsed);
// A block of `size` that took `elapsed` ends its direction: longer than
// `duration` seconds, or already the largest size.
bool isLastBlock(uint64_t size, base::Duration elapsed, int64_t duration);
// size * 8 * 1e9 / elapsed ns in whole bits per second (0 counts as 1 ns).
uint64_t calcRate(uint64_t size, base::Duration elapsed);
// The 16384-byte block "ABCDEFGHIJABCD...", made once.
const std::string& DataBlock();

enum Reason : uint8_t { Success = 0, FailedToGetServer = 1, FailedToWriteToSocket = 2, FailedIOTimeout = 3 };
// The reason for an error: the catalogue error it matches through Is()
// (none: Success).
Reason ReasonFor(const base::Error& err);
// Of two failures, the one whose cause names a reason first (`a` when neither
// or both do).
const base::Error& FirstReasonOf(const base::Error& a, const base::Error& b);

struct Latency {
  uint64_t Average = 0;
  uint64_t Median = 0;
  uint64_t Min = 0;
  uint64_t Max = 0;
};
// The figures of round trips (whole milliseconds, truncated).
Latency LatencyFigures(const std::vector<base::Duration>& rtts);

struct Stats {
  std::string SourceName;
  std::string SourceIP;
  std::string ServerName;
  double ServerDistance = 0;
  speedtest::Latency Latency;
  double DownloadSpeed = 0;
  double UploadSpeed = 0;
};

struct Result {
  common::UserReportHeader UserReportHeader;
  std::string Status;
  uint8_t Reason = 0;
  speedtest::Stats Stats;

  static std::vector<std::string> CsvColumns();
  std::vector<std::string> CsvRow() const;
  base::Result<std::string> JSONMarshal() const;
  // One CSV data row (no header line).
  base::Result<std::string> GetCsvData() const;
};
std::string GetSpeedTestCsvHeader();

// The latency figures of `server` (20 probes).
base::Result<Latency> testLatency(Testserver& server);
// One attempt: server choice, latency, download and upload.
base::Result<Stats> doSpeedTest();

// What a speed test gives: the result record as JSON, which is there after a
// failure too (Status "Failed" and its reason), and the last error (none
// after a success).
struct SpeedTestOutcome {
  std::string json;
  base::Error err;
};

struct SpeedTestConfig {
  common::UserInfo UserInfo;
  bool IPv6 = false;
  std::string VpnServer;
  bool VpnConnected = false;
  bool SendReport = false;

  SpeedTestConfig& WithUserInfo(common::UserInfo u);
  SpeedTestConfig& WithSupi(std::string v);
  SpeedTestConfig& WithUserId(std::string v);
  SpeedTestConfig& WithUserIp(std::string v);
  SpeedTestConfig& WithVpnServer(std::string v);
  SpeedTestConfig& WithVpnConnected(bool v);
  SpeedTestConfig& WithIPv6(bool v);
  SpeedTestConfig& WithSendReport(bool v);

  // Up to 15 attempts; the result as JSON and the last error (none after a
  // success). With SendReport the post to "/streport" starts in a task of its
  // own and is not waited for.
  SpeedTestOutcome TrySpeedTest();
  // The attempts without the report.
  SpeedTestOutcome trySpeedTest();
};

SpeedTestConfig NewSpeedTestConfig();

void to_json(base::Json& j, const Latency& v);
void to_json(base::Json& j, const Result& v);

}  // namespace speedtest
