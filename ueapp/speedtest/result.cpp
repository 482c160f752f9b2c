// The result record: JSON in the record's key order and the CSV row.
#include <fmt/format.h>

#include "ueapp/speedtest/speedtest.h"

namespace speedtest {

namespace {

// Turns a finished Result into JSON or a CSV row for reporting. JSONMarshal goes through the
// to_json overloads, while CsvRow and CsvColumns each extend the common user header's part and
// must stay in step with each other.
std::string CsvFloat(double v) { return fmt::format("{}", v); }

}  // namespace

void to_json(base::Json& j, const Latency& v) {
  j = base::Json::object();
  j["Average"] = v.Average;
  j["Median"] = v.Median;
  j["Min"] = v.Min;
  j["Max"] = v.Max;
}

void to_json(base::Json& j, const Result& v) {
  // Has to come first: the assignment replaces all of j, and the keys below are then added after
  // the header's own.
  j = v.UserReportHeader;
  j["Status"] = v.Status;
  j["Reason"] = v.Reason;
  j["SourceName"] = v.Stats.SourceName;
  j["SourceIP"] = v.Stats.SourceIP;
  j["ServerName"] = v.Stats.ServerName;
  j["ServerDistance"] = common::GoFloat(v.Stats.ServerDistance);
  j["Latency"] = v.Stats.Latency;
  j["DownloadSpeed"] = common::GoFloat(v.Stats.DownloadSpeed);
  j["UploadSpeed"] = common::GoFloat(v.Stats.UploadSpeed);
}

// Position ties each name to its value in CsvRow, so a column added here needs its value at the
// same place there. Source name, source IP and server name appear in the JSON but get no column
// here.
std::vector<std::string> Result::CsvColumns() {
  auto cols = common::UserReportHeader::CsvColumns();
  cols.insert(cols.end(), {"status", "reason", "server_distance", "latency_average", "latency_median", "latency_min",
                           "latency_max", "download_speed", "upload_speed"});
  return cols;
}

std::vector<std::string> Result::CsvRow() const {
  auto row = UserReportHeader.CsvRow();
  row.insert(row.end(),
             {Status, std::to_string(Reason), CsvFloat(Stats.ServerDistance), std::to_string(Stats.Latency.Average),
              std::to_string(Stats.Latency.Median), std::to_string(Stats.Latency.Min),
              std::to_string(Stats.Latency.Max), CsvFloat(Stats.DownloadSpeed), CsvFloat(Stats.UploadSpeed)});
  return row;
}

// Exceptions from the conversion or the dump are turned into an error value, which trySpeedTest
// relies on to retry.
base::Result<std::string> Result::JSONMarshal() const {
  try {
    return base::Json(*this).dump();
  } catch (const std::exception& e) {
    return base::Failf("json: {}", e.what());
  }
}

std::string GetSpeedTestCsvHeader() { return common::GetCsvHeader(Result{}); }

// Wraps this one record in a vector because the shared helper takes a list of rows.
base::Result<std::string> Result::GetCsvData() const {
  return common::GetCsvData(std::vector<Result>{*this}, GetSpeedTestCsvHeader());
}

}  // namespace speedtest
