/*
 * Checks the records' JSON and CSV forms against golden files and literal texts, and the lookups
 * on remote configuration against small case tables. Most JSON tests decode a text, compare a few
 * fields and then compare the dumped text, so key order and omitted keys are tested along with the
 * values. Alice() supplies the shared identity behind several golden files and one expected
 * session id, so changing its fields means changing those expectations too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/utils/logger/testing/log_capture.h"
#include "ueapp/common/records.h"

namespace {

// Reads a file from the test data directory, which the build supplies as the macro
// UECOMMON_TESTDATA. A file that cannot be opened reads as an empty text, so a missing golden file
// shows up as a failed comparison.
std::string Golden(const std::string& name) {
  std::ifstream f(std::string(UECOMMON_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // dump() ends without a line feed, so one is dropped from JSON files. CSV files keep theirs,
  // because it ends the last row and is part of what is compared.
  if (name.ends_with(".json") && !s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// UserState and the additional information stay unset on purpose of coverage: the first must
// appear as an empty text, the second must be left out.
common::UserInfo Alice() {
  common::UserInfo u;
  u.Timestamp = "Thu Jan 01 00:00:00 UTC 2026";
  u.SessionId = "sid";
  u.Supi = "imsi-001010000000001";
  u.UserId = "alice";
  u.UserIp = "203.0.113.7";
  u.UserCity = "Springfield";
  u.UserCountry = "US";
  u.UserCountryCode = "us";
  u.UserLongitude = "-71.1";
  u.UserLatitude = "42.3";
  u.UserTimezone = "EST";
  u.ClientVersion = "0.12.89";
  u.ClientOS = "Windows Desktop";
  return u;
}
TEST(Records, ClientEventJsonMatchesGoldenAndRoundTrips) {
  common::ClientEvent ev;
  ev.Info = Alice();
  ev.Tag = "LogEvent";
  ev.ProcType = "UeEvent";
  ev.Result = "Failed";
  ev.Reason = "Registration Reject Received";
  ev.TaledgeName = "edge-1";
  // The names are given out of order, while the map hands them to the writer sorted, with
  // clntversion first.
  ev.AddlInfo = {{"details", "cause 3"}, {"clntversion", "0.12.89"}};
  ev.retryCount = 4;  // never written
  EXPECT_EQ(base::Json(ev).dump(), Golden("client_event.json"));

  // Reading the golden text and writing it again shows that the reader loses no key that the
  // writer produces.
  auto back = common::Decode<common::ClientEvent>(Golden("client_event.json"));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(base::Json(*back).dump(), Golden("client_event.json"));
  // The count set to 4 above is not in the text, so the decoded event has the member's default.
  EXPECT_EQ(back->retryCount, 0);

  // Empty additional information, client version and OS are left out; every
  // other key stays, empty texts included.
  EXPECT_EQ(base::Json(common::ClientEvent{}).dump(), Golden("client_event_minimal.json"));
}

TEST(Records, ClientEventString) {
  common::ClientEvent ev;
  ev.Info.UserId = "alice";
  ev.Info.ClientVersion = "1.0";
  ev.Tag = "T";
  ev.ProcType = "P";
  ev.Result = "R";
  ev.Reason = "Why";
  ev.TaledgeName = "E";
  // Given as b before a, and expected as a before b in the text below, since the map sorts by
  // name. The number prints as bare digits.
  ev.AddlInfo = {{"b", 2}, {"a", "x"}};
  ev.retryCount = 3;
  EXPECT_EQ(ev.String(),
            "UserId[alice], ClientVersion[1.0], Tag[T], ProcType[P], Result[R], Reason[Why], Taledgename[E], "
            "AddlInfo[map[a:x b:2]], retryCount[3]");
}

TEST(Records, UserReportHeaderJsonKeysDifferFromCsvColumns) {
  // Filled by position, so the values follow the member order of the struct. The empty fifth one
  // is the user's address, and the city has a comma to force quoting in the CSV row.
  common::UserReportHeader h{"Thu Jan 01 00:00:00 UTC 2026",
                             "imsi-1",
                             "alice",
                             "sid",
                             "",
                             "Town, Shire",
                             "0.12.89",
                             "Windows Desktop",
                             "yes",
                             "edge-1"};
  EXPECT_EQ(base::Json(h).dump(), Golden("report_header.json"));  // user_ip left out when empty
  // GetCsvHeader returns the names without a line feed, which the golden file has.
  EXPECT_EQ(common::GetCsvHeader(h) + "\n", Golden("report_header_columns.csv"));

  // The second row brings in quotes inside a field, which must be doubled, and an empty last
  // field, which must stay unquoted.
  common::UserReportHeader h2{"Thu Jan 01 00:00:01 UTC 2026",
                              "imsi-1",
                              "alice",
                              "sid",
                              "198.51.100.1",
                              "say \"hi\"",
                              "0.12.89",
                              "Windows Desktop",
                              "no",
                              ""};
  // The result holds the two data rows alone, since the header row written first is stripped
  // again.
  auto csv = common::GetCsvData(std::vector<common::UserReportHeader>{h, h2}, common::GetCsvHeader(h));
  ASSERT_TRUE(csv);
  EXPECT_EQ(*csv, Golden("report_rows.csv"));

  // No records means an empty text, returned before a header row is built.
  auto empty = common::GetCsvData(std::vector<common::UserReportHeader>{}, common::GetCsvHeader(h));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(Records, ReportHeaderTakesTheUsersIdentity) {
  const common::UserInfo u = Alice();
  struct Case {
    bool vpnConnected;
    std::string server, wantConnected;
  } cases[] = {{true, "edge-1", "yes"}, {false, "", "no"}};
  for (const auto& c : cases) {
    const auto h = common::NewUserReportHeader(u, "Fri Jan 02 00:00:00 UTC 2026", c.vpnConnected, c.server);
    // Compared as a CSV row, which checks the ten values and their order in one step.
    const std::vector<std::string> want = {"Fri Jan 02 00:00:00 UTC 2026",
                                           u.Supi,
                                           u.UserId,
                                           u.SessionId,
                                           u.UserIp,
                                           u.UserCity,
                                           u.ClientVersion,
                                           u.ClientOS,
                                           c.wantConnected,
                                           c.server};
    EXPECT_EQ(h.CsvRow(), want);
  }
}

TEST(Records, UserInfoCsvLeavesOutCountryCodeAndAdditionalInfo) {
  EXPECT_EQ(common::GetUserInfoCsvHeader() + "\n", Golden("user_info_columns.csv"));
  auto u = Alice();
  // Set so that the row would differ from the golden file if additional information reached the
  // CSV.
  u.AddlInfo = {{"k", "v"}};
  auto row = u.GetCsvData();
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, Golden("user_info_row.csv"));
}

// The expected ids contain '-' or '_' and end in '=', which pins down the URL-safe alphabet and
// the padding. Alice's preset id "sid" is not part of the hashed text and is overwritten.
TEST(Records, GenerateSessionId) {
  struct Case {
    common::UserInfo u;
    std::string want;
  } cases[] = {
      {Alice(), "3ykSHPXQD3JPj_yRShuDtb8cues="},
      {common::UserInfo{}, "CI-xpKsFf0_PfUhwBkmQYMf-V3M="},  // SHA-1 of three blanks
  };
  for (auto& c : cases) {
    c.u.GenerateSessionId();
    EXPECT_EQ(c.u.SessionId, c.want);
    // 20 digest bytes make 7 groups of 4 characters, 28 in total.
    EXPECT_EQ(c.u.SessionId.size(), 28u);
  }
}

TEST(Records, RemoteConfigRoundTripsAndReadsKeysWithoutCase) {
  auto rc = common::Decode<common::RemoteConfig>(Golden("remote_config.json"));
  ASSERT_TRUE(rc) << rc.error().Text();
  // Stops the test here if the count is wrong, as the next lines index the first server.
  ASSERT_EQ(rc->Servers.size(), 1u);
  EXPECT_EQ(rc->Servers[0].Name, "Edge One");
  EXPECT_EQ(rc->Servers[0].Country, "US");
  EXPECT_DOUBLE_EQ(rc->Servers[0].Lt, 42.25);
  EXPECT_EQ(rc->AppVersion.WhatsNew, (std::vector<std::string>{"faster", "safer"}));
  // Comparing the whole text covers the keys that are not checked one by one, and their order.
  EXPECT_EQ(base::Json(*rc).dump(), Golden("remote_config.json"));

  // Both the outer key and the keys inside the server entry differ in case from the written form.
  auto mixed = common::Decode<common::RemoteConfig>(R"({"Servers":[{"NAME":"x","Addr":"1.2.3.4"}]})");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->Servers.size(), 1u);
  EXPECT_EQ(mixed->Servers[0].Name, "x");
  EXPECT_EQ(mixed->Servers[0].Addr, "1.2.3.4");

  // The bad id sits inside a list entry, so this shows that an error in a nested record fails the
  // whole decode. The next line fails earlier, as the text is not complete JSON.
  EXPECT_FALSE(common::Decode<common::RemoteConfig>(R"({"servers":[{"id":"seven"}]})"));
  EXPECT_FALSE(common::Decode<common::RemoteConfig>("{"));
}

TEST(Records, RemoteConfigLoggerConfigIsTheLogManagersRecord) {
  // Each entry is read as the log manager's settings and written back in its
  // saved form, keys in that record's order.
  const std::string text =
      R"({"error_codes":null,"app_version":{"dl_url":"","min_supported":"","release_date":"","version":"",)"
      R"("whats_new":null},"servers":null,"logger_config":{"ui":{"log_rotate_enabled":true,)"
      R"("log_cleanup_enabled":false,"log_dir":"C:/ProgramData/Talvo/logs","log_level":"debug",)"
      R"("log_file_prefix":"talvo-ui","last_log_file_creation_time":"2026-01-02T03:04:05Z",)"
      R"("log_file_time_format":"%Y%m%dT%H%M%S","log_rotation_config":{"log_rotate_version":1,)"
      R"("last_log_rotate_time":"2026-01-02T03:04:05Z","log_rotate_next_trigger":60000000000,)"
      R"("log_rotate_size":1048576,"log_rotate_duration":3600000000000,)"
      R"("last_log_cleanup_time":"2026-01-02T03:04:05Z","log_cleanup_next_trigger":86400000000000,)"
      R"("log_cleanup_older_than":604800000000000,"max_num_files":5,"compression_type":1},)"
      R"("log_upload_config":{"auto":true,"duration_sec":3600,"last_trigger":"","next_trigger":""}}}})";
  auto rc = common::Decode<common::RemoteConfig>(text);
  ASSERT_TRUE(rc) << rc.error().Text();
  // The count comes first because operator[] below would insert a missing name and hide its
  // absence.
  ASSERT_EQ(rc->LoggerConfig.count("ui"), 1u);
  const auto& ui = rc->LoggerConfig["ui"];
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->LogDir, "C:/ProgramData/Talvo/logs");
  EXPECT_EQ(ui->LogFilePrefix, "talvo-ui");
  EXPECT_EQ(ui->LogLevel, logger::DebugLevel);
  ASSERT_TRUE(ui->LogRotationConfig);
  EXPECT_EQ(ui->LogRotationConfig->MaxNumFiles, 5);
  ASSERT_TRUE(ui->LogUploadConfig);
  EXPECT_EQ(ui->LogUploadConfig->DurationSec, 3600);
  // Equality of the full text also covers the null error table, server list and whats_new, and the
  // absence of an exclude list, which is empty.
  EXPECT_EQ(base::Json(*rc).dump(), text);

  // A settings record of the wrong form fails the whole document; an empty
  // table is left out.
  EXPECT_FALSE(common::Decode<common::RemoteConfig>(R"({"logger_config":{"ui":{"log_level":"loud"}}})"));
  // A number where the directory's text belongs; the line before has the right kind but an unknown
  // level.
  EXPECT_FALSE(common::Decode<common::RemoteConfig>(R"({"logger_config":{"ui":{"log_dir":7}}})"));
  EXPECT_EQ(base::Json(common::RemoteConfig{}).dump().find("logger_config"), std::string::npos);
}

TEST(Records, FreeFormValuesAndFloatsAreWrittenAsGoWritesThem) {
  // Whole floating-point numbers have no fraction; objects held as any JSON
  // value are written with their keys sorted at every level.
  auto s = common::Decode<common::TaleServer>(
      R"({"id":1,"ln":-71.0,"lt":42.25,"x":1,"y":0,"dnsiparr":"10.0.0.53","tenant":{"b":1.0,"a":{"d":2,"c":[{"z":1,"y":2.5}]}}})");
  ASSERT_TRUE(s) << s.error().Text();
  std::string out = base::Json(*s).dump();
  // The neighbouring keys and the commas belong to the search text, so a number written as -71.0
  // would not match.
  EXPECT_NE(out.find(R"("ln":-71,"loadfactor":0,"lt":42.25,)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("x":1,"y":0,)"), std::string::npos) << out;
  // The object inside the list has to be sorted as well, which needs the conversion to pass
  // through arrays.
  EXPECT_NE(out.find(R"("tenant":{"a":{"c":[{"y":2.5,"z":1}],"d":2},"b":1},)"), std::string::npos) << out;

  common::ClientEvent ev;
  ev.AddlInfo = {{"m", base::Json::parse(R"({"q":3.0,"p":"x"})")}};
  // Additional information takes another path in the writer, yet must give the same form: 3.0
  // becomes 3 and p precedes q.
  EXPECT_NE(base::Json(ev).dump().find(R"("addl_info":{"m":{"p":"x","q":3}})"), std::string::npos);
}

TEST(Records, GetErrMsg) {
  auto rc = common::Decode<common::RemoteConfig>(Golden("remote_config.json"));
  ASSERT_TRUE(rc);
  struct Case {
    base::Json code;
    std::string want;
  } cases[] = {
      {404, "Server not found"},  // an integer finds the key written as digits
      {"404", "Server not found"},
      {500, ""},  // entry with an empty user message
      {401, ""},  // unknown code
  };
  for (const auto& c : cases) EXPECT_EQ(rc->GetErrMsg(c.code), c.want) << c.code.dump();
  // With no error table at all the lookup returns an empty text.
  EXPECT_EQ(common::RemoteConfig{}.GetErrMsg(404), "");
}

TEST(Records, GetDnsIps) {
  struct Case {
    base::Json dns;
    std::vector<std::string> want;
    // Whether the guard is expected to log a caught exception for this case.
    bool crash;
  } cases[] = {
      {"10.0.0.53", {"10.0.0.53"}, false},
      {base::Json::array({"10.0.0.53", "10.0.1.53"}), {"10.0.0.53", "10.0.1.53"}, false},
      {53, {}, false},
      {nullptr, {}, false},
      {base::Json::array({"10.0.0.53", 7, "10.0.2.53"}), {"10.0.0.53"}, true},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that a crash line logged by one is not counted for another.
    logger::testing::LogCapture logs{logger::testing::KeepLevel{}};
    common::TaleServer s;
    s.DnsIp = c.dns;
    // In the last case the list stops at the number 7: the address before it is kept and the one
    // after it is not reached.
    EXPECT_EQ(s.GetDnsIps(), c.want) << c.dns.dump();
    bool dumped = false;
    // The guard swallows the exception, so its log line is the visible sign that one was thrown.
    for (auto& l : logs.Lines()) dumped |= l.find("HandleCrash: ") != std::string::npos;
    EXPECT_EQ(dumped, c.crash) << c.dns.dump();
  }
  // A missing key decodes to no value.
  auto s = common::Decode<common::TaleServer>(R"({"name":"x"})");
  // The value is null then, which is neither a list nor a text, so no address results.
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->GetDnsIps().empty());
}

}  // namespace
