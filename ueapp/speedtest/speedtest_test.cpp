// The speed test against its real peers on loopback: the fake cloud over
// HTTPS as the speed-test service and as the report collector, and
// tools/speedsrv stand-ins as the test servers. A ManualClock drives every
// time limit, pause and round trip; the stand-ins' hooks move it by the round
// trip a test wants before they answer.
#include "ueapp/speedtest/speedtest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <numbers>
#include <numeric>
#include <random>
#include <thread>

#include "common/base/clock.h"
#include "common/utils/logger/log.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/speedsrv/speedsrv.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/http.h"
#include "ueapp/common/state.h"
#include "ueapp/speedtest/tcpconn.h"

namespace base {
// Errors in assertion messages.
inline std::ostream& operator<<(std::ostream& o, const Error& e) { return o << e.Text(); }
}  // namespace base

namespace speedtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Pure functions ----

TEST(SpeedTestPure, IgnoreIds) {
  // The limits of an unsigned 32-bit id are in the table: 4294967295 is kept and 4294967296
  // dropped. The last row shows how strict a piece is: a leading space, a minus, a plus and an
  // empty piece are each left out, so 9 alone remains.
  struct Case {
    std::string text;
    std::set<uint32_t> want;
  } cases[] = {
      {"12,abc,34", {12, 34}}, {"", {}}, {"7", {7}}, {"4294967295,4294967296", {4294967295u}}, {" 5,-1,+2,,9", {9}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIgnoreIDs(c.text), c.want) << c.text;
}

// Haversine results against known arcs. One degree of a great circle on the 6371 km sphere is 6371
// * pi / 180, about 111.19 km, so the tight 1e-9 tolerance also pins the radius; the city pair
// gets 1 km of slack.
TEST(SpeedTestPure, Distance) {
  EXPECT_DOUBLE_EQ(Distance(10, 20, 10, 20), 0);
  // One degree of latitude on the 6371 km sphere.
  EXPECT_NEAR(Distance(0, 0, 1, 0), 6371 * std::numbers::pi / 180, 1e-9);
  // Berlin to Paris, about 878 km.
  EXPECT_NEAR(Distance(52.52, 13.405, 48.8566, 2.3522), 877.5, 1.0);
}

TEST(SpeedTestPure, BlockSizing) {
  // The next size is size * 5 s / elapsed, cut to whole bytes. 4096 bytes in 10 ms give 4096 * 500
  // = 2048000, and in 100 us 204800000, which is capped at 33554432. At 15 s the result is 4096 /
  // 3 = 1365 and the block is not the last, because the limit must be exceeded; 16 s does that.
  struct Case {
    uint64_t size;
    base::Duration elapsed;
    uint64_t rate, next;
    bool last;
  } cases[] = {
      {4096, 10 * base::Millisecond, 3276800, 2048000, false},
      {4096, 1 * base::Millisecond, 32768000, 20480000, false},
      {4096, 100 * base::Microsecond, 327680000, maxTransferSize, false},
      {maxTransferSize, 100 * base::Microsecond, 2684354560000, maxTransferSize, true},
      {4096, 16 * base::Second, 2048, 1280, true},
      {4096, 15 * base::Second, 2184, 1365, false},
      // A block of 0 ns counts as 1 ns: a finite rate.
      {4096, base::Duration::zero(), 4096ull * 8 * 1000000000, maxTransferSize, false},
      // A computed size of 0 starts again at 4096.
      {1, 10 * base::Second, 0, startBlockSize, false},
  };
  // The three functions are checked on the same size and time, since a transfer loop uses them
  // together: the rate of the block just done, the size of the next one, and whether to stop.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " in " << c.elapsed.count() << " ns");
    EXPECT_EQ(calcRate(c.size, c.elapsed), c.rate);
    EXPECT_EQ(calcNextSize(c.size, c.elapsed), c.next);
    EXPECT_EQ(isLastBlock(c.size, c.elapsed, speedTestDuration), c.last);
  }
}

// The reason follows the catalogue error a failure carries, however deeply
// it is wrapped; a text that merely reads like one decides nothing.
TEST(SpeedTestPure, Reasons) {
  using base::Error;
  // Each of the three causes stands for one reason. The catalogue error goes in as the cause,
  // which is what ReasonFor matches; the text beside it only imitates a real message.
  const Error headers = Error::Wrap(
      "Get \"x\": context deadline exceeded (Client.Timeout exceeded while awaiting headers): t", common::ErrClientTimeout);
  const Error noAddr =
      Error::Wrap("write tcp 1.2.3.4:5->6.7.8.9:10: can\u2019t assign requested address", ErrAddrNotAvailable);
  const Error ioTimeout = Error::Wrap("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout", ErrIOTimeout);
  // The rows come in two kinds: errors that carry a catalogue cause, one of them two wraps deep,
  // and errors that only repeat the same text. The second kind must give Success, so a change to
  // text matching would show up here.
  struct Case {
    const char* name;
    Error err;
    Reason want;
  } cases[] = {
      {"no error", Error(), Success},
      {"client time-out", headers, FailedToGetServer},
      {"client time-out under the list's wrap", Error::Wrap("Failed to get server list configuration..ERROR: x", headers),
       FailedToGetServer},
      {"write without a local address", Error::Wrap("DownloadTest Failed ERROR[x]", noAddr), FailedToWriteToSocket},
      {"deadline", Error::Wrap("Latency Test Failed..ERROR: x", ioTimeout), FailedIOTimeout},
      {"the text alone", Error::New("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout"), Success},
      {"the catalogue text alone", Error::New(common::ErrClientTimeout.Text()), Success},
      {"another failure", Error::New("Failed to perform latency test on closest servers"), Success},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasonFor(c.err), c.want) << c.name;
  // Two failures reported as one keep the cause that names a reason first.
  const Error plain = Error::New("Failed to get OK on upload");
  // Addresses are compared because FirstReasonOf returns a reference to one of its arguments, not
  // a copy. The lower reason number wins whichever side it is on: 2 (write) beats 3 (time-out) in
  // both orders, and 1 (no server) beats 3.
  EXPECT_EQ(&FirstReasonOf(ioTimeout, noAddr), &noAddr);
  EXPECT_EQ(&FirstReasonOf(noAddr, ioTimeout), &noAddr);
  EXPECT_EQ(&FirstReasonOf(ioTimeout, headers), &headers);
  EXPECT_EQ(&FirstReasonOf(ioTimeout, ioTimeout), &ioTimeout);
  // An error without a reason gives way to one that has a reason, even when it is the first
  // argument. When neither has one, the first argument comes back.
  EXPECT_EQ(&FirstReasonOf(plain, ioTimeout), &ioTimeout);
  EXPECT_EQ(&FirstReasonOf(plain, plain), &plain);
}

// PONG needs exactly one signed 64-bit decimal after it, while blanks around the fields are
// tolerated.
TEST(SpeedTestPure, AnswerLines) {
  for (const char* ok : {"PONG 1", "PONG 1\n", "PONG 1\n\n", "PONG -9223372036854775808", "PONG +5", " PONG\t7 "}) {
    EXPECT_TRUE(IsPongLine(ok)) << ok;
  }
  // 9223372036854775808 is one above the largest int64, so it is refused as overflow, whereas the
  // smallest int64 is accepted above. Hex, fractions, lower case and a second number are refused
  // too.
  for (const char* bad :
       {"PONG x", "PONG", "PANG 1", "PONG 1 2", "", "PONG 9223372036854775808", "pong 1", "PONG 0x10", "PONG 1.5"}) {
    EXPECT_FALSE(IsPongLine(bad)) << bad;
  }
  EXPECT_TRUE(IsOkLine("OK 4096 12\n"));
  // The blank after OK is part of the prefix, so a bare OK with a line feed does not count as an
  // answer.
  EXPECT_FALSE(IsOkLine("OK\n"));
  EXPECT_FALSE(IsOkLine("NO 4096 1\n"));
}

TEST(SpeedTestPure, LatencyFigures) {
  std::vector<base::Duration> rtts;
  // Twenty round trips from 30.7 to 49.7 ms. The 0.7 ms makes the rounding visible: cut to whole
  // milliseconds first, they sum to 790 and average 39.5, giving 39; averaging the uncut values
  // would give 40.2 and so 40.
  for (int ms = 30; ms < 50; ++ms) rtts.push_back(ms * base::Millisecond + 700 * base::Microsecond);
  // The input is out of order, so the figures may not rely on sorted round trips. The fixed seed
  // keeps a failure repeatable.
  std::shuffle(rtts.begin(), rtts.end(), std::mt19937(7));
  const Latency l = LatencyFigures(rtts);
  EXPECT_EQ(l.Min, 30u);
  EXPECT_EQ(l.Max, 49u);
  EXPECT_EQ(l.Average, 39u);
  // With an even count there are two middle values, 39 and 40 after truncation; the expected
  // median is the upper one, not their mean.
  EXPECT_EQ(l.Median, 40u);
  rtts[3] = 900 * base::Microsecond;  // under 1 ms: 0, and the minimum
  EXPECT_EQ(LatencyFigures(rtts).Min, 0u);
}

TEST(SpeedTestPure, DataBlock) {
  const std::string& b = DataBlock();
  ASSERT_EQ(b.size(), 16384u);
  EXPECT_EQ(b.substr(0, 23), "ABCDEFGHIJABCDEFGHIJABC");
  // The last byte sits at offset 16383, and 16383 % 10 is 3, so the block ends in D, in the middle
  // of the ten-letter pattern.
  EXPECT_EQ(b[16383], 'A' + 16383 % 10);
  EXPECT_EQ(&DataBlock(), &b);  // made once
}

TEST(SpeedTestPure, XmlReaders) {
  // The coordinates 52.5 and 13.25 have exact binary forms, which is why the checks below can
  // compare doubles with plain equality.
  auto c = ParseSettingsXml(speedsrv::SettingsXml("203.0.113.9", 52.5, 13.25, "Test ISP", "12,abc,34"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->Ip, "203.0.113.9");
  EXPECT_EQ(c->Lat, 52.5);
  EXPECT_EQ(c->Long, 13.25);
  EXPECT_EQ(c->ISP, "Test ISP");
  EXPECT_EQ(c->IgnoreIDs, "12,abc,34");
  // Absent attributes read as zero or empty.
  auto bare = ParseSettingsXml("<settings><client ip=\"x\"/></settings>");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->Lat, 0);
  EXPECT_EQ(bare->IgnoreIDs, "");

  // The ispdlavg and threadcount rows name attributes that cconfig does not keep. They must still
  // parse as numbers, so dropping their check as useless would change which answers are accepted.
  struct Bad {
    std::string xml, want;
  } bad[] = {
      {"<settings><client lat=\"north\"/></settings>", "strconv.ParseFloat: parsing \"north\": invalid syntax"},
      {"<settings><client lon=\"1x\"/></settings>", "strconv.ParseFloat: parsing \"1x\": invalid syntax"},
      {"<settings><client ispdlavg=\"fast\"/></settings>", "strconv.ParseFloat: parsing \"fast\": invalid syntax"},
      {"<settings><server-config threadcount=\"many\"/></settings>",
       "strconv.ParseFloat: parsing \"many\": invalid syntax"},
      {"<settings><client ", "XML syntax error"},
      {"", "EOF"},
  };
  for (const auto& b : bad) {
    // The expected text is searched for inside the message instead of compared whole, which leaves
    // room for more detail around it, as in the XML syntax error row.
    auto r = ParseSettingsXml(b.xml);
    ASSERT_FALSE(r) << b.xml;
    EXPECT_NE(r.error().Text().find(b.want), std::string::npos) << r.error();
  }

  auto list =
      ParseServersXml(speedsrv::ServersXml({{.id = 7, .lat = 1.5, .lon = -2, .name = "Here", .host = "127.0.0.1:9"}}));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, 7u);
  EXPECT_EQ((*list)[0].Long, -2);
  EXPECT_EQ((*list)[0].Host, "127.0.0.1:9");
  EXPECT_EQ((*list)[0].Url, "http://127.0.0.1:9/speedtest/upload.php");
  // A bad id or coordinate in one server entry makes the whole list fail. That differs from
  // ParseIgnoreIDs, which skips a bad piece and keeps the rest.
  for (const char* b : {"<settings><servers><server id=\"-1\"/></servers></settings>",
                        "<settings><servers><server id=\"x\"/></servers></settings>",
                        "<settings><servers><server lat=\"?\"/></servers></settings>"}) {
    EXPECT_FALSE(ParseServersXml(b)) << b;
  }
}

TEST(SpeedTestPure, ResultJsonAndCsv) {
  Result r;
  // The header is filled by position, so these values depend on the field order of
  // common::UserReportHeader. Swapping two string fields there would still compile and would show
  // up in the JSON check below.
  r.UserReportHeader = {"Thu Jan 01 00:00:00 UTC 2026",
                        "imsi-001010000000001",
                        "u1",
                        "s1",
                        "198.51.100.2",
                        "Berlin",
                        "0.12.89",
                        "Windows Desktop",
                        "yes",
                        "edge-1"};
  r.Status = "Success";
  r.Reason = 0;
  r.Stats.SourceName = "Test ISP";
  r.Stats.SourceIP = "203.0.113.9";
  r.Stats.ServerName = "Loopback Here Testland";
  // Distances are cut to two decimals, not rounded: 12.3456 becomes 12.34.
  r.Stats.ServerDistance = common::TruncatedFloat64(12.3456);
  r.Stats.Latency = {39, 40, 30, 49};
  r.Stats.DownloadSpeed = common::ToMbpsFloat64(10485760);
  // One bit per second less than 1048576 gives 0.999..., which is cut to 0.99. Rounding would
  // report 1, so this value guards the truncation, while 10485760 gives exactly 10.
  r.Stats.UploadSpeed = common::ToMbpsFloat64(1048575);
  auto json = r.JSONMarshal();
  ASSERT_TRUE(json);
  // The whole string is compared, so key order and spelling are fixed for whoever reads the
  // report. User data, status and stats lie side by side in one flat object; Latency is the one
  // nested object.
  EXPECT_EQ(*json,
            R"({"timestamp":"Thu Jan 01 00:00:00 UTC 2026","supi":"imsi-001010000000001","id":"u1","session_id":"s1",)"
            R"("user_ip":"198.51.100.2","user_city":"Berlin","client_version":"0.12.89","client_os":"Windows Desktop",)"
            R"("VpnConnected":"yes","VpnServer":"edge-1","Status":"Success","Reason":0,"SourceName":"Test ISP",)"
            R"("SourceIP":"203.0.113.9","ServerName":"Loopback Here Testland","ServerDistance":12.34,)"
            R"("Latency":{"Average":39,"Median":40,"Min":30,"Max":49},"DownloadSpeed":10,"UploadSpeed":0.99})");
  // The CSV columns differ from the JSON keys: the names are in lower case with underscores, the
  // latency figures are flattened, and SourceName, SourceIP and ServerName are absent. The 19
  // names must stay in step with the 19 values of the row below.
  EXPECT_EQ(GetSpeedTestCsvHeader(),
            "timestamp,supi,id,session_id,user_ip,user_city,client_version,client_os,vpn_connected,vpn_server,"
            "status,reason,server_distance,latency_average,latency_median,latency_min,latency_max,download_speed,"
            "upload_speed");
  auto csv = r.GetCsvData();
  ASSERT_TRUE(csv);
  EXPECT_EQ(*csv,
            "Thu Jan 01 00:00:00 UTC 2026,imsi-001010000000001,u1,s1,198.51.100.2,Berlin,0.12.89,Windows Desktop,"
            "yes,edge-1,Success,0,12.34,39,40,30,49,10,0.99\n");
}

TEST(SpeedTestPure, Setters) {
  common::UserInfo info;
  info.Supi = "old";
  info.UserCity = "Berlin";
  auto c = NewSpeedTestConfig();
  // WithUserInfo replaces the whole user record, so it has to come before the setters of single
  // fields; called last, it would bring back the old Supi. UserCity has no setter in the chain and
  // must survive from the record.
  c.WithUserInfo(info)
      .WithSupi("imsi-1")
      .WithUserId("u")
      .WithUserIp("1.2.3.4")
      .WithVpnServer("e")
      .WithVpnConnected(true)
      .WithIPv6(true)
      .WithSendReport(true);
  EXPECT_EQ(c.UserInfo.Supi, "imsi-1");
  EXPECT_EQ(c.UserInfo.UserCity, "Berlin");
  EXPECT_EQ(c.UserInfo.UserId, "u");
  EXPECT_EQ(c.UserInfo.UserIp, "1.2.3.4");
  EXPECT_EQ(c.VpnServer, "e");
  EXPECT_TRUE(c.VpnConnected && c.IPv6 && c.SendReport);
}

// ---- Against the peers ----

class SpeedTestPeers : public ::testing::Test {
 protected:
  // The manual clock is installed before any peer starts, so deadlines and round trips measured
  // afterwards refer to it. The CA file of the throwaway PKI becomes the client's CA path, which
  // lets requests to the fake cloud pass certificate verification.
  void SetUp() override {
    dir_ = testpeers::TestDir("speedtest_");
    fs::create_directories(dir_);
    pki_ = fakecloud::TestPki::Make(dir_.string());
    clock_ = std::make_shared<base::ManualClock>();
    base::SetClock(clock_);
    logs_ = std::make_shared<logger::MemoryOutput>();
    oldOut_ = logger::SetOutput(logs_);
    common::TalClClientCACertPath.Set(pki_.ca_file);
  }
  // Peers are stopped before the clock and log output are put back, because their hooks run on the
  // peers' side and move the clock. The URLs, time limit, CA path and clock are process-wide, so a
  // value left behind would leak into the next test.
  void TearDown() override {
    for (auto& s : servers_) s->Stop();
    if (cloud_) cloud_->Stop();
    logger::SetOutput(oldOut_);
    ServiceURL.Set("");
    GetTimeout.Set(base::Second * 5);
    common::TalClServer.Set(common::kDefaultTalClServer);
    common::TalClClientCACertPath.Set("");
    base::SetClock(nullptr);
    fs::remove_all(dir_);
  }

  // A stand-in whose answers to PING come after `rtt` of clock time.
  speedsrv::Server& Stand(speedsrv::Fault f = speedsrv::Fault::None, base::Duration rtt = base::Millisecond) {
    servers_.push_back(std::make_unique<speedsrv::Server>(f));
    speedsrv::Server& s = *servers_.back();
    auto clock = clock_;
    // The clock moves before the answer is sent, so the client sees exactly `rtt` between its
    // probe and the reply, whatever the machine's load. The hook holds its own shared pointer to
    // the clock. A later SetBeforeAnswer by a test takes the place of this hook.
    s.SetBeforeAnswer([clock, rtt](const std::string& line) {
      if (line.starts_with("PING")) clock->Advance(rtt);
    });
    s.Start();
    return s;
  }

  // The fake cloud as the speed-test service and the collector.
  // With `delay`, the settings answer is held back that long (real time).
  void Cloud(std::string settings, std::string servers, int status = 200, std::chrono::milliseconds delay = 0ms) {
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    // The status and delay apply to the settings request alone; the server list is answered with
    // 200 at once.
    cloud_->Handle("GET", "/speedtest-config.php", [settings, status, delay](const fakecloud::Request&) {
      fakecloud::Reply r{status, settings, "text/xml"};
      r.delay = delay;
      return r;
    });
    cloud_->Handle("GET", "/speedtest-servers-static.php", [servers](const fakecloud::Request& r) {
      // A wrong query gets status 400, so a test that succeeds in discovery also proves that the
      // client sent this exact query.
      if (r.query != "x=whysosad") return fakecloud::Reply{400, "bad query"};
      return fakecloud::Reply{200, servers, "text/xml"};
    });
    cloud_->Handle("POST", "/streport", [](const fakecloud::Request&) { return fakecloud::Reply{200, ""}; });
    cloud_->Start();
    // One fake cloud plays both roles. Pointing both URLs at it lets a test compare the discovery
    // requests and the posted report in one place.
    ServiceURL.Set(cloud_->HostUrl(""));
    common::TalClServer.Set(cloud_->HostUrl(""));
  }

  // Server-list entries for the stand-ins, the i-th (i+1) km north of the client at 0,0.
  std::vector<speedsrv::ServerEntry> Entries() {
    std::vector<speedsrv::ServerEntry> out;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      // The latitude turns a distance on the sphere back into degrees: 1 km is 180 / (pi * 6371),
      // about 0.008993 degrees. Distance() from 0,0 then gives whole kilometres up to
      // floating-point error.
      out.push_back({.id = static_cast<uint32_t>(i + 1),
                     .lat = (i + 1) * 180.0 / (std::numbers::pi * 6371),
                     .lon = 0,
                     .name = "S" + std::to_string(i + 1),
                     .host = servers_[i]->HostPort()});
    }
    return out;
  }

  // A candidate made by hand with just a name and an address, which lets the protocol tests skip
  // discovery.
  Testserver At(const speedsrv::Server& s) {
    Testserver t;
    t.Name = "T";
    t.Host = s.HostPort();
    return t;
  }

  // Runs `fn` on a task of its own and moves the clock by `step` until it ends.
  template <typename F>
  auto Drive(F fn, base::Duration step) {
    // The explicit async policy matters: a deferred task would never become ready in the loop
    // below, which would spin forever. The clock jumps one step per 10 ms of real waiting and may
    // overshoot, so this suits time-outs and pauses but not exact durations.
    auto fut = std::async(std::launch::async, fn);
    while (fut.wait_for(10ms) != std::future_status::ready) clock_->Advance(step);
    return fut.get();
  }

  // Finds a piece of text in one captured line; a text spread over two log lines is not found.
  bool Logged(const std::string& text) {
    for (const auto& l : logs_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path dir_;
  fakecloud::TestPki pki_;
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<logger::MemoryOutput> logs_;
  // The output that was active before the test, kept so that TearDown can hand it back.
  std::shared_ptr<logger::Output> oldOut_;
  std::vector<std::unique_ptr<speedsrv::Server>> servers_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
};

TEST_F(SpeedTestPeers, ProbeAnswers) {
  struct Case {
    speedsrv::Fault fault;
    std::string want;  // "" = accepted
  } cases[] = {
      {speedsrv::Fault::None, ""},
      {speedsrv::Fault::PongWord, "Invalid server response"},
      {speedsrv::Fault::PongAlone, "Invalid server response"},
      {speedsrv::Fault::Pang, "Invalid server response"},
      {speedsrv::Fault::Refuse, "Timeout"},
  };
  for (const auto& c : cases) {
    Testserver t = At(Stand(c.fault, 7 * base::Millisecond));
    auto r = t.MedianPing(5);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, 7 * base::Millisecond);
      EXPECT_EQ(t.Latency, 7 * base::Millisecond);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
      // A failed probe must leave Latency untouched, so a server that did not answer cannot carry
      // a half-measured value.
      EXPECT_EQ(t.Latency, base::Duration::zero());
    }
  }
  // The probe lines carry the clock's time in milliseconds.
  const auto cmds = servers_[0]->Commands();
  ASSERT_EQ(cmds.size(), 5u);
  // A fresh ManualClock gives the start time, which relies on default-made clocks beginning at the
  // same moment as the fixture's. The five lines then carry start + 0, 7, 14, 21 and 28, because
  // the hook adds 7 ms per probe.
  const auto start =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::ManualClock().Now().time_since_epoch()).count();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cmds[i], "PING " + std::to_string(start + 7 * i));
}

TEST_F(SpeedTestPeers, ProbeCountLimit) {
  Testserver t = At(Stand());
  // Sixty is the largest accepted count. The single connection checked at the end also shows that
  // the sixty probes share one connection.
  auto sixty = t.Ping(60);
  ASSERT_TRUE(sixty) << sixty.error();
  EXPECT_EQ(sixty->size(), 60u);
  auto more = t.Ping(61);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Text(), "requested ping count too high");
  EXPECT_EQ(servers_[0]->Connections(), 1u);  // the refused count made no connection
}

TEST_F(SpeedTestPeers, SilentProbeTimesOutOnTheClock) {
  Testserver t = At(Stand(speedsrv::Fault::Silent));
  auto r = Drive([&] { return t.Ping(1); }, base::Second);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error();
}

TEST_F(SpeedTestPeers, CandidateWalk) {
  // Order of first contact across the stand-ins.
  std::mutex mu;
  std::vector<std::string> contacted;
  auto server = [&](const std::string& name, speedsrv::Fault f, base::Duration rtt) {
    speedsrv::Server& s = Stand(f, rtt);
    auto clock = clock_;
    s.SetBeforeAnswer([&, name, clock, rtt](const std::string&) {
      {
        std::lock_guard l(mu);
        if (std::find(contacted.begin(), contacted.end(), name) == contacted.end()) contacted.push_back(name);
      }
      clock->Advance(rtt);
    });
    Testserver t = At(s);
    t.Name = name;
    return t;
  };
  {
    SCOPED_TRACE("nearest first");
    Config c;
    auto far = server("far", speedsrv::Fault::None, 5 * base::Millisecond);
    auto near = server("near", speedsrv::Fault::None, 9 * base::Millisecond);
    far.Distance = 10;
    near.Distance = 3;
    c.Servers = {far, near};
    // autoGetTestServers walks the servers in the order it is given and does not look at Distance.
    // The sort here does what populateServers does in real discovery.
    std::sort(c.Servers.begin(), c.Servers.end(), [](auto& a, auto& b) { return a.Distance < b.Distance; });
    auto r = autoGetTestServers(c);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(contacted, (std::vector<std::string>{"near", "far"}));
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Name, "far");  // sorted by latency
  }
  {
    SCOPED_TRACE("A failing, B 40 ms, C 20 ms");
    Config c;
    // Elements of a braced list are evaluated from left to right, so the candidates are walked as
    // A, B, C. A's single failure is skipped over, and the two answers are ordered by latency: C
    // with 20 ms, then B with 40 ms.
    c.Servers = {server("A", speedsrv::Fault::Pang, 0ms), server("B", speedsrv::Fault::None, 40 * base::Millisecond),
                 server("C", speedsrv::Fault::None, 20 * base::Millisecond)};
    auto r = autoGetTestServers(c);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Name, "C");
    EXPECT_EQ((*r)[0].Latency, 20 * base::Millisecond);
  }
  {
    SCOPED_TRACE("four failures, two answering, a fifth failure, more");
    Config c;
    for (int i = 0; i < 4; ++i) c.Servers.push_back(server("f" + std::to_string(i), speedsrv::Fault::Refuse, 0ms));
    c.Servers.push_back(server("slow", speedsrv::Fault::None, 50 * base::Millisecond));
    c.Servers.push_back(server("fast", speedsrv::Fault::None, 10 * base::Millisecond));
    // This is the fifth failure, which reaches maxFailureCount and ends the walk at once. The two
    // answers found so far are still returned, but in walk order: 50 ms stands before 10 ms.
    c.Servers.push_back(server("f4", speedsrv::Fault::PongAlone, 0ms));
    c.Servers.push_back(server("after", speedsrv::Fault::None, 1 * base::Millisecond));
    auto r = autoGetTestServers(c);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Name, "slow");  // distance order, not latency
    EXPECT_EQ((*r)[1].Name, "fast");
    EXPECT_EQ(servers_.back()->Connections(), 0u);
  }
  {
    SCOPED_TRACE("seven servers, the nearest five failing");
    const std::size_t first = servers_.size();
    Config c;
    for (int i = 0; i < 5; ++i) c.Servers.push_back(server("x" + std::to_string(i), speedsrv::Fault::Refuse, 0ms));
    c.Servers.push_back(server("sixth", speedsrv::Fault::None, 1 * base::Millisecond));
    c.Servers.push_back(server("seventh", speedsrv::Fault::None, 1 * base::Millisecond));
    // Five failures with no answer end the walk in an error, even though two working servers would
    // have come next.
    auto r = autoGetTestServers(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Failed to perform latency test on closest servers");
    EXPECT_EQ(servers_[first + 5]->Connections(), 0u);
    EXPECT_EQ(servers_[first + 6]->Connections(), 0u);
  }
}

TEST_F(SpeedTestPeers, Discovery) {
  Stand(speedsrv::Fault::None, 30 * base::Millisecond);  // 1 km, id 1
  Stand(speedsrv::Fault::None, 10 * base::Millisecond);  // 2 km, id 2
  Stand(speedsrv::Fault::None, 20 * base::Millisecond);  // 3 km, id 3
  // The ignore list drops id 2 and skips the unreadable piece. The ignored server has the lowest
  // latency of the three, so a broken filter would change the winner below.
  Cloud(speedsrv::SettingsXml("203.0.113.9", 0, 0, "Test ISP", "2,abc"), speedsrv::ServersXml(Entries()));
  auto cfg = GetConfig();
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->IP, "203.0.113.9");
  EXPECT_EQ(cfg->ISP, "Test ISP");
  ASSERT_EQ(cfg->Servers.size(), 2u);  // id 2 ignored
  EXPECT_EQ(cfg->Servers[0].Name, "S1");
  EXPECT_NEAR(cfg->Servers[0].Distance, 1.0, 1e-9);
  EXPECT_EQ(cfg->Servers[1].Name, "S3");
  EXPECT_EQ(cfg->Servers[1].URLs.size(), 2u);
  EXPECT_TRUE(Logged("client config: {203.0.113.9 0 0 Test ISP}"));
  // Both requests carry the user agent.
  for (const auto& r : cloud_->Requests()) {
    EXPECT_EQ(r.Header("User-Agent"), kUserAgent) << r.path;
  }

  // This runs discovery again from the start and then probes the candidates. Of the two left, the
  // farther one wins, since distance decides who is probed and latency decides who is chosen.
  auto best = getBestTestServer();
  ASSERT_TRUE(best) << best.error();
  EXPECT_EQ(best->second.Name, "S3");  // 20 ms beats 30 ms
  EXPECT_TRUE(Logged("Gathering server list and testing..."));
  EXPECT_TRUE(Logged("2 Closest responding servers"));
  EXPECT_EQ(servers_[1]->Connections(), 0u);
}

TEST_F(SpeedTestPeers, DiscoveryFailures) {
  Stand();
  const std::string servers = speedsrv::ServersXml(Entries());
  // The wording shows where discovery stopped. Trouble fetching or reading the configuration is
  // wrapped with the "Failed to get server list configuration" prefix, while a good configuration
  // that leaves no usable server gives its own message.
  struct Case {
    std::string name, settings, servers;
    int status;
    std::string want;
  } cases[] = {
      {"bad lat", "<settings><client ip=\"1.2.3.4\" lat=\"abc\"/></settings>", servers, 200,
       "Failed to get server list configuration..ERROR: strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"404", "", servers, 404, "Failed to get server list configuration..ERROR: Invalid status 404"},
      {"all ignored", speedsrv::SettingsXml("1.2.3.4", 0, 0, "i", "1"), servers, 200, "No acceptable servers found"},
      {"empty list", speedsrv::SettingsXml("1.2.3.4", 0, 0, "i", ""), "<settings><servers/></settings>", 200,
       "No acceptable servers found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cloud(c.settings, c.servers, c.status);
    auto r = getBestTestServer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // The next round puts a new cloud in place of this one, so this one is stopped first.
    cloud_->Stop();
  }
  ServiceURL.Set("");
  auto none = getBestTestServer();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "Failed to get server list configuration..ERROR: speed-test service not configured");
}

TEST_F(SpeedTestPeers, DiscoveryRequestTimeLimit) {
  Stand();
  // The settings answer is held back for 1000 ms of real time, five times the request limit set
  // below, so the client gives up before the headers arrive.
  Cloud(speedsrv::SettingsXml("1.2.3.4", 0, 0, "i", ""), speedsrv::ServersXml(Entries()), 200, 1000ms);
  GetTimeout.Set(200 * base::Millisecond);
  auto r = getBestTestServer();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("Timeout exceeded while awaiting headers"), std::string::npos) << r.error();
  // The time-out is wrapped on its way out of discovery; the reason must still be found through
  // the wrap.
  EXPECT_EQ(ReasonFor(r.error()), FailedToGetServer);
}

TEST_F(SpeedTestPeers, PlainHttpOnlyWhenAsked) {
  Stand();
  Cloud(speedsrv::SettingsXml("1.2.3.4", 0, 0, "i", ""), speedsrv::ServersXml(Entries()));
  // The HTTPS service is verified: without the CA file the request fails.
  common::TalClClientCACertPath.Set("");
  EXPECT_FALSE(GetConfig());
  common::TalClClientCACertPath.Set(pki_.ca_file);
  EXPECT_TRUE(GetConfig());
  // A plain server is reached only through an "http" URL.
  fakecloud::FakeCloud plain{fakecloud::TestPki{}};
  plain.Handle("GET", "/speedtest-config.php", [](const fakecloud::Request&) {
    return fakecloud::Reply{200, "<settings><client ip=\"1.1.1.1\"/></settings>"};
  });
  plain.Handle("GET", "/speedtest-servers-static.php", [](const fakecloud::Request&) {
    // An empty server list is not an error for GetConfig. It turns into "No acceptable servers
    // found" only in getBestTestServer.
    return fakecloud::Reply{200, "<settings><servers/></settings>"};
  });
  plain.Start();
  ServiceURL.Set(plain.Url(""));
  auto cfg = GetConfig();
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(cfg->IP, "1.1.1.1");
  // The same plain port under an https URL must fail: the client may not fall back to plain HTTP
  // when the TLS handshake does not succeed.
  ServiceURL.Set("https://127.0.0.1:" + std::to_string(plain.Port()));
  EXPECT_FALSE(GetConfig());
  // This server is local to the test, so TearDown does not know it and it is stopped here.
  plain.Stop();
}

// Hooks that make each block take `block` of clock time. A download's clock
// starts after its command is written, so the hook waits a moment of real
// time before moving the clock.
void BlockTime(speedsrv::Server& s, const std::shared_ptr<base::ManualClock>& clock, base::Duration rtt,
               base::Duration block) {
  s.SetBeforeAnswer([clock, rtt, block](const std::string& line) {
    if (line.starts_with("PING")) return clock->Advance(rtt);
    if (line.starts_with("DOWNLOAD")) std::this_thread::sleep_for(50ms);
    clock->Advance(block);
  });
}

TEST_F(SpeedTestPeers, UploadBlocks) {
  speedsrv::Server& s = Stand();
  BlockTime(s, clock_, 0ms, 5 * base::Second);  // each block 5 s: the size stays 4096
  Testserver t = At(s);
  auto rate = t.Upstream(speedTestDuration);
  ASSERT_TRUE(rate) << rate.error();
  // 4096 bytes in 5 s are 6553.6 bit/s, cut to 6553.
  EXPECT_EQ(*rate, 4096u * 8 / 5);
  ASSERT_TRUE(s.WaitForCommands(9));
  const auto cmds = s.Commands();
  ASSERT_EQ(cmds.size(), 9u);  // 8 blocks and QUIT
  EXPECT_EQ(cmds[0], "UPLOAD 4096 0");
  EXPECT_EQ(cmds[8], "QUIT");
  // The announced size includes the command line itself. "UPLOAD 4096 0" and its line feed take 14
  // bytes, which leaves 4096 - 14 = 4082 bytes of payload in each of the eight blocks.
  EXPECT_EQ(s.PayloadBytes(), 8u * 4082);
  const std::string payload = s.Payload();
  ASSERT_GE(payload.size(), 4082u);
  EXPECT_EQ(payload.substr(0, 4082), DataBlock().substr(0, 4082));
}

TEST_F(SpeedTestPeers, DownloadBlocks) {
  speedsrv::Server& s = Stand();
  BlockTime(s, clock_, 0ms, 5 * base::Second);
  Testserver t = At(s);
  auto rate = t.Downstream(speedTestDuration);
  ASSERT_TRUE(rate) << rate.error();
  EXPECT_EQ(*rate, 4096u * 8 / 5);
  ASSERT_TRUE(s.WaitForCommands(5));
  // A block of 5 s is neither over the 15 s limit nor of the largest size, so the count of four
  // ends the direction. With 5 s per block the computed next size stays at 4096.
  EXPECT_EQ(s.Commands(),
            (std::vector<std::string>{"DOWNLOAD 4096", "DOWNLOAD 4096", "DOWNLOAD 4096", "DOWNLOAD 4096", "QUIT"}));
  // Unlike an upload, a download does not count its command line: the full 4096 bytes come back
  // for each block.
  EXPECT_EQ(s.DownloadBytes(), 4u * 4096);
}

TEST_F(SpeedTestPeers, BlockFaults) {
  // Both short downloads stop at half the block, 2048 of 4096 bytes, one through an early line
  // feed and one through a closed connection. They must fail with the byte count instead of giving
  // a rate for a partial block.
  struct Case {
    speedsrv::Fault fault;
    bool down;
    std::string want;  // contained in the error
  } cases[] = {
      {speedsrv::Fault::EarlyLineFeed, true, "Failed entire read: 2048 != 4096"},
      {speedsrv::Fault::CloseMidBlock, true, "Failed entire read: 2048 != 4096"},
      {speedsrv::Fault::NoOk, false, "Failed to get OK on upload"},
      {speedsrv::Fault::Refuse, true, "Timeout"},
      {speedsrv::Fault::Refuse, false, "Timeout"},
  };
  for (const auto& c : cases) {
    Testserver t = At(Stand(c.fault));
    auto r = c.down ? t.Downstream(speedTestDuration) : t.Upstream(speedTestDuration);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error();
  }
  // A silent or short block runs into the 10 s limit of the clock.
  for (auto f : {speedsrv::Fault::Silent, speedsrv::Fault::ShortBlock}) {
    Testserver t = At(Stand(f));
    // Nothing ends these reads except the deadline, so the clock is driven from outside in steps
    // of 1 s until the 10 s limit has passed.
    auto r = Drive([&] { return t.Downstream(speedTestDuration); }, base::Second);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("i/o timeout"), std::string::npos) << r.error();
    EXPECT_EQ(ReasonFor(r.error()), FailedIOTimeout);
  }
}

TEST_F(SpeedTestPeers, LatencyFiguresFromProbes) {
  speedsrv::Server& s = Stand();
  std::vector<int> order(20);
  std::iota(order.begin(), order.end(), 30);
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  auto next = std::make_shared<std::atomic<int>>(0);
  auto clock = clock_;
  // Each probe takes the next of the 20 shuffled round trips, from 30 to 49 ms. Their sum is 790,
  // so the average is 39.5 and is cut to 39; the median is the upper middle value, 40.
  s.SetBeforeAnswer(
      [clock, order, next](const std::string&) { clock->Advance(order[(*next)++ % 20] * base::Millisecond); });
  Testserver t = At(s);
  auto l = testLatency(t);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->Min, 30u);
  EXPECT_EQ(l->Max, 49u);
  EXPECT_EQ(l->Average, 39u);
  EXPECT_EQ(l->Median, 40u);
}

TEST_F(SpeedTestPeers, WholeTestWithReport) {
  speedsrv::Server& s = Stand();
  BlockTime(s, clock_, 20 * base::Millisecond, 5 * base::Second);
  Cloud(speedsrv::SettingsXml("203.0.113.9", 0, 0, "Test ISP", ""), speedsrv::ServersXml(Entries()));
  auto req = NewSpeedTestConfig();
  common::UserInfo info;
  info.Supi = "imsi-001010000000001";
  info.UserId = "u1";
  req.WithUserInfo(info).WithVpnServer("edge-1").WithVpnConnected(false).WithSendReport(true);
  auto [json, err] = req.TrySpeedTest();
  ASSERT_FALSE(err) << err;
  auto j = base::ParseJson(json);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["Status"], "Success");
  EXPECT_EQ((*j)["Reason"], 0);
  // The VPN server was set to "edge-1", but the test ran with the VPN not connected, and then the
  // report says NA instead of the name.
  EXPECT_EQ((*j)["VpnServer"], "NA");
  EXPECT_EQ((*j)["VpnConnected"], "no");
  EXPECT_EQ((*j)["supi"], "imsi-001010000000001");
  // The reported name puts the sponsor first, then name and country, while the logged record below
  // starts with the name.
  EXPECT_EQ((*j)["ServerName"], "Loopback S1 Testland");
  // The expected value goes through the same distance and truncation as the result. A distance a
  // hair under 1 km would be cut to 0.99, so a literal 1 would be fragile.
  EXPECT_EQ((*j)["ServerDistance"], common::TruncatedFloat64(Distance(0, 0, 180.0 / (std::numbers::pi * 6371), 0)));
  EXPECT_EQ((*j)["SourceIP"], "203.0.113.9");
  EXPECT_EQ((*j)["SourceName"], "Test ISP");
  EXPECT_EQ((*j)["Latency"]["Median"], 20);
  // Rates are reported in units of 1048576 bit/s with two decimals, so 6553 bit/s, about 0.006, is
  // cut to 0.
  EXPECT_EQ((*j)["DownloadSpeed"], 0);  // 6553 bit/s
  EXPECT_TRUE(Logged("Test Server Details:[{S1 Loopback Testland"));
  EXPECT_TRUE(Logged("Result: {"));
  // The report is posted by a task of its own after TrySpeedTest has returned, so the test has to
  // wait for it. The body must then equal the returned JSON byte for byte.
  ASSERT_TRUE(cloud_->WaitForRequests("/streport", 1));
  EXPECT_EQ(cloud_->Requests("/streport")[0].body, json);
}

TEST_F(SpeedTestPeers, FailingDirectionsStillMeasureTheOther) {
  struct Case {
    speedsrv::Fault fault;
    std::string want;
  } cases[] = {
      {speedsrv::Fault::EarlyLineFeed, "DownloadTest Failed ERROR[Failed entire read: 2048 != 4096]"},
      {speedsrv::Fault::NoOk, "UploadTest Failed ERROR[Failed to get OK on upload]"},
      {speedsrv::Fault::CloseMidBlock,
       "DownloadTest Failed ERROR[Failed entire read: 2048 != 4096], UploadTest Failed ERROR["},
  };
  for (const auto& c : cases) {
    for (auto& s : servers_) s->Stop();
    servers_.clear();
    speedsrv::Server& s = Stand(c.fault);
    BlockTime(s, clock_, 2 * base::Millisecond, 5 * base::Second);
    Cloud(speedsrv::SettingsXml("203.0.113.9", 0, 0, "Test ISP", ""), speedsrv::ServersXml(Entries()));
    auto r = doSpeedTest();
    ASSERT_FALSE(r);
    // A find from the end limited to position 0 tests for a prefix. In the last case both
    // directions fail and their messages are joined by a comma, the download first.
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error();
    bool uploaded = false;
    // An upload must have been tried in each case, including those where the download failed
    // before it.
    for (const auto& cmd : s.Commands()) uploaded = uploaded || cmd.starts_with("UPLOAD");
    EXPECT_TRUE(uploaded);
    cloud_->Stop();
  }
}

TEST_F(SpeedTestPeers, GivesUpAfterFifteenAttemptsAndReports) {
  Stand();
  // Each settings answer comes after 400 ms against a limit of 100 ms, so no attempt gets past
  // discovery.
  Cloud(speedsrv::SettingsXml("1.2.3.4", 0, 0, "i", ""), speedsrv::ServersXml(Entries()), 200, 400ms);
  GetTimeout.Set(100 * base::Millisecond);
  auto req = NewSpeedTestConfig();
  req.WithVpnServer("edge-1").WithVpnConnected(true).WithSendReport(true);
  // The pauses between attempts follow the manual clock, so the call would hang if nothing moved
  // it.
  auto [json, err] = Drive([&] { return req.TrySpeedTest(); }, base::Second);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Timeout exceeded while awaiting headers"), std::string::npos) << err;
  // Fifteen attempts (a loaded machine may give up some before the request reached the server).
  EXPECT_GE(cloud_->Requests("/speedtest-config.php").size(), 1u);
  auto j = base::ParseJson(json);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["Status"], "Failed");
  // 1 is FailedToGetServer, taken from the last error. The result record is complete after a
  // failure too, with empty names and zero figures.
  EXPECT_EQ((*j)["Reason"], 1);
  EXPECT_EQ((*j)["VpnServer"], "edge-1");
  EXPECT_EQ((*j)["ServerName"], "");
  EXPECT_EQ((*j)["DownloadSpeed"], 0);
  EXPECT_EQ((*j)["Latency"]["Max"], 0);
  // Attempts are numbered from 0 in the log, so the fifteenth and last is Try[14].
  EXPECT_TRUE(Logged("Try[14] Speed Test Failed.. ERROR: "));
  EXPECT_FALSE(Logged("Try[15] Speed Test"));
  EXPECT_TRUE(Logged("Giving up Speed Test after MaxTry[15], err "));
  ASSERT_TRUE(cloud_->WaitForRequests("/streport", 1));
  // The report is sent once for the whole run, not once per failed attempt.
  EXPECT_EQ(cloud_->Requests("/streport").size(), 1u);
  EXPECT_EQ(cloud_->Requests("/streport")[0].body, json);
}

TEST_F(SpeedTestPeers, DeadlineAfterIdleFailsTheNextOperation) {
  speedsrv::Server& s = Stand();
  auto c = TcpConn::Dial(s.HostPort(), base::Second);
  ASSERT_TRUE(c) << c.error();
  (*c)->SetDeadline(base::Second);
  clock_->Advance(2 * base::Second);  // expires while nothing runs
  // The deadline passed while no read or write was running. It must be remembered, so that the
  // next operation fails instead of starting on an expired connection.
  auto w = (*c)->Write("PING 1\n");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Text().find("i/o timeout"), std::string::npos) << w.error();
  // A new deadline after an expiry does not revive a closed connection, and a
  // stale expiry never closes the next connection.
  auto d = TcpConn::Dial(s.HostPort(), base::Second);
  ASSERT_TRUE(d);
  (*d)->SetDeadline(base::Second);
  (*d)->SetDeadline(10 * base::Second);
  // Two seconds pass the first deadline of 1 s but not the 10 s one that replaced it, so the write
  // and read below must still succeed.
  clock_->Advance(2 * base::Second);
  ASSERT_TRUE((*d)->Write("PING 2\n"));
  char buf[64];
  auto n = (*d)->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error();
  // The view is limited to the bytes read, since Read reports a length and the buffer is not set
  // up as a terminated string.
  EXPECT_TRUE(IsPongLine(std::string_view(buf, *n)));
}

}  // namespace
}  // namespace speedtest
