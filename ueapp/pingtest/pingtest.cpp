/*
 * Fetches a list of servers over HTTP, pings them one after another and turns the results into a
 * JSON report that can also be posted in the background. TryPingTest drives a run: DoPingTest
 * picks the list by report kind and Run fills the rows, then CacheRows stores or merges them and
 * the finished text is returned and, if asked for, sent. The row cache is shared by the whole
 * process and guarded by its mutex, which is held for the merge but not while pinging or posting.
 * TryPingTestWithNotify goes the same way and then blocks on a channel until the post reports its
 * outcome.
 */
#include "ueapp/pingtest/pingtest.h"

#include <arpa/inet.h>

#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/base/clock.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"
#include "common/utils/ping.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/http.h"
#include "ueapp/common/state.h"

namespace pingtest {

namespace {

// An IPv4 address, dotted or as IPv6 text that maps one (Go's To4() != nil).
bool IsIPv4(const std::string& s) {
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return true;
  in6_addr a6;
  return inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6);
}

bool IsGeo(const std::string& reportType) { return reportType == GeoLatencyReport; }

// "Thu Jan 01 00:00:00 UTC 2026": the run's time in UTC.
std::string RunTimestamp() {
  // floor drops the fraction, so a run started at 12:00:00.9 is stamped 12:00:00.
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(base::Now()).time_since_epoch().count();
  std::tm tm{};
  // gmtime_r fills the caller's struct, so runs on several threads don't share gmtime's static
  // buffer.
  gmtime_r(&secs, &tm);
  char buf[64];
  // strftime returns the length without the terminating null, here 28 characters, which is exactly
  // what the string takes from buf.
  return std::string(buf, std::strftime(buf, sizeof buf, "%a %b %d %H:%M:%S UTC %Y", &tm));
}

std::string Float(double v) { return fmt::format("{}", v); }

// The process-wide cache of rows, by "<user id>_<kind>".
struct Cache {
  // Guards both maps; hold it for every lookup or change.
  std::mutex mu;
  std::map<std::string, std::vector<GeoLatencyResult>> geo;
  std::map<std::string, std::vector<AppLatencyResult>> app;
};
Cache& TheCache() {
  // Built on first use, and the language makes that initialisation thread-safe.
  static Cache c;
  return c;
}

// With `keep`, this run's rows replace the cached ones; otherwise cached rows
// are appended after this run's and forgotten.
template <typename Row>
void CacheRows(std::map<std::string, std::vector<Row>>& cache, const std::string& key, bool keep,
               std::vector<Row>& rows) {
  // The caller must hold Cache::mu. On this path rows stay as they are, so the report shows this
  // run alone.
  if (keep) {
    // A copy, because the caller still builds its report from rows. An empty run replaces the
    // cached rows too.
    cache[key] = rows;
    return;
  }
  // find rather than operator[], which would leave an empty entry behind for each new key.
  auto it = cache.find(key);
  if (it == cache.end()) return;
  // One new row and one cached row give two, with the new one first.
  rows.insert(rows.end(), it->second.begin(), it->second.end());
  // Erasing comes last, since the insert still reads through the iterator. The following run then
  // sees nothing but its own rows.
  cache.erase(it);
}

template <typename Server>
base::Result<std::vector<Server>> GetServersList(const std::string& url) {
  logger::Infof("Ping server list url: {}", url);
  auto r = common::DoHttp("GET", url, common::TalClClientCACertPath.Get(), "");
  if (!r) return base::Fail(r.error());
  const common::ResponsePtr& resp = *r;
  // A call that succeeds without a response counts as an empty list, so the run goes on and
  // reports no rows instead of failing.
  if (!resp) return std::vector<Server>{};
  if (resp->StatusCode != 200) {
    // The body is cut to 512 bytes so that a long error page doesn't fill the error text and the
    // log.
    return base::Failf("Server returned Response[{}]: {}", resp->StatusCode, resp->Body.substr(0, 512));
  }
  return common::Decode<std::vector<Server>>(resp->Body);
}

// Pings one address: count 10, 1 s per reply.
utils::PingStats Ping(const std::string& addr, bool ipv6) {
  logger::Infof("Starting Ping to server: {}", addr);
  auto cmd = utils::NewPingCmd(addr, ipv6);
  cmd->WithCount(PingCount).WithTimeout(1).FormCmd().Start();
  return cmd->Stats();
}

template <typename Row, typename Server>
void Run(const PingTestConfig& req, const std::vector<Server>& servers, const common::UserReportHeader& header,
         std::vector<Row>& rows) {
  for (const auto& server : servers) {
    utils::Guarded(true, [&] {
      const std::string addr = server.GetIP(req.IPv6);
      // The return leaves just the lambda, so the loop goes on with the next server. A server
      // without an address for the family gets no row at all, not a failed one.
      if (addr.empty()) return;
      const utils::PingStats st = Ping(addr, req.IPv6);
      logger::Infof("pingtest[{}] done", server.GetIdentifier());
      Row row;
      // The two server types have different fields, so the branch for the other type must be
      // discarded at compile time; a plain if would not compile.
      if constexpr (std::is_same_v<Row, GeoLatencyResult>) {
        row.Location = server.Location;
        row.IP = addr;
      } else {
        row.AppName = server.AppName;
        row.Domain = addr;
      }
      // The order must follow Latency's fields: average, min, max.
      row.Common.Latency = {st.AvgRTTms, st.MinRTTms, st.MaxRTTms};
      row.Common.PacketLoss = st.PacketLoss;
      row.SetUserReportHeader(header);
      // Only total loss is a failure: with 9 of 10 replies lost the row still says "success".
      row.Common.Status = st.PacketLoss == 100 ? "failed" : "success";
      logger::Infof("PingResult:{}", base::Json(row).dump());
      rows.push_back(std::move(row));
    });
  }
}

}  // namespace

std::string GeoServerInfo::GetIP(bool ipv6) const {
  // Looks for a colon and does not parse the address: "2001:db8::1" passes, "nocolon" gives "".
  if (ipv6) return IPv6.find(':') != std::string::npos ? IPv6 : "";
  return IsIPv4(IP) ? IP : "";
}

std::string AppServerInfo::GetIP(bool ipv6) const {
  if (ipv6 && IsIPv4(Domain)) return "";
  return Domain;
}

std::vector<std::string> ResultRow::CsvColumnsAround(const std::vector<std::string>& own) {
  auto cols = common::UserReportHeader::CsvColumns();
  // Ten header columns, two of the row's own and five of measurement make 17. CsvRowAround must
  // append its values in the same order, or they land under the wrong names.
  cols.insert(cols.end(), own.begin(), own.end());
  cols.insert(cols.end(), {"status", "latency_avg", "latency_min", "latency_max", "packet_loss"});
  return cols;
}

std::vector<std::string> ResultRow::CsvRowAround(const std::vector<std::string>& own) const {
  auto row = UserReportHeader.CsvRow();
  row.insert(row.end(), own.begin(), own.end());
  row.insert(row.end(), {Common.Status, Float(Common.Latency.Average), Float(Common.Latency.Min),
                         Float(Common.Latency.Max), std::to_string(Common.PacketLoss)});
  return row;
}

std::string GetGeoLatencyTestCsvHeader() { return common::GetCsvHeader(GeoLatencyResult{}); }
std::string GetAppLatencyTestCsvHeader() { return common::GetCsvHeader(AppLatencyResult{}); }

base::Result<std::string> Report::GetCsvData() const {
  // ReportType has to be set first: a report straight from DoPingTest has it empty and would be
  // read as the app kind.
  if (IsGeo(ReportType)) return common::GetCsvData(GeoLatencyResult, GetGeoLatencyTestCsvHeader());
  return common::GetCsvData(AppLatencyResult, GetAppLatencyTestCsvHeader());
}

PingTestConfig NewPingTestConfig() { return PingTestConfig{}; }

PingTestConfig& PingTestConfig::WithUserInfo(common::UserInfo u) {
  // Replaces the whole user record, so call it before WithSupi, WithUserId and WithUserIp or their
  // values are lost.
  UserInfo = std::move(u);
  return *this;
}
PingTestConfig& PingTestConfig::WithSupi(std::string v) {
  UserInfo.Supi = std::move(v);
  return *this;
}
PingTestConfig& PingTestConfig::WithUserId(std::string v) {
  UserInfo.UserId = std::move(v);
  return *this;
}
PingTestConfig& PingTestConfig::WithUserIp(std::string v) {
  UserInfo.UserIp = std::move(v);
  return *this;
}
PingTestConfig& PingTestConfig::WithVpnServer(std::string v) {
  VpnServer = std::move(v);
  return *this;
}
PingTestConfig& PingTestConfig::WithVpnConnected(bool v) {
  VpnConnected = v;
  return *this;
}
PingTestConfig& PingTestConfig::WithIPv6(bool v) {
  IPv6 = v;
  return *this;
}
PingTestConfig& PingTestConfig::WithReportType(std::string v) {
  ReportType = std::move(v);
  return *this;
}
PingTestConfig& PingTestConfig::WithSendReport(bool v) {
  SendReport = v;
  return *this;
}
PingTestConfig& PingTestConfig::WithCacheReport(bool v) {
  CacheReport = v;
  return *this;
}

base::Result<Report> PingTestConfig::DoPingTest() {
  // Built once before the list is fetched, so every row of the run carries the same start time.
  const common::UserReportHeader header =
      common::NewUserReportHeader(UserInfo, RunTimestamp(), VpnConnected, VpnServer);
  Report report;
  auto fail = [](const base::Error& e) {
    logger::Errorf("Failed to get ping server list..ERROR:{}", e);
    return base::Fail(e);
  };
  if (IsGeo(ReportType)) {
    auto servers = GetServersList<GeoServerInfo>(common::GetGeoLatServerListEndpoint());
    if (!servers) return fail(servers.error());
    Run(*this, *servers, header, report.GeoLatencyResult);
  } else {
    auto servers = GetServersList<AppServerInfo>(common::GetAppLatServerListEndpoint());
    if (!servers) return fail(servers.error());
    Run(*this, *servers, header, report.AppLatencyResult);
  }
  return report;
}

void ClearCachedRows() {
  Cache& c = TheCache();
  std::lock_guard l(c.mu);
  c.geo.clear();
  c.app.clear();
}

base::Result<std::string> PingTestConfig::TryPingTest() { return TryPingTest(nullptr); }

base::Result<std::string> PingTestConfig::TryPingTest(const std::shared_ptr<base::Chan<bool>>& notify) {
  // Must come before DoPingTest, which copies VpnServer into the row header. It changes the config
  // itself, so a later run with the VPN on needs WithVpnServer again.
  if (!VpnConnected) VpnServer = "NA";
  logger::Info("Sequential Ping Test");
  auto report = DoPingTest();
  // Returning here leaves the cache untouched, so cached rows survive a failed list fetch.
  if (!report) return base::Fail(report.error());
  const bool geo = IsGeo(ReportType);
  const std::string endpoint = geo ? common::GetGeoLatTestReportEndpoint() : common::GetAppLatTestReportEndpoint();
  // For example "alice_GeoLatencyReport". The constant is used instead of ReportType, so all
  // spellings that fall into the app kind share one key.
  const std::string key = UserInfo.UserId + "_" + (geo ? GeoLatencyReport : AppLatencyReport);
  {
    Cache& c = TheCache();
    std::lock_guard l(c.mu);
    if (geo) {
      CacheRows(c.geo, key, CacheReport, report->GeoLatencyResult);
    } else {
      CacheRows(c.app, key, CacheReport, report->AppLatencyResult);
    }
  }
  report->ReportType = ReportType;
  // Serialised after the merge, so the returned text and the post both include the cached rows.
  std::string json = base::Json(*report).dump();
  if (SendReport) {
    logger::Info("sending report to remote server");
    common::RemoteServer dest = common::GetDefaultRemoteServer(endpoint);
    // Everything is captured by value because the task may outlive this call. &dest points at the
    // task's own copy, and the shared pointer keeps the channel alive even if nobody waits on it.
    utils::GoGuarded([json, dest, notify] { common::SendReport(common::PingTestLabel, json, &dest, notify.get()); });
  }
  return json;
}

base::Result<std::string> PingTestConfig::TryPingTestWithNotify() {
  auto notify = std::make_shared<base::Chan<bool>>(1);  // this call's own outcome
  logger::Info("in TryPingTestWithNotify");
  auto r = TryPingTest(notify);
  // Without a post nothing would arrive on the channel, and Recv below would block.
  if (!r || !SendReport) return r;
  logger::Info("waiting for notification in TryPingTestWithNotify");
  auto sent = notify->Recv();
  logger::Info("notification received");
  // A receive without a value and a received false both count as a failed post.
  if (!sent || !*sent) return base::Failf("Failed to Send Report to Remote");
  return r;
}

void to_json(base::Json& j, const GeoServerInfo& v) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "location", v.Location);
  base::PutOmitEmpty(j, "ip", v.IP);
  base::PutOmitEmpty(j, "ipv6", v.IPv6);
}
void from_json(const base::Json& j, GeoServerInfo& v) {
  if (!j.is_object())
    throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into GeoServerInfo");
  // An absent key is accepted and leaves its field empty, so an entry may hold just "ipv6"; the
  // throw is for values that can't be read.
  if (!base::ReadKey(j, "location", v.Location) || !base::ReadKey(j, "ip", v.IP) || !base::ReadKey(j, "ipv6", v.IPv6)) {
    throw std::runtime_error("json: cannot unmarshal into GeoServerInfo");
  }
}
void to_json(base::Json& j, const AppServerInfo& v) {
  j = base::Json::object();
  base::PutOmitEmpty(j, "appName", v.AppName);
  base::PutOmitEmpty(j, "domain", v.Domain);
}
void from_json(const base::Json& j, AppServerInfo& v) {
  if (!j.is_object())
    throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) + " into AppServerInfo");
  if (!base::ReadKey(j, "appName", v.AppName) || !base::ReadKey(j, "domain", v.Domain)) {
    throw std::runtime_error("json: cannot unmarshal into AppServerInfo");
  }
}
void to_json(base::Json& j, const Latency& v) {
  j = base::Json::object();
  j["average"] = v.Average;
  j["min"] = v.Min;
  j["max"] = v.Max;
}

namespace {
// Header keys, the row's own keys (left out when empty), then the measurement.
base::Json RowJson(const ResultRow& r, const char* k1, const std::string& v1, const char* k2, const std::string& v2) {
  // Starts from the header's object and appends to it, so the order of these statements is the key
  // order in the output.
  base::Json j = r.UserReportHeader;
  base::PutOmitEmpty(j, k1, v1);
  base::PutOmitEmpty(j, k2, v2);
  j["status"] = r.Common.Status;
  j["latency"] = r.Common.Latency;
  j["packetLoss"] = r.Common.PacketLoss;
  return j;
}
template <typename Row>
base::Json ListOrNull(const std::vector<Row>& rows) {
  // An empty vector would otherwise be written as [] instead of null.
  if (rows.empty()) return nullptr;
  return rows;
}
}  // namespace

void to_json(base::Json& j, const GeoLatencyResult& v) { j = RowJson(v, "location", v.Location, "ip", v.IP); }
void to_json(base::Json& j, const AppLatencyResult& v) { j = RowJson(v, "appName", v.AppName, "domain", v.Domain); }
void to_json(base::Json& j, const Report& v) {
  j = base::Json::object();
  j["ReportType"] = v.ReportType;
  j["GeoLatencyResult"] = ListOrNull(v.GeoLatencyResult);
  j["AppLatencyResult"] = ListOrNull(v.AppLatencyResult);
}

}  // namespace pingtest
