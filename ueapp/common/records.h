// The records in which the service talks about itself to the cloud (identity,
// events, report headers) and in which the cloud configures it (remote
// configuration with its edge servers, error table and version), with their
// JSON keys and CSV columns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/base/json.h"
#include "common/utils/logger/logger.h"

namespace common {

// Additional information of identities and events: any JSON value by name,
// written with the names in sorted order.
using AddlInfoMap = std::map<std::string, base::Json>;

struct UserInfo {
  std::string Timestamp;
  std::string SessionId;
  std::string Supi;
  std::string UserId;
  std::string UserIp;
  std::string UserCity;
  std::string UserState;
  std::string UserCountry;
  std::string UserCountryCode;
  std::string UserLongitude;
  std::string UserLatitude;
  std::string UserTimezone;
  std::string ClientVersion;  // left out of JSON when empty
  std::string ClientOS;       // left out of JSON when empty
  AddlInfoMap AddlInfo;       // left out of JSON when empty

  static std::vector<std::string> CsvColumns();
  std::vector<std::string> CsvRow() const;

  // SessionId := URL-safe Base64 (padded) of SHA-1("UserId UserLatitude UserLongitude Timestamp").
  void GenerateSessionId();
  // The record as one CSV data row with its line feed.
  base::Result<std::string> GetCsvData() const;
};
std::string GetUserInfoCsvHeader();

struct ClientEvent {
  UserInfo Info;
  std::string Tag;
  std::string ProcType;
  std::string Result;
  std::string Reason;
  std::string TaledgeName;
  AddlInfoMap AddlInfo;    // left out of JSON when empty
  int64_t retryCount = 0;  // never written

  // "UserId[..], ClientVersion[..], Tag[..], ... retryCount[..]" for the logs.
  std::string String() const;
};

struct UserReportHeader {
  std::string Timestamp;
  std::string Supi;
  std::string Id;
  std::string SessionId;
  std::string UserIp;  // left out of JSON when empty
  std::string UserCity;
  std::string ClientVersion;
  std::string ClientOS;
  std::string VpnConnected;
  std::string VpnServer;

  static std::vector<std::string> CsvColumns();
  std::vector<std::string> CsvRow() const;
};
// The header of a test report: the identity of `user`, the run's time, the
// tunnel's state ("yes"/"no") and its server.
UserReportHeader NewUserReportHeader(const UserInfo& user, std::string timestamp, bool vpnConnected,
                                     std::string vpnServer);

struct ErrorCode {
  std::string ErrorMsg;
  std::string UserMsg;
};
using ErrorCodes = std::map<std::string, ErrorCode>;

struct AppVersion {
  std::string DlUrl;
  std::string MinSupported;
  std::string ReleaseDate;
  std::string Version;
  std::vector<std::string> WhatsNew;
};

struct TaleServer {
  int64_t ID = 0;
  std::string Name;
  std::string Addr;
  base::Json DnsIp;  // a text or a list of texts
  std::string Status;
  uint8_t Test = 0;
  std::string Country;
  bool IsPrvAccess = false;
  std::string Cloud;
  bool Talestatus = false;
  bool Talostatus = false;
  int64_t Groupid = 0;
  bool Isonprem = false;
  std::string Lastmodified;
  double Ln = 0;
  int64_t Loadfactor = 0;
  double Lt = 0;
  std::string Region;
  std::string Shortname;
  base::Json Tenant;
  std::string UUID;
  double X = 0;
  double Y = 0;
  std::string SMFv4Subnet;
  std::string SMFv6Subnet;

  // The entry's DNS server addresses (a text gives one, a list its texts).
  std::vector<std::string> GetDnsIps() const;
};

struct RemoteConfig {
  common::ErrorCodes ErrorCodes;
  common::AppVersion AppVersion;
  std::vector<TaleServer> Servers;
  base::TimePoint LastUpdated{};  // not read or written
  // Log manager settings by name (written in the log manager's saved form).
  std::map<std::string, std::shared_ptr<::logger::LoggerConfig>> LoggerConfig;
  std::map<std::string, std::vector<std::string>> ExcludeList;

  // The user message of the error table's entry for `code` (written as text).
  std::string GetErrMsg(const base::Json& code) const;
};

// Where a report goes: "tcp"/"udp" with a host:port address, "http"/"https"
// with a full URL.
struct RemoteServer {
  std::string ConnType;
  std::string Addr;
};
std::string ToString(const RemoteServer& s);  // "{tcp 1.2.3.4:5}" as Go prints it

// JSON forms (keys in the records' order; reading matches keys without regard to case).
void to_json(base::Json& j, const UserInfo& v);
void from_json(const base::Json& j, UserInfo& v);
void to_json(base::Json& j, const ClientEvent& v);
void from_json(const base::Json& j, ClientEvent& v);
void to_json(base::Json& j, const UserReportHeader& v);
void from_json(const base::Json& j, UserReportHeader& v);
void to_json(base::Json& j, const ErrorCode& v);
void from_json(const base::Json& j, ErrorCode& v);
void to_json(base::Json& j, const AppVersion& v);
void from_json(const base::Json& j, AppVersion& v);
void to_json(base::Json& j, const TaleServer& v);
void from_json(const base::Json& j, TaleServer& v);
void to_json(base::Json& j, const RemoteConfig& v);
void from_json(const base::Json& j, RemoteConfig& v);

// Decoding that reports a malformed document or a value of the wrong kind.
template <typename T>
base::Result<T> Decode(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  T out{};
  if (auto st = base::ReadInto(*j, out); !st) return base::Fail(st.error());
  return out;
}

// Standard CSV (comma, line feed after every row; fields with a comma, a
// quote, a line break or leading blank are quoted).
std::string CsvLine(const std::vector<std::string>& fields);

// The CSV column names of a record kind joined with ",".
template <typename T>
std::string GetCsvHeader(const T&) {
  std::string out;
  for (const auto& c : T::CsvColumns()) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

// Writes a header row and the records, then removes every occurrence of
// `header` followed by a line feed, so that only the data rows remain.
std::string StripCsvHeader(std::string csv, const std::string& header);
template <typename T>
base::Result<std::string> GetCsvData(const std::vector<T>& records, const std::string& header) {
  if (records.empty()) return std::string();
  std::string csv = CsvLine(T::CsvColumns());
  for (const auto& r : records) csv += CsvLine(r.CsvRow());
  return StripCsvHeader(std::move(csv), header);
}

// A floating-point number as Go's encoding/json writes it: a whole value
// without a fraction (1, not 1.0).
base::Json GoFloat(double d);

// Go's %v of a map: "map[k:v k2:v2]".
std::string GoMapString(const AddlInfoMap& m);

}  // namespace common
