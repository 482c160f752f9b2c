/*
 * Drives Commander and Session against a scripted daemon: a script reads and writes packets in a
 * set order while the test calls the client and compares error texts, records and packets seen.
 * Commander tests publish the server's address through UriScope, because Do() opens a session of
 * its own; Session tests pass it to Session::New. The command limit and the queue caps are shared
 * by the whole process, so tests that change them put the defaults back. Tests that move the
 * manual clock run the blocking call on another thread, which leaves the test thread free to
 * advance it.
 */
#include "nwu-vici/app/commander.h"

#include <gtest/gtest.h>

#include "common/utils/logger/testing/log_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <typeinfo>

#include "nwu-vici/app/crash.h"
#include "nwu-vici/app/testing/fake_vici_server.h"
#include "nwu-vici/app/records.h"
#include "nwu-vici/app/session.h"
#include "nwu-vici/app/testing/test_util.h"

namespace vici {
namespace {

using testing::FakeConn;
using testing::FakeServer;
using testing::LogCapture;
using testing::ManualClockScope;
using testing::UriScope;

// A reply record that keeps what it was handed.
struct Recorder : ViciCommandResponse {
  // A single reply is appended and a list replaces the content, so after one streamed command the
  // size is the number of events plus one for the final reply.
  std::vector<Message> got;
  bool wasList = false;
  void setViciResponse(const ViciAnswer& a) override {
    // get_if gives null when the variant holds the list, which leaves the vector as the one
    // alternative for std::get below.
    if (auto* one = std::get_if<Message>(&a)) {
      got.push_back(*one);
    } else {
      wasList = true;
      got = std::get<std::vector<Message>>(a);
    }
  }
};

// Throws during the handover of the answer, to reach the recovery path inside Do().
struct Throwing : ViciCommandResponse {
  void setViciResponse(const ViciAnswer&) override { throw std::runtime_error("boom"); }
};

// Sends exactly the message the test put in m, so the test can compare it with what the daemon
// decoded.
struct FixedRequest : ViciCommandRequest {
  Message m;
  base::Result<Message> getViciMessage() const override { return m; }
};

// Samples both tables up to their last entries, 35 for commands and 9 for events, then steps past
// them: 36, 255 and 10 must give an empty string and not read outside the tables.
TEST(ViciNames, CommandsAndEventsHaveTheirWireNames) {
  // Plain ints, because 36 and 255 have no enumerator. Both fit the enum's uint8_t base, so the
  // casts below are well defined.
  const std::vector<std::pair<int, std::string>> commands{
      {0, "version"},
      {1, "stats"},
      {3, "initiate"},
      {4, "terminate"},
      {9, "list-sas"},
      {11, "list-conns"},
      {16, "load-conn"},
      {17, "unload-conn"},
      {18, "load-cert"},
      {29, "unload-authority"},
      {34, "get-counters"},
      {35, "reset-counters"},
      {36, ""},
      {255, ""},
  };
  for (const auto& [n, name] : commands) EXPECT_EQ(String(static_cast<ViciCommand>(n)), name) << n;
  const std::vector<std::pair<int, std::string>> events{
      {0, "ike-updown"}, {1, "child-updown"},   {2, "ike-rekey"}, {3, "child-rekey"},
      {4, "list-conn"},  {5, "control-log"},    {6, "list-sa"},   {7, "list-policy"},
      {8, "list-cert"},  {9, "list-authority"}, {10, ""},
  };
  for (const auto& [n, name] : events) EXPECT_EQ(String(static_cast<ViciEventType>(n)), name) << n;
  // The fmt formatter goes through String(), so error texts and log lines show the wire name and
  // not the number.
  EXPECT_EQ(fmt::format("{}", CmdLoadConn), "load-conn");
}

TEST(ViciNames, StreamedCommandsAndTheirEvents) {
  const std::map<ViciCommand, ViciEventType> want{
      {CmdInitiate, EventControlLog},           {CmdTerminate, EventControlLog}, {CmdListSas, EventListSa},
      {CmdListPolicies, EventListPolicy},       {CmdListConns, EventListConn},   {CmdListCerts, EventListCert},
      {CmdListAuthorities, EventListAuthority},
  };
  // The whole map is compared, so a command added to or removed from the streamed set fails here
  // until this list is changed as well. Initiate and terminate share control-log, so an event type
  // alone does not identify its command.
  EXPECT_EQ(StreamedCmds(), want);
  EXPECT_TRUE(isStreamedCmd(CmdInitiate));
  EXPECT_FALSE(isStreamedCmd(CmdLoadConn));
  EXPECT_EQ(SessionStateNames().at(4), "CONNECTED");
  EXPECT_EQ(SessionStateValues().at("WAIT_FOR_DELETE_IKESA"), 3);
  EXPECT_EQ(ProcTypeNames().at(1), "ProcTypeIke");
}

TEST(ViciCommander, ChoosesTheReplyRecordByCommand) {
  const std::vector<std::pair<ViciCommand, const std::type_info*>> cases{
      {CmdStats, &typeid(StatsResponse)},
      {CmdInitiate, &typeid(InitiateResponse)},
      {CmdTerminate, &typeid(TerminateResponse)},
      {CmdListSas, &typeid(ListSAsResponse)},
      {CmdListConns, &typeid(ListConnsResponse)},
      {CmdLoadConn, &typeid(LoadConnsResponse)},
      {CmdUnloadConn, &typeid(UnloadConnsResponse)},
      {CmdLoadCert, &typeid(LoadCertResponse)},
      {CmdGetCounters, &typeid(GetCountersResponse)},
  };
  for (const auto& [cmd, type] : cases) {
    Commander c = NewViciCommand(cmd);
    ASSERT_TRUE(c.response) << String(cmd);
    // The base class has virtual functions, so typeid of the dereferenced pointer gives the type
    // of the object itself. It asks for an exact match, where a dynamic_cast would also accept a
    // derived record.
    EXPECT_EQ(typeid(*c.response), *type) << String(cmd);
  }
  // These commands get no record at all. Response<T>() then returns null, as a dynamic_cast of a
  // null pointer does, so callers must not dereference it.
  for (ViciCommand cmd : {CmdVersion, CmdReloadSettings, CmdLoadShared, CmdResetCounters}) {
    EXPECT_FALSE(NewViciCommand(cmd).response) << String(cmd);
  }
}

TEST(ViciCommander, NothingListeningFailsAtOnce) {
  int port = testing::ClosedPort();
  UriScope uri(fmt::format("tcp://127.0.0.1:{}", port));
  Commander c = NewViciCommand(CmdVersion);
  base::Status e = c.Do();
  ASSERT_FALSE(e);
  // The text is Do()'s own prefix followed by the dial error, which names the address and the
  // system's reason.
  EXPECT_EQ(e.error().Text(), fmt::format("VICI: Could not create VICI Session..ERROR: dial tcp 127.0.0.1:{}: connect: "
                                          "Connection refused",
                                          port));
}

// Writes events named `name` until the client goes away.
void Flood(FakeConn& c, const std::string& name) {
  Message m;
  m.Set("uniqueid", "1").Set("state", "ESTABLISHED").Set("remote-host", "192.0.2.1");
  // The loop has no count of its own. It ends when Write reports failure, so a client that kept
  // its session open would keep the script running.
  while (c.Write(kEvent, m, name)) {
  }
}

// A cap restored to its default when the test ends.
struct CapScope {
  explicit CapScope(std::size_t n) { SetMaxQueuedEvents(n); }
  // Zero selects the default and not a cap of no events. As a destructor this also runs when a
  // failed ASSERT leaves the test early, so the small cap does not reach later tests.
  ~CapScope() { SetMaxQueuedEvents(0); }
};

// A daemon (or anything on the endpoint) that streams events without end
// makes the command fail at the cap and the session close, instead of the
// client growing without limit.
TEST(ViciCommander, EventFloodsAreCapped) {
  // Far below the default of 16384, so the floods reach it quickly; the number reappears in the
  // expected texts.
  CapScope cap(1000);
  struct Case {
    const char* name;
    ViciCommand cmd;
    std::function<void(FakeConn&)> script;
    const char* err;
  } cases[] = {
      {"streamed results of list-sas", CmdListSas,
       [](FakeConn& c) {
         c.Read();  // event-register list-sa
         c.Write(kEventConfirm);
         c.Read();  // the command
         // The registration was confirmed and the events carry the registered name, so they count
         // as results of the command. The error therefore names list-sas and speaks of results,
         // not of queued events.
         Flood(c, "list-sa");
       },
       "failed to execute streamed Vici Command[list-sas]...ERROR: vici: \"list-sas\" streamed more than 1000 "
       "results; session closed"},
      {"other events before a streamed command's confirmation", CmdListSas,
       [](FakeConn& c) {
         c.Read();
         // No confirmation is sent and the name is not the one being registered, so these events
         // go to the session's queue, and the queue's cap ends the wait.
         Flood(c, "ike-updown");
       },
       "failed to execute streamed Vici Command[list-sas]...ERROR: vici: more than 1000 events queued; session "
       "closed"},
      {"events while a plain command waits", CmdStats,
       [](FakeConn& c) {
         c.Read();
         // A plain command expects one reply. Events that arrive ahead of it are queued for
         // NextEvent, so the same queue cap applies here.
         Flood(c, "ike-updown");
       },
       "failed to execute Vici Command[stats]...ERROR: vici: more than 1000 events queued; session closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh server and session, because reaching the cap closes the session.
    FakeServer server(c.script);
    UriScope uri(server.Uri());
    Commander cmd = NewViciCommand(c.cmd);
    auto st = cmd.Do();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.err);
  }
  // The constant is the default itself, which the cap of 1000 set above does not alter.
  EXPECT_EQ(kDefaultMaxQueuedEvents, 16384u);
  EXPECT_GE(kDefaultMaxQueuedEvents, 10000u);  // a list of 10,000 SAs fits
}

// Large events while a command waits are held to the byte cap: the oldest
// go first, with a counted line, and the newest are still read in order.
TEST(ViciSession, QueuedEventsAreHeldToTheByteCapOldestFirst) {
  constexpr std::size_t kCap = 4u << 20, kEventBytes = 60000;  // a value holds at most 65535
  constexpr int kEvents = 1000;                                // 60 MB in all, 14 times the cap
  SetMaxQueuedBytes(kCap);
  FakeServer server([](FakeConn& c) {
    c.Read();  // the command
    const std::string pad(kEventBytes, 'x');
    for (int i = 0; i < kEvents; ++i) {
      Message m;
      // The sequence number lets the reader tell which events were dropped; the pad gives each
      // event its weight against the byte cap.
      m.Set("seq", std::to_string(i)).Set("pad", pad);
      if (!c.Write(kEvent, m, "ike-updown")) return;
    }
    Message ok;
    ok.Set("success", "yes");
    c.Write(kCmdResponse, ok);
    c.Shutdown();  // the queued events are all the client gets
  });
  logger::testing::LogCapture log;
  // Taken before the session opens, so the measured time covers the whole period in which drop
  // lines can be logged.
  const auto start = std::chrono::steady_clock::now();
  auto s = Session::New(server.Uri());
  ASSERT_TRUE(s) << s.error().Text();
  // The daemon writes the reply after all 1000 events on the same ordered stream, so the client
  // has to read past every event to get it. When this returns, the dropping is over.
  ASSERT_TRUE((*s)->CommandRequest("stats", Message()));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::vector<int> seqs;
  // NextEvent hands out what is queued and then fails, because the daemon has shut down its side.
  // Without that shutdown the loop would block once the queue was empty.
  while (true) {
    auto e = (*s)->NextEvent();
    if (!e) break;
    seqs.push_back(std::stoi(e->msg.Text("seq")));
  }
  ASSERT_FALSE(seqs.empty());
  // The cap is 4194304 bytes, so at most 69 pads of 60000 fit (4140000). The lower bound of half
  // the cap asks for at least 35, so the queue may not be emptied when it overflows.
  EXPECT_LE(seqs.size() * kEventBytes, kCap);
  EXPECT_GE(seqs.size() * kEventBytes, kCap / 2);
  EXPECT_EQ(seqs.back(), kEvents - 1);  // the newest kept, in order
  // Steps of exactly one show that events were dropped from the front only; a gap would mean a
  // loss in the middle.
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  auto lines = log.With("queued events dropped, oldest first");
  // Counted: a line a second at most, however long a loaded machine takes.
  EXPECT_GE(lines.size(), 1u);
  // The seconds are rounded down and the first line needs no wait, hence the margin. A run of 2.9
  // s counts as 2 and allows 4 lines, where one at 0, 1 and 2 s makes 3.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds + 2));
  // Zero brings back the default byte cap, as the next line confirms.
  SetMaxQueuedBytes(0);
  EXPECT_EQ(MaxQueuedBytes(), kDefaultMaxQueuedBytes);
}

// A listener that never accepts (its backlog full) cannot hold a command
// beyond the command limit: the limit covers connecting.
TEST(ViciCommander, ConnectingIsWithinTheCommandLimit) {
  // A bare socket takes the place of FakeServer here, because the test depends on accept never
  // being called.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zero initialisation, so the kernel picks a free one; getsockname
  // below writes it back into the address for the connects and the expected text.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Even with a backlog of 0 the kernel can complete a connection and hold it for accept, so the
  // queue has to be filled before a further connect will hang.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  std::vector<pollfd> connecting;
  // The sockets are non-blocking, so connect returns at once even when the handshake cannot
  // finish; poll then tells when one has completed.
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
    connecting.push_back({f, POLLOUT, 0});
  }
  // One of them completes and fills the queue of the never-accepting listener.
  ASSERT_GT(::poll(connecting.data(), connecting.size(), 10000), 0) << "no connection to the listener completed";
  // The backlog is full: one more connection does not complete.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  (void)::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{probe, POLLOUT, 0};
  // POLLOUT would signal a finished connect, so 0 after 300 ms means the probe is still waiting.
  // This establishes the condition before Do() is tried against it.
  ASSERT_EQ(::poll(&p, 1, 300), 0) << "the listener's backlog is not full";
  ::close(probe);

  UriScope uri(fmt::format("tcp://127.0.0.1:{}", ntohs(a.sin_port)));
  // No manual clock here: the limit runs in real time, so it is made short.
  SetCommandTimeout(300 * base::Millisecond);
  Commander c = NewViciCommand(CmdVersion);
  auto done = std::async(std::launch::async, [&] { return c.Do(); });
  bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;  // not the kernel's 2 min
  // Put back before the asserts, since a failing ASSERT returns from the test at once and would
  // leave 300 ms in force for later tests.
  SetCommandTimeout(20 * base::Second);
  ASSERT_TRUE(finished);
  auto st = done.get();
  ASSERT_FALSE(st);
  // A limit that runs out while connecting is reported as a dial error. The text "Vici Command
  // Timeout " belongs to a limit that runs out after the session is open.
  EXPECT_EQ(st.error().Text(), fmt::format("VICI: Could not create VICI Session..ERROR: dial tcp 127.0.0.1:{}: "
                                           "connect: i/o timeout",
                                           ntohs(a.sin_port)));
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

TEST(ViciCommander, SilentDaemonGivesTheTimeoutAndTheSessionIsClosed) {
  std::promise<void> asked;
  std::promise<bool> closed;
  // The script reports two moments: the request's arrival, and the end of its second Read, which
  // fails only when the client has closed the connection.
  FakeServer server([&](FakeConn& c) {
    EXPECT_TRUE(c.Read());  // the request; never answered
    asked.set_value();
    closed.set_value(!c.Read());  // the client closes its side
  });
  UriScope uri(server.Uri());
  ManualClockScope clock;
  Commander c = NewViciCommand(CmdVersion);
  auto done = std::async(std::launch::async, [&] { return c.Do(); });
  // Waits until Do() has set its timer. Advancing earlier would move the clock with nothing
  // pending, and the limit would then count from the later time.
  ASSERT_TRUE(clock->WaitForPending(1));
  // The limit runs out only once the daemon has the request.
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the request never reached the daemon";
  // Stops at 19.999 s, where the command must still be waiting. The remaining millisecond reaches
  // exactly 20 s and must end it, so both sides of the limit are checked.
  clock->Advance(20 * base::Second - base::Millisecond);
  EXPECT_EQ(clock->Pending(), 1u);  // the limit is not reached yet
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock->Advance(base::Millisecond);
  base::Status e = done.get();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "Vici Command Timeout ");
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // True means the second Read got nothing, so the timed-out command closed its connection and did
  // not leave it open.
  EXPECT_TRUE(f.get());
}

TEST(ViciCommander, TheLimitIsASetting) {
  // The second Read keeps the script from ending while the client waits, so the outcome is decided
  // by the limit.
  FakeServer server([](FakeConn& c) {
    c.Read();
    c.Read();
  });
  UriScope uri(server.Uri());
  ManualClockScope clock;
  // Set before Do() starts, so that the timer is made with the new value; advancing by just 3 s is
  // then enough.
  SetCommandTimeout(3 * base::Second);
  Commander c = NewViciCommand(CmdVersion);
  auto done = std::async(std::launch::async, [&] { return c.Do(); });
  ASSERT_TRUE(clock->WaitForPending(1));
  clock->Advance(3 * base::Second);
  EXPECT_EQ(done.get().error().Text(), "Vici Command Timeout ");
  SetCommandTimeout(20 * base::Second);
}

TEST(ViciCommander, LateAnswerIsDroppedWithoutFault) {
  std::promise<void> answer;
  std::promise<bool> written;
  FakeServer server([&](FakeConn& c) {
    c.Read();
    // Holds the answer back until the test has seen the time-out, which makes the answer late on
    // every run.
    answer.get_future().wait();
    written.set_value(c.Write(kCmdResponse, Message().Set("version", "5.9.8")));
  });
  UriScope uri(server.Uri());
  LogCapture log;
  ManualClockScope clock;
  auto rec = std::make_shared<Recorder>();
  Commander c{CmdVersion, nullptr, rec};
  auto done = std::async(std::launch::async, [&] { return c.Do(); });
  ASSERT_TRUE(clock->WaitForPending(1));
  // Goes 5 s past the default limit of 20 s.
  clock->Advance(25 * base::Second);
  EXPECT_EQ(done.get().error().Text(), "Vici Command Timeout ");
  answer.set_value();
  // Waits until the daemon has tried to write. The result is not checked, since the client may
  // already have closed the connection and the write may fail.
  written.get_future().get();
  // After a time-out the record stays as the caller made it; a late answer must not change it
  // behind the caller's back.
  EXPECT_TRUE(rec->got.empty());
  EXPECT_FALSE(log.Has("Before sending response on respChan"));
}

TEST(ViciCommander, DaemonRefusalIsReturnedAtOnceWithItsText) {
  FakeServer server([](FakeConn& c) {
    auto p = c.Read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "load-cert");
    // For a plain command the client turns success=no into an error from Do(), with errmsg as its
    // text. A streamed command treats the same reply differently: Do() succeeds and the reply goes
    // to the record.
    c.Write(kCmdResponse, Message().Set("success", "no").Set("errmsg", "parsing X509 certificate failed"));
    c.Read();
  });
  UriScope uri(server.Uri());
  LogCapture log;
  Commander c = NewViciCommand(CmdLoadCert);
  base::Status e = c.Do();  // no manual clock: a time-out here would take the full 20 s
  ASSERT_FALSE(e);
  const std::string want =
      "failed to execute Vici Command[load-cert]...ERROR: command failed: parsing X509 certificate failed";
  EXPECT_EQ(e.error().Text(), want);
  // The log shows <nil> for the answer because a refused plain command has none to hand over.
  EXPECT_TRUE(log.HasLine("error", "Vici Command[load-cert] resp[<nil>] ERROR: " + want));
  EXPECT_FALSE(c.Response<LoadCertResponse>()->Success);
}

TEST(ViciCommander, UnknownCommandIsReturnedAtOnce) {
  FakeServer server([](FakeConn& c) {
    c.Read();
    // This packet type carries no message, so the client builds the error from the wire name it
    // sent.
    c.Write(kCmdUnknown);
    c.Read();
  });
  UriScope uri(server.Uri());
  LogCapture log;
  // Redirect is not in the streamed table, so this takes the plain path with one request and one
  // reply.
  base::Status e = NewViciCommand(CmdRedirect).Do();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "failed to execute Vici Command[redirect]...ERROR: vici: unknown command \"redirect\"");
}

TEST(ViciCommander, StreamedCommandHandsOverTheEventsThenTheReply) {
  std::vector<Packet> seen;
  FakeServer server([&](FakeConn& c) {
    auto reg = c.Read();
    seen.push_back(*reg);
    c.Write(kEventConfirm);
    seen.push_back(*c.Read());
    // Events carry the registered name and come before the reply; the client collects them until
    // the reply ends the stream.
    for (int i = 1; i <= 3; ++i) c.Write(kEvent, Message().Set("msg", fmt::format("log {}", i)), "control-log");
    c.Write(kCmdResponse, Message().Set("success", "no").Set("errmsg", "establishing CHILD_SA failed"));
    seen.push_back(*c.Read());
    c.Write(kEventConfirm);
    c.Read();
  });
  UriScope uri(server.Uri());
  auto req = std::make_shared<InitiateRequest>();
  req->Ike = "taledge";
  auto rec = std::make_shared<Recorder>();
  Commander c{CmdInitiate, req, rec};
  // Do() succeeds although the reply says success=no: for a streamed command its status tells that
  // the answer was delivered, not that the daemon did the work.
  EXPECT_TRUE(c.Do());
  // Three events plus the reply, with the reply last; a record reads the outcome from the final
  // element.
  ASSERT_EQ(rec->got.size(), 4u);
  EXPECT_TRUE(rec->wasList);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rec->got[i].Text("msg"), fmt::format("log {}", i + 1));
  EXPECT_EQ(rec->got[3].Text("errmsg"), "establishing CHILD_SA failed");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, kEventRegister);
  EXPECT_EQ(seen[0].name, "control-log");
  EXPECT_EQ(seen[1].type, kCmdRequest);
  EXPECT_EQ(seen[1].name, "initiate");
  EXPECT_EQ(seen[1].msg.Text("ike"), "taledge");
  EXPECT_EQ(seen[2].type, kEventUnregister);
}

// The registration, the request and the unregistration go out before any
// answer: a daemon that reads all three first still answers the command (a
// client that waited for each confirmation would wait here until its limit).
TEST(ViciCommander, StreamedCommandSendsItsThreePacketsInOneGo) {
  std::vector<Packet> seen;
  FakeServer server([&](FakeConn& c) {
    // Nothing is written until all three packets are in, so a client that waited for the first
    // confirmation would never send the other two.
    for (int i = 0; i < 3; ++i) seen.push_back(*c.Read());
    // The answers keep the order of the packets: registration, then events and reply for the
    // command, then unregistration.
    c.Write(kEventConfirm);
    c.Write(kEvent, Message().Set("n", "1"), "list-sa");
    c.Write(kEvent, Message().Set("n", "2"), "list-sa");
    c.Write(kCmdResponse);
    c.Write(kEventConfirm);
    c.Read();
  });
  UriScope uri(server.Uri());
  auto rec = std::make_shared<Recorder>();
  Commander c{CmdListSas, std::make_shared<ListSAsReqeust>(), rec};
  auto r = c.Do();
  ASSERT_TRUE(r) << r.error().Text();
  // Two events plus the reply. The reply counts although it has no content, so the last element is
  // the reply in this case too.
  ASSERT_EQ(rec->got.size(), 3u);
  EXPECT_EQ(rec->got[0].Text("n"), "1");
  EXPECT_EQ(rec->got[1].Text("n"), "2");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, kEventRegister);
  EXPECT_EQ(seen[0].name, "list-sa");
  EXPECT_EQ(seen[1].type, kCmdRequest);
  EXPECT_EQ(seen[1].name, "list-sas");
  EXPECT_EQ(seen[2].type, kEventUnregister);
  EXPECT_EQ(seen[2].name, "list-sa");
}

TEST(ViciCommander, StreamedFailureReplyReachesTheRecord) {
  FakeServer server([](FakeConn& c) {
    c.Read();
    c.Write(kEventConfirm);
    c.Read();
    // No event precedes this reply, so the list handed to the record holds the reply alone.
    c.Write(kCmdResponse, Message().Set("success", "no").Set("errmsg", "no IKE_SA found"));
    c.Read();
    c.Write(kEventConfirm);
    c.Read();
  });
  UriScope uri(server.Uri());
  auto req = std::make_shared<TerminateRequest>();
  req->Ike = "taledge";
  Commander c = NewViciCommand(CmdTerminate, req);
  // Success here means only that the record was filled; a caller has to look at Success and Error
  // in the record for the outcome.
  EXPECT_TRUE(c.Do());
  auto* r = c.Response<TerminateResponse>();
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Error, "no IKE_SA found");
}

TEST(ViciCommander, SendsTheRequestMessageOrAnEmptyOne) {
  std::vector<Message> got;
  // The script runs once for each connection, and each Do() opens its own session, so the two
  // commands below leave two entries in got.
  FakeServer server([&](FakeConn& c) {
    auto p = c.Read();
    got.push_back(p->msg);
    c.Write(kCmdResponse, Message().Set("success", "yes"));
    c.Read();
  });
  UriScope uri(server.Uri());
  // Without a request object the command goes out with an empty message, checked as got[0].
  EXPECT_TRUE(NewViciCommand(CmdReloadSettings).Do());
  auto req = std::make_shared<FixedRequest>();
  req->m.Set("name", "taledge");
  EXPECT_TRUE(NewViciCommand(CmdUnloadConn, req).Do());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].Empty());
  EXPECT_EQ(got[1], req->m);
}

TEST(ViciCommander, FaultWhileFillingTheRecordIsRecovered) {
  FakeServer server([](FakeConn& c) {
    c.Read();
    c.Write(kCmdResponse, Message().Set("version", "x"));
    c.Read();
  });
  UriScope uri(server.Uri());
  LogCapture log;
  Commander c{CmdVersion, nullptr, std::make_shared<Throwing>()};
  // The exception from the record does not reach the caller and does not turn the status into a
  // failure, so success alone does not prove that the record was completely filled.
  EXPECT_TRUE(c.Do());
  auto msgs = log.Messages();
  // Other log lines may come first, so the sequence is located by its opening line and the two
  // lines after it are checked by position.
  auto it = std::find(msgs.begin(), msgs.end(), "mustRecover: true");
  ASSERT_NE(it, msgs.end());
  ASSERT_LT(it + 2, msgs.end());
  EXPECT_EQ(*(it + 1), "HandleCrash: boom");
  EXPECT_EQ(*(it + 2), "recovered from crash");
  // With the recover flag set the handler logs the fault but writes no stack dump; the next test
  // covers the other setting.
  EXPECT_FALSE(log.Has(">>>>> START CrashDump: "));
}

TEST(ViciCrashGuard, WithoutRecoverFlagWritesTheStack) {
  LogCapture log;
  // RunGuarded gives the exception to the handler and returns normally, so the test goes on
  // without a catch of its own.
  base::RunGuarded([] { throw std::runtime_error("listener fault"); }, HandleCrash(false));
  auto msgs = log.Messages();
  // Three opening lines, the empty line that ends the stack text and the closing line make at
  // least five, which keeps the index size - 2 clear of the opening lines.
  ASSERT_GE(msgs.size(), 5u);
  EXPECT_EQ(msgs[0], "mustRecover: false");
  EXPECT_EQ(msgs[1], "HandleCrash: listener fault");
  EXPECT_EQ(msgs[2], ">>>>> START CrashDump: ");
  EXPECT_EQ(msgs.back(), "<<<<< END CrashDump: ");
  EXPECT_EQ(msgs[msgs.size() - 2], "");  // the stack text ends with a line break
  log.Clear();
  // With nothing thrown the handler must stay silent, the flag line included.
  base::RunGuarded([] {}, HandleCrash(false));
  EXPECT_TRUE(log.Messages().empty());
}

TEST(ViciSession, EventBeforeTheConfirmationIsDelivered) {
  FakeServer server([](FakeConn& c) {
    auto reg = c.Read();
    EXPECT_EQ(reg->type, kEventRegister);
    // Sent ahead of the confirmation on purpose: Subscribe has to keep the event while it goes on
    // waiting, or "1" would be lost.
    c.Write(kEvent, Message().Set("n", "1"), "ike-updown");
    c.Write(kEventConfirm);
    c.Write(kEvent, Message().Set("n", "2"), "ike-updown");
    c.Read();
  });
  auto s = Session::New(server.Uri());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Subscribe("ike-updown"));
  // The event queued during Subscribe must come out before the one sent after the confirmation.
  for (const char* n : {"1", "2"}) {
    auto e = (*s)->NextEvent();
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->name, "ike-updown");
    EXPECT_EQ(e->msg.Text("n"), n);
  }
  EXPECT_TRUE((*s)->Close());
  // Closing twice does no harm but the second call reports failure, so its status tells whether
  // this call closed the session.
  EXPECT_FALSE((*s)->Close());
}

TEST(ViciSession, RefusedRegistrationAndClosedDaemon) {
  FakeServer server([](FakeConn& c) {
    c.Read();
    c.Write(kEventUnknown);
    c.Read();
    c.Write(kEventConfirm);
    c.Close();
  });
  auto s = Session::New(server.Uri());
  ASSERT_TRUE(s);
  auto r = (*s)->Subscribe("no-such-event");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vici: unknown event \"no-such-event\"");
  // A refused registration outside a streamed request leaves no answer unread, so the same session
  // can register again.
  ASSERT_TRUE((*s)->Subscribe("ike-updown"));
  auto e = (*s)->NextEvent();
  ASSERT_FALSE(e);
  // EOF tells that the daemon ended the connection; a session closed on the client's side gives
  // "session closed" instead.
  EXPECT_EQ(e.error().Text(), "vici: transport error: EOF");
}

// What follows a refusal inside a streamed request: a refused registration
// leaves the command's answers unread, so the session is closed; an unknown
// command's unregistration is answered and read, so the session goes on.
TEST(ViciSession, StreamedRefusalsAndTheSessionAfterThem) {
  FakeServer server([](FakeConn& c) {
    for (int i = 0; i < 3; ++i) c.Read();
    // The registration is refused but the command was already sent, so its reply still follows.
    // Read later, it would pass for the answer to the next command.
    c.Write(kEventUnknown);
    c.Write(kCmdResponse);
    c.Write(kEventUnknown);
    c.Read();
  });
  auto s = Session::New(server.Uri());
  ASSERT_TRUE(s);
  auto r = (*s)->StreamedCommandRequest("list-sas", "no-such-event", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vici: unknown event \"no-such-event\"");
  auto after = (*s)->CommandRequest("version", {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "vici: transport error: session closed");

  FakeServer second([](FakeConn& c) {
    for (int i = 0; i < 3; ++i) c.Read();
    c.Write(kEventConfirm);
    c.Write(kCmdUnknown);
    // The answer to the unregistration. The client must consume it before it returns the error, or
    // the version request below would meet this packet instead of its own reply.
    c.Write(kEventConfirm);
    c.Read();
    c.Write(kCmdResponse, Message().Set("daemon", "charon-systemd"));
    c.Read();
  });
  auto s2 = Session::New(second.Uri());
  ASSERT_TRUE(s2);
  auto u = (*s2)->StreamedCommandRequest("no-such-command", "list-sa", {});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "vici: unknown command \"no-such-command\"");
  auto v = (*s2)->CommandRequest("version", {});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Text("daemon"), "charon-systemd");
}

TEST(ViciSession, CloseWakesABlockedRead) {
  std::promise<void> release;
  FakeServer server([&](FakeConn& c) {
    c.Read();
    c.Write(kEventConfirm);
    // Keeps the connection open and silent, so Close on the client's side is the one thing that
    // can end the blocked read.
    release.get_future().wait();
  });
  auto s = Session::New(server.Uri());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Subscribe("ike-updown"));
  auto waiter = std::async(std::launch::async, [&] { return (*s)->NextEvent(); });
  // Still waiting after 50 ms, as no event has been sent; the short wait also gives the reader
  // time to block before Close is called.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE((*s)->Close());
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  // Lets the server script finish; it would otherwise wait on the promise.
  release.set_value();
}

// A registration that is never confirmed: a flood of events ends at the cap,
// silence at the command limit; either way the session is closed.
TEST(ViciSession, RegistrationIsBoundedByTheCapAndTheCommandLimit) {
  CapScope cap(1000);
  {
    FakeServer server([](FakeConn& c) {
      c.Read();
      // The events carry the very name being registered, yet an event is no confirmation, so they
      // are queued until the cap closes the session.
      Flood(c, "ike-updown");
    });
    auto s = Session::New(server.Uri());
    ASSERT_TRUE(s);
    auto r = (*s)->Subscribe("ike-updown");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "vici: more than 1000 events queued; session closed");
    EXPECT_FALSE((*s)->Close());  // already closed
  }
  {
    std::promise<void> asked;
    FakeServer server([&](FakeConn& c) {
      c.Read();
      asked.set_value();
      c.Read();  // never confirms
    });
    auto s = Session::New(server.Uri());
    ASSERT_TRUE(s);
    // Installed after the session is open, so the one pending timer is the limit on the
    // registration.
    ManualClockScope clock;
    auto done = std::async(std::launch::async, [&] { return (*s)->Subscribe("ike-updown"); });
    ASSERT_TRUE(clock->WaitForPending(1));
    ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the registration never reached the daemon";
    clock->Advance(20 * base::Second - base::Millisecond);
    EXPECT_EQ(clock->Pending(), 1u);  // the limit is not reached yet
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock->Advance(base::Millisecond);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto r = done.get();
    ASSERT_FALSE(r);
    // Looks for the part that names the event and the limit and leaves room for other text around
    // it; 20s is the command limit, which covers registrations as well.
    EXPECT_NE(r.error().Text().find("no confirmation of event registration \"ike-updown\" within 20s; session closed"),
              std::string::npos)
        << r.error().Text();
  }
}

// A local Unix socket as the endpoint.
TEST(ViciSession, UnixSocketEndpoint) {
  // The process id keeps test runs in progress at the same time from sharing a socket path.
  std::string dir = ::testing::TempDir() + "/vici-unix-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/charon.vici";
  asio::io_context io;
  asio::local::stream_protocol::acceptor acc(io, asio::local::stream_protocol::endpoint(path));
  // Speaks the wire format by hand over a Unix stream socket and serves one request.
  std::thread server([&] {
    asio::local::stream_protocol::socket sock(io);
    acc.accept(sock);
    unsigned char len[4];
    asio::read(sock, asio::buffer(len));
    // The length is four bytes, highest first, and only the low two are used: 00 00 01 02 gives 1
    // * 256 + 2 = 258. That covers bodies up to 65535 bytes, far more than a version request
    // needs.
    std::string body((std::size_t{len[2]} << 8) | len[3], '\0');
    asio::read(sock, asio::buffer(body));
    auto p = DecodePacket(body);
    Message m;
    // The version is "1" only if the request decoded properly and named the right command, so the
    // check on the client's side covers both directions.
    m.Set("daemon", "fake").Set("version", p && p->name == "version" ? "1" : "?");
    // The encoded bytes are written as they are, so they already include the length prefix that
    // the client reads first.
    auto bytes = EncodePacket(Packet{kCmdResponse, "", m});
    asio::write(sock, asio::buffer(*bytes));
  });
  auto s = Session::New("unix://" + path);
  ASSERT_TRUE(s) << s.error().Text();
  auto r = (*s)->CommandRequest("version", {});
  // Joined before the next ASSERT, because returning with a joinable std::thread would terminate
  // the process.
  server.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Text("version"), "1");
  auto missing = Session::New("unix://" + dir + "/none.vici");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "dial unix " + dir + "/none.vici: connect: No such file or directory");
  // An empty path names no socket, and 200 characters exceed the fixed path field of a Unix socket
  // address, so both must come back as errors.
  EXPECT_FALSE(Session::New("unix://"));
  EXPECT_FALSE(Session::New("unix://" + std::string(200, 'x')));
  std::filesystem::remove_all(dir);
}

TEST(ViciSession, RefusesOversizedLengthAndBadEndpoints) {
  FakeServer server([](FakeConn& c) {
    c.Read();
    // Only the length is sent, 0x7fffffff or 2147483647. The client has to refuse it on sight,
    // since waiting for the body would block. The explicit size of 4 gives exactly the prefix.
    c.WriteRaw(std::string("\x7f\xff\xff\xff", 4));
    c.Read();
  });
  auto s = Session::New(server.Uri());
  ASSERT_TRUE(s);
  auto r = (*s)->CommandRequest("version", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vici: invalid packet length 2147483647");
  // The first is a well-formed Unix endpoint and fails only while no socket answers at that path;
  // the other three lack a port, a host and a scheme.
  for (const char* bad : {"unix:///var/run/charon.vici", "tcp://127.0.0.1", "tcp://:4502", "127.0.0.1:4502"}) {
    EXPECT_FALSE(Session::New(bad)) << bad;
  }
}

}  // namespace
}  // namespace vici
