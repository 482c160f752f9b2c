/*
 * Drives the reporting code against a fake HTTPS collector, local sockets and a manual clock. The
 * fixture points the process-wide settings at the fake server and puts them back afterwards, so
 * tests sharing the process do not see each other's setup. Retry waits end when a test advances
 * the clock, while the requests themselves run on real threads; tests therefore wait for a timer,
 * a request or a log line before they count anything. The cases cover event retries and
 * completion, single updates, report transports, the weighted IP vote and the small text and
 * number helpers.
 */
#define ASIO_STANDALONE
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <asio.hpp>
#include <filesystem>
#include <thread>

#include "common/base/clock.h"
#include "common/base/eventually.h"
#include "common/base/task.h"
#include "common/utils/logger/log.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testpeers/testdir.h"
#include "ueapp/common/cloud.h"
#include "ueapp/common/state.h"

namespace {

namespace fs = std::filesystem;

// A fake collector behind TalClServer, a manual clock and captured logs.
class CloudTest : public ::testing::Test {
 protected:
  // The test certificates come first, because both the fake server and the client's CA setting are
  // built from them. The clock and the log output are swapped last, and the old output is kept for
  // TearDown.
  void SetUp() override {
    dir_ = testpeers::TestDir("cloud_test_");
    pki_ = fakecloud::TestPki::Make(dir_.string());
    cloud_ = std::make_unique<fakecloud::FakeCloud>(pki_);
    cloud_->Start();
    common::TalClServer.Set(cloud_->HostUrl(""));
    common::TalClClientCACertPath.Set(pki_.ca_file);
    clock_ = std::make_shared<base::ManualClock>();
    base::SetClock(clock_);
    logs_ = std::make_shared<logger::MemoryOutput>();
    oldOut_ = logger::SetOutput(logs_);
  }
  // Puts the real log output and clock back before the fake server goes away, then resets the
  // shared settings. The directory goes last, once the CA path no longer points into it.
  void TearDown() override {
    logger::SetOutput(oldOut_);
    base::SetClock(nullptr);
    cloud_.reset();
    common::userInfoFunc.Set(nullptr);
    common::Info.Set({});
    common::TalClServer.Set(common::kDefaultTalClServer);
    common::TalClClientCACertPath.Set("");
    fs::remove_all(dir_);
  }
  // Returns the captured lines containing the text anywhere, so callers can match a fragment
  // without the prefix a line may carry.
  std::vector<std::string> Msgs(const std::string& has) {
    std::vector<std::string> out;
    for (auto& l : logs_->Lines())
      if (l.find(has) != std::string::npos) out.push_back(l);
    return out;
  }
  // Polls in real time, every 10 ms for up to 10 s, because retries log from other threads and the
  // manual clock says nothing about when they finish.
  bool WaitForLog(const std::string& has, std::size_t n) {
    return base::Eventually([&] { return Msgs(has).size() >= n; }, std::chrono::seconds(10),
                            std::chrono::milliseconds(10));
  }
  // Decodes the body of the i-th post, counted from 0. A missing request throws from at(), while
  // an undecodable body marks the test as failed and yields an empty event so that the remaining
  // checks still run.
  common::ClientEvent PostedEvent(std::size_t i) {
    auto reqs = cloud_->Requests("/diag/event");
    auto ev = common::Decode<common::ClientEvent>(reqs.at(i).body);
    EXPECT_TRUE(ev);
    return ev ? *ev : common::ClientEvent{};
  }

  fs::path dir_;
  fakecloud::TestPki pki_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<logger::MemoryOutput> logs_;
  // The output that was active before the test; TearDown needs it to undo the capture.
  std::shared_ptr<logger::Output> oldOut_;
};

// ClientVersion stays empty on purpose: tests that want a version either set one or check that the
// code under test fills it in.
common::UserInfo Identity() {
  common::UserInfo u;
  u.Supi = "imsi-001010000000001";
  u.UserId = "alice";
  return u;
}

// One first attempt plus ten retries makes eleven posts. The caller gets the first failure at
// once, before the clock has moved at all.
TEST_F(CloudTest, EventRejectedByCollectorIsRetriedTenTimesThenDropped) {
  cloud_->Handle("POST", "/diag/event", [](const fakecloud::Request&) { return fakecloud::Reply{500, "down"}; });
  common::userInfoFunc.Set([] { return Identity(); });
  common::ClientEvent ev;
  ev.ProcType = "UeEvent";
  ev.Reason = "Registration Reject Received";
  auto st = common::LogEventToRemote(ev);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "LogEventUpdate:Received response with Status[500 Internal Server Error]");
  for (std::size_t i = 1; i <= 10; ++i) {
    // The next timer is set by the thread that ran the failed attempt. Advancing before it exists
    // would use up the time without firing anything, and the retry would then come due too late
    // for the checks below.
    ASSERT_TRUE(clock_->WaitForPending(1)) << "retry " << i;
    // Nine seconds must leave the count at i, and the tenth must bring post i + 1, which pins the
    // wait to 10 s from both sides.
    clock_->Advance(base::Second * 9);
    EXPECT_EQ(cloud_->Requests("/diag/event").size(), i);  // not before 10 s
    clock_->Advance(base::Second);
    ASSERT_TRUE(cloud_->WaitForRequests("/diag/event", i + 1)) << "retry " << i;
  }
  // The eleventh request is recorded before its attempt has handled the reply, so the final log
  // line has to be awaited before anything is counted.
  ASSERT_TRUE(WaitForLog("giving up after 10 retries", 1));
  EXPECT_EQ(Msgs("retrying after 10s").size(), 10u);
  EXPECT_EQ(Msgs("LogEventToRemote: eventReason[Registration Reject Received] eventType[UeEvent] ERROR: "
                 "LogEventUpdate:Received response with Status[500 Internal Server Error].. giving up after 10 retries")
                .size(),
            1u);
  EXPECT_EQ(clock_->Pending(), 0u);
  // A further minute would fire any timer left over; the count staying at 11 shows that the event
  // was dropped for good.
  clock_->Advance(base::Minute);
  EXPECT_EQ(cloud_->Requests("/diag/event").size(), 11u);

  // Every attempt carries the same completed event.
  auto first = PostedEvent(0);
  auto last = PostedEvent(10);
  EXPECT_EQ(first.Info.Supi, "imsi-001010000000001");
  EXPECT_EQ(first.Info.ClientVersion, common::Version.Get());
  EXPECT_EQ(first.Tag, "LogEvent");
  // The first attempt stamps eventTime and the retries carry it along in their copies, which is
  // why the first and the eleventh event can be equal.
  EXPECT_EQ(base::Json(first).dump(), base::Json(last).dump());
}

TEST_F(CloudTest, EventCompletion) {
  cloud_->Handle("POST", "/diag/event", [](const fakecloud::Request&) { return fakecloud::Reply{200, ""}; });
  common::userInfoFunc.Set([] { return Identity(); });

  // Without a client version the identity comes from the hook; an existing
  // eventTime stays, clntversion is always the current version.
  common::ClientEvent a;
  a.Tag = "Mine";
  a.AddlInfo = {{"eventTime", "then"}, {"clntversion", "old"}};
  // The reply has an empty body, which is enough here because LogEventToRemote looks at the status
  // alone.
  ASSERT_TRUE(common::LogEventToRemote(a));
  auto pa = PostedEvent(0);
  EXPECT_EQ(pa.Info.UserId, "alice");
  EXPECT_EQ(pa.Tag, "Mine");
  EXPECT_EQ(pa.AddlInfo["eventTime"], "then");
  EXPECT_EQ(pa.AddlInfo["clntversion"], common::Version.Get());
  EXPECT_EQ(Msgs("LogEventToRemote: event logged").size(), 1u);

  // With a client version the event keeps its own identity and gets a time.
  common::ClientEvent b;
  b.Info.Supi = "imsi-2";
  b.Info.UserId = "bob";
  // A version that is already set keeps the hook from being asked, so "bob" survives although the
  // hook would supply "alice".
  b.Info.ClientVersion = "9.9";
  ASSERT_TRUE(common::LogEventToRemote(b));
  auto pb = PostedEvent(1);
  EXPECT_EQ(pb.Info.UserId, "bob");
  EXPECT_EQ(pb.Info.ClientVersion, "9.9");
  EXPECT_TRUE(pb.AddlInfo.count("eventTime"));
  // No timer is pending after two accepted events, so success schedules nothing.
  EXPECT_EQ(clock_->Pending(), 0u);
}

TEST_F(CloudTest, EventWithoutSupiIsDroppedWithoutErrorOrRetry) {
  // Answers 500 so that a post slipping past the identity check would show up as an error and a
  // pending retry instead of passing unnoticed.
  cloud_->Handle("POST", "/diag/event", [](const fakecloud::Request&) { return fakecloud::Reply{500, ""}; });
  EXPECT_TRUE(common::LogEventToRemote(common::ClientEvent{}));  // no hook: empty identity
  EXPECT_TRUE(cloud_->Requests("/diag/event").empty());
  EXPECT_EQ(clock_->Pending(), 0u);
  EXPECT_EQ(Msgs("SUPI is not set. User might not be verified yet...ignoring event").size(), 1u);
}

TEST_F(CloudTest, LogEventUpdatePostsOnceToTheConfiguredCollector) {
  std::string answer;
  int status = 200;
  // The handler captures both variables by reference, so each case below changes the reply without
  // registering a new handler.
  cloud_->Handle("POST", "/diag/event", [&](const fakecloud::Request&) { return fakecloud::Reply{status, answer}; });

  // Info has not been set yet, so the call has to fail before anything is posted.
  auto noSupi = common::LogEventUpdate("UeEvent", "Failed", "r", "", "d", "", "");
  ASSERT_FALSE(noSupi);
  EXPECT_EQ(noSupi.error().Text(), "LogEventUpdate:SUPI is not set. User might not be verified yet ");
  EXPECT_TRUE(cloud_->Requests("/diag/event").empty());

  auto info = Identity();
  info.ClientVersion = "1.2.3";
  common::Info.Set(info);
  // An err of "x" accepts any error text; it is used for the broken JSON, whose message comes from
  // the parser.
  struct Case {
    int status;
    std::string body;
    std::string err;  // empty: success
  } cases[] = {
      {200, "", "unexpected end of JSON input"},
      {200, R"({"tag":"ok"})", ""},
      {200, "{", "x"},
      {500, "", "LogEventUpdate:Received response with Status[500 Internal Server Error]"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    status = c.status;
    answer = c.body;
    auto st = common::LogEventUpdate("UeEvent", "Failed", "Virtual Interface Detected", "edge-1", "details text",
                                     "1.1.1.1", "2.2.2.2");
    ++n;
    // The count rises by one per call whatever the outcome, so neither a 500 nor an unreadable
    // reply causes a second post.
    EXPECT_EQ(cloud_->Requests("/diag/event").size(), n);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      if (c.err != "x") {
        EXPECT_EQ(st.error().Text(), c.err);
      }
    }
  }
  auto ev = PostedEvent(0);
  EXPECT_EQ(ev.Info.Supi, info.Supi);
  // LogEventUpdate leaves the tag empty, whereas LogEventToRemote would have put "LogEvent" there.
  EXPECT_EQ(ev.Tag, "");
  EXPECT_EQ(ev.TaledgeName, "edge-1");
  // The keys come out in sorted order, not in the order they were given, and there is no eventTime
  // because this path does not add one.
  EXPECT_EQ(base::Json(ev.AddlInfo).dump(),
            R"({"clntversion":")" + common::Version.Get() +
                R"(","details":"details text","ip_after":"2.2.2.2","ip_before":"1.1.1.1"})");
  EXPECT_EQ(clock_->Pending(), 0u);  // never retried
}

// Runs SendReport on a task and drives its 500 ms waits with the clock.
bool RunReport(base::ManualClock& clock, const common::RemoteServer* server, const std::string& data) {
  // SendReport blocks in its waits, so it runs on a task of its own while this thread moves the
  // clock and listens for the result.
  base::Chan<bool> notify(0);
  base::Go([&] { common::SendReport("PingTest", data, server, &notify); });
  for (;;) {
    // Gives the task 20 ms of real time to finish before looking at the clock. Time moves just
    // when a wait is pending, so a send still in progress is left alone; a report that fails five
    // times needs five such advances.
    auto r = notify.RecvFor(std::chrono::milliseconds(20));
    if (r) return *r;
    if (clock.Pending() > 0) clock.Advance(base::Millisecond * 500);
  }
}

TEST_F(CloudTest, SendReportTransports) {
  int calls = 0;
  cloud_->Handle("POST", "/report", [&](const fakecloud::Request&) {
    // The first request gets 404 and later ones 200, so the report succeeds on its second try,
    // logged as Try[1] because tries count from 0.
    return fakecloud::Reply{++calls == 1 ? 404 : 200, ""};
  });
  // https: a 404 is retried after 500 ms, then accepted.
  common::RemoteServer https{"https", cloud_->HostUrl("/report")};
  EXPECT_TRUE(RunReport(*clock_, &https, "{\"a\":1}"));
  EXPECT_EQ(Msgs("Try[0] Sending PingTest Report to Remote[{https " + https.Addr +
                 "}] Failed.. ERROR: Received response with Status[404 Not Found]")
                .size(),
            1u);
  EXPECT_EQ(Msgs("Try[1] PingTest Report Successfully Sent to Remote").size(), 1u);
  EXPECT_EQ(cloud_->Requests("/report").back().body, "{\"a\":1}");

  // tcp and udp: the bytes arrive in one write.
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is then read back to build the address for
  // SendReport.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string got;
  // Accepting blocks, so it needs its own thread. The read loop ends with an error when
  // SendReport's side closes the connection, which marks the end of the data.
  std::thread t([&] {
    auto s = acc.accept();
    asio::error_code ec;
    char buf[256];
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
  });
  common::RemoteServer tcp{"tcp", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())};
  EXPECT_TRUE(RunReport(*clock_, &tcp, "tcp-report"));
  // Joining first makes sure that the reader has finished with the buffer before it is compared.
  t.join();
  EXPECT_EQ(got, "tcp-report");

  // Bound before the report is sent, so the system queues the datagram and it can be received
  // afterwards on this same thread.
  asio::ip::udp::socket us(io, {asio::ip::make_address("127.0.0.1"), 0});
  common::RemoteServer udp{"udp", "127.0.0.1:" + std::to_string(us.local_endpoint().port())};
  EXPECT_TRUE(RunReport(*clock_, &udp, "udp-report"));
  char buf[64];
  auto n = us.receive(asio::buffer(buf));
  EXPECT_EQ(std::string(buf, n), "udp-report");
}

// Permanent faults such as an unknown type or a missing destination use up all five tries just
// like a refused connection.
TEST_F(CloudTest, SendReportGivesUpAfterFiveTries) {
  struct Case {
    const char* name;
    std::optional<common::RemoteServer> server;
    std::string err;
  } cases[] = {
      {"ftp", common::RemoteServer{"ftp", "ftp://x"}, "Connection Type[ftp] not supported"},
      {"no destination", std::nullopt, "Invalid RemoteServer[<nil>] details"},
      {"tcp refused", common::RemoteServer{"tcp", "127.0.0.1:1"}, "dial tcp 127.0.0.1:1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the counts of 5 and 1 below belong to this case alone.
    logs_->Clear();
    // An empty optional becomes a null pointer, the "no destination" case.
    EXPECT_FALSE(RunReport(*clock_, c.server ? &*c.server : nullptr, "data"));
    EXPECT_EQ(Msgs("Failed.. ERROR: " + c.err).size(), 5u);
    EXPECT_EQ(Msgs("after MaxTry[5]").size(), 1u);
  }
}

TEST_F(CloudTest, PublicIpByWeightedConsensus) {
  struct Service {
    std::string answer;  // empty: answers 500
    int weight;
  };
  struct Case {
    const char* name;
    std::vector<Service> services;
    std::string want;
  } cases[] = {
      {"all agree", {{"203.0.113.5", 1}, {"203.0.113.5", 1}, {"203.0.113.5", 1}}, "203.0.113.5"},
      {"majority wins", {{"203.0.113.5", 1}, {"203.0.113.5", 1}, {"198.51.100.9", 1}}, "203.0.113.5"},
      {"weight wins", {{"203.0.113.5", 1}, {"203.0.113.5", 1}, {"198.51.100.9", 3}}, "198.51.100.9"},
      {"silent services do not vote", {{"", 5}, {"203.0.113.5", 1}, {"", 5}}, "203.0.113.5"},
      {"not an address does not vote", {{"<html>", 5}, {"203.0.113.5\n", 1}}, "203.0.113.5"},
      {"tie", {{"203.0.113.5", 2}, {"198.51.100.9", 2}}, ""},
      {"silence", {{"", 1}, {"", 1}}, ""},
  };
  common::IpEchoCACertPath.Set(pki_.ca_file);
  common::IpEchoTimeout.Set(base::Second * 5);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<common::IpEchoService> svcs;
    for (std::size_t i = 0; i < c.services.size(); ++i) {
      // The round number keeps paths distinct between cases, so no case is answered by a handler
      // from an earlier one.
      std::string path = "/ip/" + std::to_string(round) + "/" + std::to_string(i);
      std::string ans = c.services[i].answer;
      cloud_->Handle("GET", path, [ans](const fakecloud::Request&) {
        return ans.empty() ? fakecloud::Reply{500, ""} : fakecloud::Reply{200, ans};
      });
      svcs.push_back({cloud_->HostUrl(path), c.services[i].weight});
    }
    ++round;
    common::IpEchoServices.Set(svcs);
    logs_->Clear();
    EXPECT_EQ(common::GetExternalIP(), c.want);
    // A failed vote logs its reason once and a successful one logs nothing, which tells an empty
    // result with a cause from a silent one.
    EXPECT_EQ(Msgs("GetExternalIP = err [").size(), c.want.empty() ? 1u : 0u);
  }
  // An echo service with a certificate outside the trust does not vote.
  common::IpEchoCACertPath.Set("");
  common::IpEchoServices.Set({{cloud_->HostUrl("/ip/0/0"), 1}});
  EXPECT_EQ(common::GetExternalIP(), "");
  common::IpEchoServices.Set({});
}

TEST(Identity, OsAndTimestampTexts) {
  EXPECT_EQ(common::GetOS(), "Windows Desktop");
  auto clock = std::make_shared<base::ManualClock>();
  base::SetClock(clock);
  std::string ts = common::GetTimestamp();
  base::SetClock(nullptr);
  // The zone is matched loosely with \S+ because it depends on the local time settings of the
  // machine.
  EXPECT_TRUE(RE2::FullMatch(ts, R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \S+ \d{4})")) << ts;
  // No hook is registered here, so the record carries the version and nothing else.
  common::UserInfo none = common::GetUserInfo();
  EXPECT_EQ(none.ClientVersion, common::Version.Get());
  EXPECT_EQ(none.Supi, "");
}

}  // namespace

namespace {

TEST(Endpoints, ReportAndServerListUrlsAndRates) {
  common::TalClServer.Set("https://client.example:8443");
  EXPECT_EQ(common::GetGeoLatServerListEndpoint(), "https://client.example:8443/ptserver?test=geo");
  EXPECT_EQ(common::GetAppLatServerListEndpoint(), "https://client.example:8443/ptserver?test=app");
  EXPECT_EQ(common::GetGeoLatTestReportEndpoint(), "https://client.example:8443/ptreport?test=geo");
  EXPECT_EQ(common::GetAppLatTestReportEndpoint(), "https://client.example:8443/ptreport?test=app");
  EXPECT_EQ(common::GetSpeedTestReportEndpoint(), "https://client.example:8443/streport");
  auto d = common::GetDefaultRemoteServer("https://client.example:8443/streport");
  // The address has a second colon before the port; taking the first one is what yields the bare
  // scheme.
  EXPECT_EQ(d.ConnType, "https");
  EXPECT_EQ(d.Addr, "https://client.example:8443/streport");
  common::TalClServer.Set(common::kDefaultTalClServer);

  // The negative case tells truncation from rounding down, which would give -1.24, and 0.009 shows
  // that small values vanish entirely.
  struct {
    double in, want;
  } cut[] = {{1.239, 1.23}, {-1.239, -1.23}, {2.0, 2.0}, {0.009, 0.0}};
  for (auto c : cut) EXPECT_DOUBLE_EQ(common::TruncatedFloat64(c.in), c.want) << c.in;
  // Rounding to two decimals would give 12.35, so this value also proves the cut.
  EXPECT_DOUBLE_EQ(common::ToMbpsFloat64(1048576.0 * 12.3456), 12.34);
}

}  // namespace
