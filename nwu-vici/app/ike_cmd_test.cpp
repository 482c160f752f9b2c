// The session server's IKE daemon commands against the VICI test server:
// each request captured key by key, the listing read for one SA by its
// unique id (10,000 SAs included), refusals carrying the daemon's reason,
// the closed socket, the command limit, the alarm and the quit flags.
#include "nwu-vici/app/ike_cmd.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/eventually.h"
#include "nwu-vici/app/commander.h"
#include "nwu-vici/app/testing/fake_vici_server.h"
#include "nwu-vici/app/testing/scripted_daemon.h"
#include "nwu-vici/app/testing/test_util.h"
#include "talmw/logevt/logevt.h"

namespace vici {
namespace {

using namespace std::chrono_literals;
using base::Eventually;
using testing::Daemon;
using testing::FakeConn;
using testing::FakeServer;

// The keys and values of a flat message, "k=v" in order.
std::vector<std::string> Flat(const Message& m) {
  std::vector<std::string> out;
  // Text() is read for every value, so this suits requests without lists or sections.
  for (const auto& [k, v] : m.Elements()) out.push_back(k + "=" + v.Text());
  return out;
}

// Builds one event of an SA listing: a section under the connection's name that holds the SA's
// fields. The unique id is text, as every VICI value is.
Message Sa(const std::string& name, const std::string& id) {
  Message sa;
  sa.Set("uniqueid", id);
  sa.Set("state", "ESTABLISHED");
  sa.Set("remote-eap-id", "ue@corvanta.test");
  Message ev;
  ev.Set(name, Value(sa));
  return ev;
}

// The events come first, then an empty final answer that ends the command.
Daemon::Answer Listing(std::vector<Message> events) { return {std::move(events), Message{}}; }

TEST(IKECmd, RequestsCarryTheirKeysInOrder) {
  Daemon d;
  testing::LogCapture log(logger::InfoLevel);
  VICIIKECmd cmd;
  cmd.ViciUri = d.Uri();
  // One row is one command: the call to make, the VICI command expected on the wire, its keys in
  // order and the swanctl line expected in the log. The lambdas capture cmd by reference and run
  // only in the loop below.
  struct Row {
    const char* name;
    std::function<base::Status()> run;
    const char* command;
    std::vector<std::string> keys;
    const char* line;
  } rows[] = {
      {"child initiate",
       [&] { return cmd.SetupChildSA("taledge", "initiate", 0); },
       "initiate",
       {"child=taledge-0", "ike=taledge", "timeout=-1", "loglevel=3"},
       "Executing....(swanctl --initiate --ike taledge --child taledge-0)"},
      {"child terminate by id",
       [&] { return cmd.SetupChildSA("taledge-x", "terminate", 7); },
       "terminate",
       {"child=taledge-7", "ike=taledge-x", "timeout=-1", "loglevel=3", "child-id=7"},
       "Executing....(swanctl --terminate --ike taledge-x --child taledge-7)"},
      {"child SA terminate",
       [&] { return cmd.SetupIKEConn("taledge", "terminate", 5); },
       "terminate",
       {"ike=taledge", "timeout=-1", "loglevel=3", "child-id=5"},
       "Executing....(swanctl --terminate --ike taledge --child-id 5)"},
      {"IKE SA terminate",
       [&] { return cmd.SetupIKEConn("taledge", "terminate", 0, 12); },
       "terminate",
       {"ike-id=12", "timeout=-1", "loglevel=3"},
       "Executing....(swanctl --terminate --ike taledge --ike-id 12)"},
      {"connection initiate",
       [&] { return cmd.SetupIKEConn("taledge", "initiate", 7); },
       "initiate",
       {"ike=taledge", "timeout=-1", "loglevel=3", "child=taledge"},
       "Executing....(swanctl --initiate --ike taledge --child taledge)"},
  };
  for (const auto& row : rows) {
    // Taken before each call, so a row fails if its command sends no request or more than one.
    std::size_t before = d.Requests().size();
    auto s = row.run();
    ASSERT_TRUE(s) << row.name << ": " << s.error().Text();
    auto reqs = d.Requests();
    ASSERT_EQ(reqs.size(), before + 1) << row.name;
    EXPECT_EQ(reqs.back().first, row.command) << row.name;
    // Compares whole vectors, so a missing key, an extra key and a changed order all fail.
    // Terminating child 7, for example, must put child-id=7 last, after loglevel=3.
    EXPECT_EQ(Flat(reqs.back().second), row.keys) << row.name;
    EXPECT_TRUE(log.HasLine("info", row.line)) << row.name;
  }
  // Two rows go through SetupChildSA and three through SetupIKEConn.
  EXPECT_EQ(log.Count("VICI: SetupChildSA: Session Successful"), 2);
  EXPECT_EQ(log.Count("VICI: SetupIKEConn: Session Successful"), 3);
  // This is the request of the IKE SA row. It carries the id 12 and no "ike" key, because the name
  // would match every SA of the connection.
  EXPECT_TRUE(log.Has("Msg map[ike-id:12 timeout:-1 loglevel:3]"));
  // One session per command, each closed when the command ended.
  EXPECT_EQ(d.Accepted(), 5);
  // Polled, since the server can notice the end of a session a little after the command has
  // returned.
  EXPECT_TRUE(Eventually([&] { return d.Closed() == 5; }));
}

TEST(IKECmd, CommandLinesAreTraced) {
  Daemon d;
  // Made without a level, unlike the captures in most other tests, because the lines checked here
  // are trace lines.
  testing::LogCapture log;
  VICIIKECmd cmd;
  cmd.ViciUri = d.Uri();
  ASSERT_TRUE(cmd.SetupChildSA("taledge", "initiate", 0));
  EXPECT_TRUE(log.HasLine("trace", "Execution: SetupChildSA: Start"));
  EXPECT_TRUE(log.HasLine("trace", "Execution: SetupChildSA: IKESA-ID 0"));
  EXPECT_TRUE(log.HasLine("trace", "SetupChildSA: map[child:taledge-0 ike:taledge timeout:-1 loglevel:3]"));
  EXPECT_TRUE(log.HasLine("trace", "Execution: SetupChildSA: Done"));
}

TEST(IKECmd, AnIKESAWithoutAnIdIsNotTerminated) {
  Daemon d;
  VICIIKECmd cmd;
  cmd.ViciUri = d.Uri();
  // Child id 0 and no IKE SA id leave nothing to terminate. The command must refuse before it
  // opens a session, so the daemon sees no connection at all.
  auto s = cmd.SetupIKEConn("taledge", "terminate", 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "VICI: no IKE-SA ID to terminate");
  EXPECT_EQ(d.Accepted(), 0);
}

TEST(IKECmd, ARefusalCarriesTheDaemonsReason) {
  // Answers any command the same way: one log event, then a final message with success=no and a
  // reason. The event before the refusal shows that the result is taken from the final message.
  Daemon d([](const std::string&, const Message&) {
    Message ev;
    ev.Set("level", "1");
    ev.Set("msg", "looking for a config");
    Message no;
    no.Set("success", "no");
    no.Set("errmsg", "CHILD_SA config 'taledge-9' not found");
    return Daemon::Answer{{ev}, no};
  });
  VICIIKECmd cmd;
  cmd.ViciUri = d.Uri();
  auto s = cmd.SetupChildSA("taledge", "initiate", 9);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "VICI: Message Error: CHILD_SA config 'taledge-9' not found");
  // The daemon's text speaks of a child config that this call never named, which shows that the
  // reason is passed on as received and not built from the arguments.
  s = cmd.SetupIKEConn("taledge", "terminate", 3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "VICI: Message Error: CHILD_SA config 'taledge-9' not found");
}

TEST(IKECmd, WithTheSocketClosedNothingIsSent) {
  testing::LogCapture log(logger::InfoLevel);
  VICIIKECmd cmd;
  // A port that nothing listens on, so the dial is refused at once and no timeout is involved.
  cmd.ViciUri = fmt::format("tcp://127.0.0.1:{}", testing::ClosedPort());
  auto s = cmd.SetupChildSA("taledge", "initiate", 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "VICI: Could not create ViCi session");
  s = cmd.SetupIKEConn("taledge", "terminate", 4);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "VICI: Could not create ViCi session");
  std::string name = "kept";
  s = cmd.GetIKESAName(3, name);
  ASSERT_FALSE(s);
  // The wording differs slightly from that of the two setup commands above, and the comparison is
  // exact.
  EXPECT_EQ(s.error().Text(), "VICI: Could not create VICI Session");
  EXPECT_EQ(name, "kept");
  s = cmd.LoadChildConns(NewIKEConfigMsg("10.0.0.1", "ue", "edge"));
  ASSERT_FALSE(s);
  // Loading a connection hands back the dial error itself, where the commands above return a fixed
  // text and leave the cause to the log.
  EXPECT_NE(s.error().Text().find("connect: Connection refused"), std::string::npos) << s.error().Text();
  IKEConn listed;
  EXPECT_FALSE(cmd.ListIKEConns("taledge", listed));
  cmd.GetIKEVersion("");
  // The reason is in the log.
  EXPECT_GE(log.Count(fmt::format("dial tcp {}: connect: Connection refused", cmd.ViciUri.substr(6))), 4);

  // A Unix endpoint that is not there fails the same way.
  cmd.ViciUri = "unix:///nonexistent-corvanta/charon.vici";
  // Only the address has changed. The same fixed text must come back for a missing Unix socket as
  // for a refused TCP port.
  s = cmd.SetupChildSA("taledge", "initiate", 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "VICI: Could not create ViCi session");
}

TEST(IKECmd, TheCommandLimitEndsASilentDaemon) {
  // Time moves only when the test advances it, so the command limit can pass without a real wait.
  testing::ManualClockScope clock;
  // Confirms the registration, then never answers the command.
  FakeServer silent([](FakeConn& c) {
    // Read gives nothing once the connection has ended, which ends the loop and lets the server
    // finish.
    while (auto p = c.Read()) {
      if (p->type == kEventRegister) c.Write(kEventConfirm);
    }
  });
  VICIIKECmd cmd;
  cmd.ViciUri = silent.Uri();
  // Written by the thread and read only after the join, so it needs no lock.
  base::Status s;
  std::thread t([&] { s = cmd.SetupChildSA("taledge", "initiate", 0); });
  // The command must have set its timer before the clock moves. Advancing earlier would start the
  // limit after the jump, and the command would then wait on a clock that no longer moves.
  ASSERT_TRUE(clock->WaitForPending(1, 10000ms));
  clock->Advance(CommandTimeout());
  t.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "VICI: Command Request Failed");
}

TEST(IKECmd, SAsAreNamedByTheirUniqueIdOnly) {
  // The daemon's handler captures this vector by reference, so changing it later in the test
  // changes what the next request gets.
  std::vector<Message> listing{Sa("a", "1"), Sa("b", "2"), Sa("c", "9")};
  Daemon d([&](const std::string& cmd, const Message&) {
    EXPECT_EQ(cmd, "list-sas");
    // The handler ignores the requested ike-id and sends every SA. The command therefore has to
    // compare the unique ids itself and cannot take the first SA that arrives.
    return Listing(listing);
  });
  testing::LogCapture log(logger::InfoLevel);
  VICIIKECmd cmd;
  cmd.ViciUri = d.Uri();
  std::string name = "kept";
  // Id 9 is in the third event, so the command has to read past "a" and "b" to reach "c".
  ASSERT_TRUE(cmd.GetIKESAName(9, name));
  EXPECT_EQ(name, "c");
  EXPECT_TRUE(log.Has("ikeID: 9 Key: c"));
  EXPECT_TRUE(log.Has("key (IKE name): a"));
  EXPECT_TRUE(log.Has("Executing...(swanctl --list-sas --ike-id 9)"));
  ASSERT_TRUE(cmd.GetIKESAName(1, name));
  EXPECT_EQ(name, "a");

  // Neither an unknown id nor 0 names another SA.
  for (uint64_t id : {uint64_t{0}, uint64_t{5}}) {
    name = "kept";
    auto s = cmd.GetIKESAName(id, name);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().Text(), fmt::format("IKE-SA with ID {} not found", id));
    EXPECT_EQ(name, "kept");
  }
  // From here on the daemon answers with no events. The name still holds "kept" from the loop
  // above and must stay that way.
  listing.clear();
  auto s = cmd.GetIKESAName(9, name);
  ASSERT_FALSE(s);
  EXPECT_EQ(name, "kept");

  auto reqs = d.Requests();
  // The lookups were for 9, 1, 0, 5 and 9 again; the failed ones also sent their request.
  ASSERT_EQ(reqs.size(), 5u);
  // The id goes along as a filter, although the answer is checked against it again.
  EXPECT_EQ(Flat(reqs[0].second), std::vector<std::string>{"ike-id=9"});
  EXPECT_TRUE(reqs[2].second.Empty());  // id 0: the whole listing
}

TEST(IKECmd, AnSAThatCannotBeReadIsPassedOver) {
  Message odd;
  Message sec;
  sec.Set("uniqueid", "4");
  // A list where a single value is expected. The unique id 4 does match, but the SA as a whole
  // cannot be read and must not be chosen.
  sec.Set("remote-eap-id", std::vector<std::string>{"x"});
  odd.Set("bad", Value(sec));
  // Here the key holds plain text, where an SA has to be a section.
  odd.Set("flat", "4");
  // Both odd entries arrive in one event ahead of the readable one, so an error has to skip the
  // entry and not end the search.
  Daemon d([&](const std::string&, const Message&) { return Listing({odd, Sa("good", "4")}); });
  testing::LogCapture log(logger::InfoLevel);
  VICIIKECmd cmd;
  cmd.ViciUri = d.Uri();
  std::string name;
  ASSERT_TRUE(cmd.GetIKESAName(4, name));
  EXPECT_EQ(name, "good");
  EXPECT_TRUE(log.HasLine("error", "got error: key \"bad\": \"remote-eap-id\": expected a value"));
  EXPECT_TRUE(log.HasLine("error", "got error: key \"flat\": expected a section"));
}

TEST(IKECmd, TenThousandSAsAreReadWithinTheResultCap) {
  std::vector<Message> listing;
  for (int i = 1; i <= 10000; ++i) listing.push_back(Sa(fmt::format("ue{}", i), std::to_string(i)));
  // Encoded once and shared, because the three lookups below each replay the whole listing.
  auto raw = std::make_shared<const std::string>(Daemon::Encode(Listing(listing), "list-sa"));
  // The events and the final message stay empty; the answer is carried by the encoded bytes alone.
  Daemon d([&](const std::string&, const Message&) { return Daemon::Answer{{}, {}, raw}; });
  VICIIKECmd cmd;
  cmd.ViciUri = d.Uri();
  std::string name;
  // The last SA of the listing, so it is found only if all 10,000 events were taken in.
  ASSERT_TRUE(cmd.GetIKESAName(10000, name));
  EXPECT_EQ(name, "ue10000");
  EXPECT_FALSE(cmd.GetIKESAName(10001, name));

  // A listing beyond the cap fails instead of growing without limit.
  SetMaxQueuedEvents(5000);
  // The id wanted is the last of 10,000 and the limit is 5,000, so the command must fail although
  // that SA exists.
  auto s = cmd.GetIKESAName(10000, name);
  // Done before the assertions: ASSERT_FALSE leaves the test on failure, and the limit of 5000
  // would then still hold for the tests that follow.
  SetMaxQueuedEvents(0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "vici: \"list-sas\" streamed more than 5000 results; session closed");
}

TEST(IKECmd, ConnectionRecordIsBuiltByItsKeys) {
  IKEConn c = NewIKEConfigMsg("10.1.0.2", "ue@corvanta.test", "edge.corvanta.test");
  EXPECT_EQ(c.Name, "taledge");
  Message m = IKEConnMessage(c);
  // Key order is part of the comparison, so a new field in the record has to be added here at the
  // place where it is written.
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"local_addrs", "remote_addrs", "local", "remote", "children", "version",
                                                "mobike", "dpd_delay", "dpd_timeout", "vips"}));
  EXPECT_EQ(m.String(),
            "map[local_addrs:[%any] remote_addrs:[10.1.0.2] local:map[auth:eap-expanded id:ue@corvanta.test] "
            "remote:map[auth:pubkey id:edge.corvanta.test] "
            "children:map[taledge:map[remote_ts:[192.168.124.0/24] mode:tunnel dpd_action:start] "
            "taledge-0:map[remote_ts:[192.168.125.100] mode:tunnel dpd_action:start]] "
            "version:2 mobike:no dpd_delay:200 dpd_timeout:30 vips:[0.0.0.0]]");
  // Every field has its key.
  IKEConn full;
  full.IKEProposals = {"aes128-sha256-x25519"};
  full.Local.Certs = {"ue.pem"};
  ChildSA ch;
  ch.LocalTrafficSelectors = {"dynamic"};
  ch.UpdownScript = "/bin/true";
  ch.ESPProposals = {"aes128-sha256"};
  full.Children["c"] = ch;
  // Only fields that were set appear. The record has no version or addresses and the child has no
  // mode, so none of those keys are written, not even with empty values.
  EXPECT_EQ(IKEConnMessage(full).String(),
            "map[local:map[certs:[ue.pem]] children:map[c:map[local_ts:[dynamic] updown:/bin/true "
            "esp_proposals:[aes128-sha256]]] proposals:[aes128-sha256-x25519]]");
  // With no field set there is no key at all, not even empty "local" or "children" sections.
  EXPECT_TRUE(IKEConnMessage(IKEConn{}).Empty());
}

TEST(IKECmd, LoadSendsTheConnectionUnderItsName) {
  Daemon d;
  testing::LogCapture log(logger::InfoLevel);
  VICIIKECmd cmd;
  cmd.ViciUri = d.Uri();
  IKEConn c = NewIKEConfigMsg("10.1.0.2", "ue", "edge");
  ASSERT_TRUE(cmd.LoadChildConns(c));
  auto reqs = d.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].first, "load-conn");
  // The name is the only key at the top level, and the whole record sits in the section under it.
  // It must be there before the next check follows the pointer from Get.
  ASSERT_EQ(reqs[0].second.Keys(), std::vector<std::string>{"taledge"});
  EXPECT_EQ(reqs[0].second.Get("taledge")->Section(), IKEConnMessage(c));
  EXPECT_TRUE(log.Has("Executing...(swanctl --load-conns)"));
  EXPECT_TRUE(log.Has("Msg :: map[success:yes]"));
  EXPECT_TRUE(cmd.VerfiyChildSACreated("taledge"));
}

TEST(IKECmd, QuitFlagsArePostedOnceEach) {
  testing::LogCapture log(logger::InfoLevel);
  VICIIKECmd cmd;
  cmd.StopVICICmd();
  cmd.StopVICICmd();  // finds both queues full: dropped
  // Counts log lines and not queue entries: each call logs its two posts even when the queue is
  // full, so two calls give two lines per handler. They are waited for because they may come after
  // StopVICICmd has returned.
  auto both = [&] {
    return log.Count("Sending: Quit event to CHILD SA Event Handler") == 2 &&
           log.Count("Sending: Quit event to IKE SA Event Handler") == 2;
  };
  ASSERT_TRUE(Eventually(both));
  EXPECT_EQ(log.Count("Entering: StopVICICmd"), 2);
  // Two calls leave one entry in each queue, so a handler that reads its flag finds a single quit
  // and no stale second one.
  EXPECT_EQ(cmd.IkeGoQuit->Len(), 1u);
  EXPECT_EQ(cmd.ChildGoQuit->Len(), 1u);
  EXPECT_EQ(cmd.IkeGoQuit->TryRecv(), true);
}

// Stands in for the log collector. It keeps each tag and JSON body in order of arrival and always
// reports success, so the test can compare exactly what was posted.
struct Recorder : logevt::LogCollector {
  std::mutex mu;
  std::vector<std::pair<std::string, base::Json>> posts;
  base::Status Post(const std::string& tag, const base::Json& m) override {
    std::lock_guard l(mu);
    posts.emplace_back(tag, m);
    return {};
  }
  void Close() override {}
};

TEST(IKECmd, SocketAlarmIsRaisedThenCleared) {
  auto rec = std::make_shared<Recorder>();
  auto poster = std::make_shared<logevt::TalLogEvt>();
  poster->FluentLog = rec;
  // Differs from the names in AlarmOwner on purpose: the posts must carry "core1" and "edge1",
  // which come from the owner and not from the poster.
  poster->TalcoreName = "poster-core";
  poster->TaledgeName = "poster-edge";
  testing::LogCapture log(logger::InfoLevel);
  VICIIKECmd cmd;
  cmd.ViciServer = [&] { return AlarmOwner{"core1", "edge1", poster}; };
  base::Error down = base::Error::New("dial tcp 127.0.0.1:4502: connect: Connection refused");
  // The severity text and the flag are separate arguments. The severity goes into the alarm
  // unchanged, and the flag selects between the "Alarm Raised" and "Alarm Cleared" lines.
  cmd.RaiseClearAlarm("critical", down, true);
  cmd.RaiseClearAlarm("cleared", down, false);
  ASSERT_EQ(rec->posts.size(), 2u);
  // Raising and clearing must agree in everything checked here, including the error text; the
  // severity is compared separately below.
  for (const auto& [tag, j] : rec->posts) {
    EXPECT_EQ(tag, "INT.COMM");
    EXPECT_EQ(j["alarmcat"], "INTERNALCOMM");
    EXPECT_EQ(j["alarmtype"], "ViciComm");
    EXPECT_EQ(j["reason"], "Vici Socket Down");
    EXPECT_EQ(j["talcorename"], "core1");
    EXPECT_EQ(j["taledgename"], "edge1");
    EXPECT_EQ(j["tenant"], "system");
    EXPECT_EQ(j["addlinfo"], (base::Json{{"dstsvcid", "/var/run/charon.vici"},
                                         {"dstsvcname", "charon"},
                                         {"error", down.Text()},
                                         {"srcsvcid", ":5059"},
                                         {"srcsvcname", "n3iwf-ike"}}));
  }
  EXPECT_EQ(rec->posts[0].second["severity"], "critical");
  EXPECT_EQ(rec->posts[1].second["severity"], "cleared");
  EXPECT_EQ(rec->posts[1].second["type"], "alarm");
  EXPECT_TRUE(log.HasLine("error",
                          "Alarm Raised: {  INTERNALCOMM ViciComm critical Vici Socket Down core1 edge1  "
                          "map[dstsvcid:/var/run/charon.vici dstsvcname:charon error:dial tcp 127.0.0.1:4502: connect: "
                          "Connection refused srcsvcid::5059 srcsvcname:n3iwf-ike]}"));
  EXPECT_EQ(log.Count("Alarm Cleared: {  INTERNALCOMM ViciComm cleared Vici Socket Down core1 edge1  "
                      "map[dstsvcid:/var/run/charon.vici dstsvcname:charon error:dial tcp 127.0.0.1:4502: connect: "
                      "Connection refused srcsvcid::5059 srcsvcname:n3iwf-ike]}"),
            1);

  // Without an owner nothing is posted, and the line is still written.
  VICIIKECmd alone;
  // With no ViciServer set there are no core and edge names, which leaves blanks in the line, and
  // the empty error prints as <nil>.
  alone.RaiseClearAlarm("major", base::Error(), true);
  // Still the two posts from before, so the third alarm reached no collector.
  EXPECT_EQ(rec->posts.size(), 2u);
  EXPECT_EQ(log.Count("Alarm Raised: {  INTERNALCOMM ViciComm major Vici Socket Down    "
                      "map[dstsvcid:/var/run/charon.vici dstsvcname:charon error:<nil> srcsvcid::5059 "
                      "srcsvcname:n3iwf-ike]}"),
            1);
}

}  // namespace
}  // namespace vici
