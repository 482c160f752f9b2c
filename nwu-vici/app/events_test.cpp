/*
 * Checks how VICI events become sink calls, first by handing events straight to HandleEvent, then
 * by running ListenAllEvents against a closed port or a scripted fake daemon. ListenAllEvents
 * returns once its listeners are registered, so tests where registration is held up run it through
 * std::async. Sink fields are shared with the manager's tasks, so while those may run the tests
 * read them under sink->mu or through WaitFor. Time-driven tests install a manual clock before
 * listening starts and move it by hand.
 */
#include "nwu-vici/app/events.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "common/base/eventually.h"
#include "nwu-vici/app/testing/fake_vici_server.h"
#include "nwu-vici/app/testing/recording_sink.h"
#include "nwu-vici/app/testing/test_util.h"

namespace vici {
namespace {

using testing::FakeConn;
using testing::FakeServer;
using testing::LogCapture;
using testing::ManualClockScope;
using testing::RecordingSink;
using testing::UriScope;

Message IkeSa(const std::string& uniqueid, const std::string& remoteId, Message children = {}) {
  Message m;
  m.Set("uniqueid", uniqueid).Set("version", "2").Set("state", "ESTABLISHED").Set("remote-id", remoteId);
  // With no children the key is left out entirely instead of being set to an empty section; the
  // child event test relies on this for its SA "b".
  if (!children.Empty()) m.Set("child-sas", Value(std::move(children)));
  return m;
}

Message Child(const std::string& uniqueid, const std::string& state) {
  return Message().Set("name", "taledge").Set("uniqueid", uniqueid).Set("state", state);
}

TEST(ViciEventHandlers, IkeUpDownGivesOneCallPerIkeSa) {
  struct Case {
    const char* what;
    Message msg;
    std::vector<IKENetStatus> want;
  };
  // Presence of the "up" key decides the direction, not its value: "two SAs" sends "no" and still
  // expects UP, while a message without the key expects DOWN. An id that does not parse, "x5",
  // becomes 0 and the call is still made. The "up" entry is text, not a section, so "no SA"
  // expects no call at all.
  const std::vector<Case> cases{
      {"up", Message().Set("up", "yes").Set("taledge", Value(IkeSa("5", "gw"))), {{"taledge", "UP", 5, "gw"}}},
      {"down", Message().Set("taledge", Value(IkeSa("5", "gw"))), {{"taledge", "DOWN", 5, "gw"}}},
      {"id not a number", Message().Set("taledge", Value(IkeSa("x5", "gw"))), {{"taledge", "DOWN", 0, "gw"}}},
      {"two SAs",
       Message().Set("up", "no").Set("a", Value(IkeSa("1", "p"))).Set("b", Value(IkeSa("2", "q"))),
       {{"a", "UP", 1, "p"}, {"b", "UP", 2, "q"}}},
      {"no SA", Message().Set("up", "yes"), {}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    ViciEventManager m(sink);
    m.HandleEvent(ViciEvent{EventIkeUpDown, "taledge", c.msg});
    EXPECT_EQ(sink->ike, c.want) << c.what;
    EXPECT_TRUE(sink->errors.empty()) << c.what;
  }
}

TEST(ViciEventHandlers, ChildUpDownCarriesTheChildAndItsIkeSa) {
  auto sink = std::make_shared<RecordingSink>();
  ViciEventManager m(sink);
  LogCapture log;
  Message msg;
  msg.Set("up", "yes")
      .Set("taledge", Value(IkeSa("4", "gw", Message().Set("taledge-9", Value(Child("9", "INSTALLED"))))));
  m.HandleEvent(ViciEvent{EventChildUpDown, "taledge", msg});
  ASSERT_EQ(sink->child.size(), 1u);
  // The first name is the connection's key and the second the child's key; of the two ids, 9 is
  // the child's own and 4 belongs to the IKE SA around it.
  EXPECT_EQ(sink->child[0], (IKEChildStatus{"taledge", "taledge-9", "UP", "INSTALLED", 9, 4}));
  EXPECT_TRUE(log.HasLine("info", "Child SA[taledge-9] Data: {taledge 9 INSTALLED [] []}"));
  EXPECT_TRUE(log.HasLine("trace", "processChildUpDownEvent[child-updown]"));

  // An IKE SA without child SAs keeps the child fields of the one before it.
  sink->child.clear();
  // There is no "up" key here, so the calls read DOWN.
  Message two;
  two.Set("a", Value(IkeSa("1", "gw", Message().Set("a-3", Value(Child("3", "DELETING"))))));
  two.Set("b", Value(IkeSa("2", "gw")));
  m.HandleEvent(ViciEvent{EventChildUpDown, "taledge", two});
  ASSERT_EQ(sink->child.size(), 2u);
  EXPECT_EQ(sink->child[1], (IKEChildStatus{"b", "a-3", "DOWN", "DELETING", 3, 2}));
}

TEST(ViciEventHandlers, RekeyEventsAreOnlyLogged) {
  auto sink = std::make_shared<RecordingSink>();
  ViciEventManager m(sink);
  LogCapture log;
  m.HandleEvent(ViciEvent{EventIkeRekey, "taledge", Message().Set("taledge", Value(IkeSa("1", "gw")))});
  m.HandleEvent(ViciEvent{EventChildRekey, "taledge", Message()});
  // The whole captured log is compared, so one additional or reordered line from either handler
  // fails the test.
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{
                "processIkeRekeyEvent[ike-rekey]", "Processing of Event[ike-rekey] is not present",
                "processChildRekeyEvent[child-rekey]", "Processing of Event[child-rekey] is not present"}));
  EXPECT_EQ(sink->ikeRekeys + sink->childRekeys, 0);
  EXPECT_TRUE(sink->ike.empty());
}

TEST(ViciEventHandlers, SinkFailureIsReportedAsAnErrorEvent) {
  auto sink = std::make_shared<RecordingSink>();
  // The sink's returned failure must come back to the same sink through its error callback,
  // wrapped with the event's name.
  sink->ikeResult = base::Fail(base::Error::New("no session"));
  ViciEventManager m(sink);
  m.HandleEvent(ViciEvent{EventIkeUpDown, "taledge", Message().Set("taledge", Value(IkeSa("1", "gw")))});
  ASSERT_EQ(sink->errors.size(), 1u);
  EXPECT_EQ(sink->errors[0].type, EventIkeUpDown);
  EXPECT_EQ(sink->errors[0].text, "EventHandler[ike-updown] ERROR[no session]");
}

// The manager lives as long as the process and keeps the sink of the first call; the second call's
// sink is ignored. Another test in this binary that called NewViciEventManager earlier with its
// own sink would break the Sink() check.
TEST(ViciEventManagerTest, OneManagerPerProcess) {
  static auto first = std::make_shared<RecordingSink>();  // the process's one manager keeps it
  auto second = std::make_shared<RecordingSink>();
  ViciEventManager* a = NewViciEventManager(first);
  ViciEventManager* b = NewViciEventManager(second);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Sink(), first.get());
  EXPECT_FALSE(a->CharonDown());
  EXPECT_EQ(GetMetricForEvent(EventChildUpDown), (std::vector<int>{51, 61}));
  EXPECT_EQ(GetMetricForEvent(EventListAuthority), (std::vector<int>{59}));
}

TEST(ViciEventManagerTest, DaemonNotListeningIsReportedOncePerSecond) {
  int port = testing::ClosedPort();
  UriScope uri(fmt::format("tcp://127.0.0.1:{}", port));
  ManualClockScope clock;
  auto sink = std::make_shared<RecordingSink>();
  auto m = std::make_unique<ViciEventManager>(sink);
  // With no daemon to confirm anything this call cannot return, so it gets a thread of its own.
  auto listening = std::async(std::launch::async, [&] { m->ListenAllEvents(); });
  const std::string want = fmt::format(
      "Failed to create NewSession for EventListener[ike-updown] ERROR: dial tcp 127.0.0.1:{}: connect: "
      "Connection refused ",
      port);
  for (int round = 1; round <= 3; ++round) {
    // A pending timer means the listener has reported its failure and is waiting to retry, which
    // makes the error count exact: 1 in round 1, then one more per second advanced. The errors
    // name ike-updown alone, because no other listener reports while that one cannot register.
    ASSERT_TRUE(clock->WaitForPending(1));
    {
      std::lock_guard l(sink->mu);
      ASSERT_EQ(sink->errors.size(), static_cast<std::size_t>(round));
      EXPECT_EQ(sink->errors.back().type, EventIkeUpDown);
      EXPECT_EQ(sink->errors.back().text, want);
    }
    clock->Advance(base::Second);
  }
  EXPECT_EQ(listening.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Shutdown has to come before get(), which would otherwise wait forever for a registration.
  m->Shutdown();
  listening.get();
}

TEST(ViciEventManagerTest, AFaultInAListenerIsLoggedWithItsStackAndEndsIt) {
  UriScope uri(fmt::format("tcp://127.0.0.1:{}", testing::ClosedPort()));
  LogCapture log;
  auto sink = std::make_shared<RecordingSink>();
  // The refused connection leads to the sink's error callback, and that callback now throws inside
  // the listener's task.
  sink->throwOnError = true;
  auto m = std::make_unique<ViciEventManager>(sink);
  auto listening = std::async(std::launch::async, [&] { m->ListenAllEvents(); });
  // The listener's task ends after its crash dump: then nothing is left to try again.
  ASSERT_TRUE(base::Eventually([&] { return log.Has("<<<<< END CrashDump: ") && m->Running() == 0; }))
      << "the faulting listener did not end";
  auto msgs = log.Messages();
  auto it = std::find(msgs.begin(), msgs.end(), "mustRecover: false");
  ASSERT_NE(it, msgs.end());
  // Makes sure both lines read through the iterator below exist.
  ASSERT_LT(it + 2, msgs.end());
  EXPECT_EQ(*(it + 1), "HandleCrash: sink error fault");
  EXPECT_EQ(*(it + 2), ">>>>> START CrashDump: ");
  // The listener is gone: no further attempt, and the start-up still waits
  // for its registration.
  EXPECT_EQ(listening.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(m->Running(), 0);
  {
    std::lock_guard l(sink->mu);
    // The sink records the error before it throws, so the one attempt counts as 1; a retry would
    // make it 2.
    EXPECT_EQ(sink->errors.size(), 1u);
  }
  m->Shutdown();
  listening.get();
}

// A daemon that confirms every registration; the ike-updown session gets one
// event and is then closed by the daemon once.
struct EventDaemon {
  std::mutex mu;
  std::map<std::string, int> registrations;
  std::promise<void> closeIke;
  // Initialised from closeIke, so it must stay declared after it.
  std::shared_future<void> closeIkeF = closeIke.get_future().share();

  // The script keeps a pointer to this object, so a test must declare the daemon before the
  // server, which then is destroyed first.
  FakeServer::Script Script() {
    return [this](FakeConn& c) {
      auto reg = c.Read();
      if (!reg || reg->type != kEventRegister) return;
      int n;
      {
        std::lock_guard l(mu);
        // Counted under the lock, so the first ike-updown session gets 1 and takes the scripted
        // path below, while its replacement gets 2 and simply stays open.
        n = ++registrations[reg->name];
      }
      // An event that overtakes the confirmation must not be taken for it.
      if (reg->name == "ike-updown" && n == 1) {
        c.Write(kEvent, Message().Set("up", "yes").Set("early", Value(IkeSa("7", "gw"))), "ike-updown");
      }
      c.Write(kEventConfirm);
      if (reg->name == "ike-updown" && n == 1) {
        c.Write(kEvent, Message().Set("taledge", Value(IkeSa("8", "gw"))), "ike-updown");
        // Holds the session open until the test sets closeIke; a test that never set it would
        // leave this script waiting.
        closeIkeF.wait();
        c.Close();
        return;
      }
      c.Read();  // until the client closes
    };
  }
  int Registrations(const std::string& name) {
    std::lock_guard l(mu);
    // A name not registered yet is inserted with 0, so asking early is fine.
    return registrations[name];
  }
};

TEST(ViciEventManagerTest, EventsReachTheSinkAndAClosedSessionIsReplaced) {
  EventDaemon daemon;
  FakeServer server(daemon.Script());
  UriScope uri(server.Uri());
  auto sink = std::make_shared<RecordingSink>();
  LogCapture log(logger::InfoLevel);
  auto m = std::make_unique<ViciEventManager>(sink);
  // Can run on the test's own thread because the daemon confirms each registration; on return the
  // counts below are already final.
  m->ListenAllEvents();
  for (const char* t : {"ike-updown", "child-updown", "ike-rekey", "child-rekey"}) {
    EXPECT_EQ(daemon.Registrations(t), 1) << t;
    EXPECT_TRUE(log.Has(fmt::format("EventListener[{}] registered successfully", t)));
  }
  ASSERT_TRUE(sink->WaitFor([&] { return sink->ike.size() == 2; }));
  {
    std::lock_guard l(sink->mu);
    // Compared as a set, since the two events may reach the sink in either order.
    std::set<std::string> names{sink->ike[0].ConnName, sink->ike[1].ConnName};
    EXPECT_EQ(names, (std::set<std::string>{"early", "taledge"}));
    EXPECT_TRUE(sink->errors.empty());
  }

  daemon.closeIke.set_value();
  ASSERT_TRUE(sink->WaitFor([&] { return !sink->errors.empty(); }));
  // Waits for two or more, so that one reconnect too many shows up in the exact check below and
  // not as a timeout.
  ASSERT_TRUE(base::Eventually([&] { return daemon.Registrations("ike-updown") >= 2; }))
      << "the closed session was not replaced";
  ASSERT_EQ(daemon.Registrations("ike-updown"), 2);
  {
    std::lock_guard l(sink->mu);
    ASSERT_EQ(sink->errors.size(), 1u);
    EXPECT_EQ(sink->errors[0].type, EventIkeUpDown);
    EXPECT_EQ(sink->errors[0].text, "");  // the session closed cleanly
  }
  m->Shutdown();
  EXPECT_EQ(daemon.Registrations("child-updown"), 1);
}

TEST(ViciEventManagerTest, NoConnectionWhileTheDaemonIsDown) {
  EventDaemon daemon;
  FakeServer server(daemon.Script());
  UriScope uri(server.Uri());
  ManualClockScope clock;
  LogCapture log;
  auto sink = std::make_shared<RecordingSink>();
  auto m = std::make_unique<ViciEventManager>(sink);
  // Set before listening starts, so that no connection attempt slips in first.
  m->WithCharonDownFlag(true);
  EXPECT_TRUE(log.HasLine("error", "updating charonDownFlag: current[false], new[true]"));
  auto listening = std::async(std::launch::async, [&] { m->ListenAllEvents(); });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock->WaitForPending(1));
    clock->Advance(500 * base::Millisecond);
  }
  EXPECT_EQ(server.Accepted(), 0);
  // Each half-second step must have let a new round run: four waits passed means at least four of
  // these lines, with no connection accepted and no error sent to the sink.
  EXPECT_GE(log.Count("NewEventSession: Charon is DOWN"), 4);
  {
    std::lock_guard l(sink->mu);
    EXPECT_TRUE(sink->errors.empty());
  }
  m->WithCharonDownFlag(false);
  // The round that is waiting now is the last one without a connection.
  for (int i = 0; i < 500 && listening.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
    // The 10 ms wait in the loop gives the listeners real time to connect; the clock moves only
    // when something is waiting on it. The loop gives up after about 5 seconds.
    if (clock->Pending() > 0) clock->Advance(500 * base::Millisecond);
  }
  // The destructor of a std::async future blocks until its task ends, so a stuck listener is
  // stopped before the assertion can leave the test.
  if (listening.wait_for(std::chrono::seconds(0)) != std::future_status::ready) m->Shutdown();
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(daemon.Registrations("ike-updown"), 1);
  EXPECT_EQ(daemon.Registrations("child-rekey"), 1);
  m->Shutdown();
  // The first ike-updown script is still waiting for this promise; setting it lets the script end.
  daemon.closeIke.set_value();
}

TEST(ViciEventManagerTest, AFaultInTheSinkEndsOnlyThatEventsTask) {
  EventDaemon daemon;
  FakeServer server(daemon.Script());
  UriScope uri(server.Uri());
  LogCapture log;
  auto sink = std::make_shared<RecordingSink>();
  sink->throwOnIke = true;
  auto m = std::make_unique<ViciEventManager>(sink);
  m->ListenAllEvents();
  // Both events arrive although handling the first one throws, as the sink records a call before
  // it faults.
  ASSERT_TRUE(sink->WaitFor([&] { return sink->ike.size() == 2; }));
  m->Shutdown();  // waits for the event tasks
  EXPECT_EQ(log.Count("recovered from panic for EventHandler[ike-updown].."), 2);
  EXPECT_EQ(log.Count("sink fault"), 2);
  daemon.closeIke.set_value();
}

}  // namespace
}  // namespace vici
