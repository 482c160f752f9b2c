// The ping test: latency and packet loss from the client to the servers the
// client-configuration service names, in two kinds: geo latency (servers by
// location, pinged by address) and app latency (applications, pinged by
// domain). Results go back to the service as a report; a run may instead keep
// its rows for the next run of the same user and kind.
//
//   auto req = pingtest::NewPingTestConfig();
//   req.WithUserInfo(info).WithVpnServer("edge-1").WithVpnConnected(true)
//      .WithReportType(pingtest::GeoLatencyReport).WithSendReport(true);
//   base::Result<std::string> json = req.TryPingTestWithNotify();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/chan.h"
#include "common/base/error.h"
#include "common/base/json.h"
#include "ueapp/common/records.h"

namespace pingtest {

inline constexpr const char* GeoLatencyReport = "GeoLatencyReport";
inline constexpr const char* AppLatencyReport = "AppLatencyReport";
inline constexpr uint32_t PingCount = 10;

// A server to ping.
class PingServerInfo {
 public:
  virtual ~PingServerInfo() = default;
  // The name used in logs and rows.
  virtual std::string GetIdentifier() const = 0;
  // The address (or domain) to ping for the family; "" when there is none.
  virtual std::string GetIP(bool ipv6) const = 0;
};

struct GeoServerInfo : PingServerInfo {
  std::string Location;
  std::string IP;  // IPv4
  std::string IPv6;

  GeoServerInfo() = default;
  GeoServerInfo(std::string loc, std::string ip, std::string ip6 = "")
      : Location(std::move(loc)), IP(std::move(ip)), IPv6(std::move(ip6)) {}
  std::string GetIdentifier() const override { return Location; }
  // IPv4: IP when it reads as an IPv4 address (dotted, or IPv6 text mapping
  // one); IPv6: IPv6 when it holds a colon.
  std::string GetIP(bool ipv6) const override;
  static std::vector<std::string> CsvColumns() { return {"location", "ip4", "ip6"}; }
  std::vector<std::string> CsvRow() const { return {Location, IP, IPv6}; }
};

struct AppServerInfo : PingServerInfo {
  std::string AppName;
  std::string Domain;

  AppServerInfo() = default;
  AppServerInfo(std::string name, std::string domain) : AppName(std::move(name)), Domain(std::move(domain)) {}
  std::string GetIdentifier() const override { return AppName; }
  // Domain, but none over IPv6 when the domain is an IPv4 address.
  std::string GetIP(bool ipv6) const override;
  static std::vector<std::string> CsvColumns() { return {"appName", "domain"}; }
  std::vector<std::string> CsvRow() const { return {AppName, Domain}; }
};

// Round-trip times in milliseconds.
struct Latency {
  double Average = 0;
  double Min = 0;
  double Max = 0;
};

struct Common {
  std::string Status;  // "success" or "failed" (loss 100)
  pingtest::Latency Latency;
  uint64_t PacketLoss = 0;  // percent
};

// What both rows share: the report header, then (after the row's own fields)
// the measurement.
struct ResultRow {
  common::UserReportHeader UserReportHeader;
  pingtest::Common Common;

  const common::UserReportHeader& GetUserReportHeader() const { return UserReportHeader; }
  void SetUserReportHeader(common::UserReportHeader h) { UserReportHeader = std::move(h); }
  const std::string& GetTimestamp() const { return UserReportHeader.Timestamp; }
  void SetTimestamp(std::string t) { UserReportHeader.Timestamp = std::move(t); }
  const std::string& GetId() const { return UserReportHeader.Id; }
  void SetId(std::string id) { UserReportHeader.Id = std::move(id); }
  const pingtest::Common& GetCommon() const { return Common; }
  void SetCommon(pingtest::Common c) { Common = std::move(c); }

 protected:
  static std::vector<std::string> CsvColumnsAround(const std::vector<std::string>& own);
  std::vector<std::string> CsvRowAround(const std::vector<std::string>& own) const;
};

struct GeoLatencyResult : ResultRow {
  std::string Location;  // left out of JSON when empty
  std::string IP;        // the pinged address; left out when empty

  std::string GetIdentifier() const { return Location; }
  std::string GetIP() const { return IP; }
  static std::vector<std::string> CsvColumns() { return CsvColumnsAround({"server_location", "server_ip"}); }
  std::vector<std::string> CsvRow() const { return CsvRowAround({Location, IP}); }
};

struct AppLatencyResult : ResultRow {
  std::string AppName;  // left out of JSON when empty
  std::string Domain;   // the pinged domain; left out when empty

  std::string GetIdentifier() const { return AppName; }
  std::string GetIP() const { return Domain; }
  static std::vector<std::string> CsvColumns() { return CsvColumnsAround({"appName", "domain"}); }
  std::vector<std::string> CsvRow() const { return CsvRowAround({AppName, Domain}); }
};

// The outcome of one run; only the list of the run's kind is filled. An empty
// list is written as null.
struct Report {
  std::string ReportType;
  std::vector<pingtest::GeoLatencyResult> GeoLatencyResult;
  std::vector<pingtest::AppLatencyResult> AppLatencyResult;

  // The rows of the report's kind as CSV data rows (no header line).
  base::Result<std::string> GetCsvData() const;
};

std::string GetGeoLatencyTestCsvHeader();
std::string GetAppLatencyTestCsvHeader();

struct PingTestConfig {
  common::UserInfo UserInfo;
  std::string VpnServer;   // "NA" once a run finds VpnConnected off
  std::string ReportType;  // GeoLatencyReport, or anything else for the app kind
  bool IPv6 = false;
  bool VpnConnected = false;
  bool SendReport = false;
  bool CacheReport = false;

  PingTestConfig& WithUserInfo(common::UserInfo u);
  PingTestConfig& WithSupi(std::string v);
  PingTestConfig& WithUserId(std::string v);
  PingTestConfig& WithUserIp(std::string v);
  PingTestConfig& WithVpnServer(std::string v);
  PingTestConfig& WithVpnConnected(bool v);
  PingTestConfig& WithIPv6(bool v);
  PingTestConfig& WithReportType(std::string v);
  PingTestConfig& WithSendReport(bool v);
  PingTestConfig& WithCacheReport(bool v);

  // Runs the test, caches or merges rows, and returns the report as JSON; with
  // SendReport the post starts in a task of its own and is not waited for.
  base::Result<std::string> TryPingTest();
  // As TryPingTest, then waits for the post: "Failed to Send Report to Remote"
  // when it was given up.
  base::Result<std::string> TryPingTestWithNotify();
  // One run, server after server; the report's ReportType is left empty.
  base::Result<Report> DoPingTest();

 private:
  base::Result<std::string> TryPingTest(const std::shared_ptr<base::Chan<bool>>& notify);
};

PingTestConfig NewPingTestConfig();

// Forgets the rows the process keeps between runs (tests that run one after
// another in one process start from none).
void ClearCachedRows();

void to_json(base::Json& j, const GeoServerInfo& v);
void from_json(const base::Json& j, GeoServerInfo& v);
void to_json(base::Json& j, const AppServerInfo& v);
void from_json(const base::Json& j, AppServerInfo& v);
void to_json(base::Json& j, const Latency& v);
void to_json(base::Json& j, const GeoLatencyResult& v);
void to_json(base::Json& j, const AppLatencyResult& v);
void to_json(base::Json& j, const Report& v);

}  // namespace pingtest
