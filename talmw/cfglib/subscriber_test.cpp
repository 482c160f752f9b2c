// The configuration agent against a real nats-server, with a configuration
// manager written here over the same client.
#include "talmw/cfglib/subscriber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "common/base/eventually.h"
#include "common/cfgtables/testing/test_util.h"
#include "talmw/cfglib/testing/agentfixture.h"
#include "talmw/cfglib/testing/testmanager.h"
#include "talmw/talerrors/talerrors.h"

namespace cfglib {
namespace {

using cfgtables::CfgData;
using cfgtables::CfgDataTypeAmfGlobal;
using cfgtables::CfgDataTypeAmfPlmn;
using cfgtables::CfgDataTypeTalcGlobal;
using testing::CfgManager;
using testing::Recorder;

// Zero bytes stay inside the result because each one is appended as a char, where a string literal
// would end at the first. Every value must fit in one byte, as 0xff does.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Matches a whole captured line, level prefix included, and not a part of one.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// -- Pure parts: the subject rule and the download reply reader. ----------

TEST(SubjectRule, TwoTokensTakeTheSecondThreeTheThirdOtherwiseTheWhole) {
  // The edge rows follow from counting empty tokens too. "." has two, so the empty second is the
  // name; "a.." has three and the last is empty; "" has one token, so the whole subject comes
  // back. Four tokens also return the whole subject, which then names no type.
  struct Case {
    const char* subj;
    const char* name;
  } cases[] = {
      {"talc_global", "talc_global"},
      {"download.talc_global", "talc_global"},
      {"region.node7.amf_global", "amf_global"},
      {"download.node7.amf_global", "amf_global"},
      {"a.b.c.amf_global", "a.b.c.amf_global"},
      {"", ""},
      {".", ""},
      {"a..", ""},
      {"cfg.common.amf_plmn", "amf_plmn"},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeNameOfSubject(c.subj), c.name) << c.subj;
}

struct ReplyCase {
  const char* name;
  std::string reply;
  std::vector<std::string> rows;  // every item read, empty ones included
  // Index of the first item that is not whole, or -1 when all the announced items fit in the
  // reply.
  int truncated_at;
};

TEST(DownloadReply, ItemsAreReadInOrderAndNeverPastTheEnd) {
  // In "second item runs past the end" the first item takes bytes 1 to 4, then the length 0,9
  // claims nine bytes where two are left, so only "{}" is delivered and truncated_at is 1. The
  // lengths 65535 and 256 would come out differently if the bytes were swapped or read as signed;
  // 1,0 read the wrong way round would be 1.
  const ReplyCase cases[] = {
      {"empty first item then one row", Bytes({2, 0, 0, 0, 3}) + "[1]", {"", "[1]"}, -1},
      {"count 0", Bytes({0}), {}, -1},
      {"count 0 with trailing bytes", Bytes({0, 0, 5}) + "junk", {}, -1},
      {"bytes after the last item ignored", Bytes({1, 0, 2}) + "{}" + "tail", {"{}"}, -1},
      {"empty reply", "", {}, 0},
      {"second item runs past the end", Bytes({2, 0, 2}) + "{}" + Bytes({0, 9}) + "{}", {"{}"}, 1},
      {"second length cut in half", Bytes({2, 0, 2}) + "{}" + Bytes({0}), {"{}"}, 1},
      {"no length at all", Bytes({1}), {}, 0},
      {"length 65535 is big-endian", Bytes({1, 0xff, 0xff}) + std::string(65535, 'x'), {std::string(65535, 'x')}, -1},
      {"length 256 is big-endian", Bytes({1, 1, 0}) + std::string(256, 'y'), {std::string(256, 'y')}, -1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rows;
    // Counts the calls, so a skipped, repeated or reordered item shows up as a wrong index.
    int expect_index = 0;
    ReplyRead r = ReadDownloadReply(c.reply, [&](const ReplyItem& it) {
      EXPECT_EQ(it.index, expect_index++) << c.name;
      EXPECT_EQ(it.length, it.row.size()) << c.name;
      // The row is a view into the reply, so it is copied here to be compared later.
      rows.emplace_back(it.row);
    });
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_EQ(r.truncated_at, c.truncated_at) << c.name;
    // The cast keeps a count byte above 127 from turning negative where char is signed. An empty
    // reply has no count byte to read and must report 0.
    EXPECT_EQ(r.count, c.reply.empty() ? 0 : static_cast<uint8_t>(c.reply[0])) << c.name;
  }
}

TEST(DownloadReply, EveryPrefixOfAGoodReplyReadsOnlyWholeItems) {
  // The count is byte 0. Item 0 has its length in bytes 1 and 2 and ends after 5 bytes, the empty
  // item 1 ends after 7, and item 2 with its four bytes ends after 13, which is the whole reply.
  const std::string reply = Bytes({3, 0, 2}) + "{}" + Bytes({0, 0, 0, 4}) + "[12]";
  // The upper bound is included, so the last round reads the uncut reply.
  for (std::size_t n = 0; n <= reply.size(); ++n) {
    std::string cut = reply.substr(0, n);  // its own buffer: ASan sees reads past it
    std::vector<std::string> rows;
    ReplyRead r = ReadDownloadReply(cut, [&](const ReplyItem& it) { rows.emplace_back(it.row); });
    // The thresholds are the end offsets of the three items. With n = 6 half of item 1's length is
    // present, so only item 0 counts as whole.
    std::size_t whole = n >= 13 ? 3 : n >= 7 ? 2 : n >= 5 ? 1 : 0;
    EXPECT_EQ(rows.size(), whole) << n;
    // Items are numbered from 0, so the first one that is cut has the number of whole items before
    // it as its index: n = 6 gives one row and truncated_at 1.
    EXPECT_EQ(r.truncated_at, n == reply.size() ? -1 : static_cast<int>(whole)) << n;
  }
}

// -- Against nats-server. --------------------------------------------------

class AgentTest : public testing::AgentFixture<cfgtables::testing::LogTest> {
 protected:
  // The agent is kept in the fixture so that TearDown destroys it before the connection it
  // borrows. The reference is good until the next call or a reset of agent_.
  Subscriber& Agent(std::size_t workers = Subscriber::kDefaultWorkers) {
    agent_ = std::make_unique<Subscriber>(conn_, workers);
    return *agent_;
  }
  // The agent's subscriptions reach the server before a row is published.
  void Sync() { ASSERT_EQ(natsConnection_FlushTimeout(conn_, 10000), NATS_OK); }
};

TEST_F(AgentTest, DownloadRepliesDeliverTheirRowsAsCreateOnTheRegisteringTask) {
  // In "item past the end" the second length is 1,0, which is 256, with two bytes left. Its length
  // is still logged because both length bytes are there, but no row is delivered, and item 2 is
  // never looked at. The empty reply has no count byte, so it leaves only the error line.
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> rows;
    std::vector<std::string> debug;  // the reply's own debug lines
    std::vector<std::string> errors;
  } cases[] = {
      {"empty item skipped",
       Bytes({2, 0, 0, 0, 3}) + "[1]",
       {"[1]"},
       {"Reply. Tbl:download.amf_plmn, Num:2, Len:8", "Reply. item:0, Len:0", "Reply. item:1, Len:3"},
       {}},
      {"count 0", Bytes({0}), {}, {"Reply. Tbl:download.amf_plmn, Num:0, Len:1"}, {}},
      {"item past the end",
       Bytes({3, 0, 2}) + "{}" + Bytes({1, 0}) + "{}",
       {"{}"},
       {"Reply. Tbl:download.amf_plmn, Num:3, Len:9", "Reply. item:0, Len:2", "Reply. item:1, Len:256"},
       {"sendToSubscriber: reply ends inside item 1"}},
      {"empty reply", "", {}, {}, {"sendToSubscriber: reply ends inside item 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager for each case starts with no recorded requests, and the previous one has taken its
    // responder for the same subject with it. It is declared before the agent, so it outlives it.
    CfgManager manager(server_->Url());
    ASSERT_TRUE(manager.Answer("download.amf_plmn", c.reply));
    Subscriber agent(conn_);
    const auto registering = std::this_thread::get_id();
    // Needs no lock as long as the callback runs on this thread, which the callback itself checks.
    std::vector<CfgData> got;
    // Drops the lines captured so far, so the checks below see only what the registration wrote.
    Lines();
    const base::Status st = agent.RegisterAndDownloadCfgData({CfgDataTypeAmfPlmn}, [&](const CfgData& d) {
      EXPECT_EQ(std::this_thread::get_id(), registering);
      got.push_back(d);
      return base::Ok();
    });
    // A truncated or empty reply is logged but does not fail the registration.
    EXPECT_TRUE(st) << st.error().Text();
    auto lines = Lines();
    std::vector<std::string> rows, debug, errors;
    for (const auto& d : got) {
      EXPECT_EQ(d.DataType, CfgDataTypeAmfPlmn);
      EXPECT_EQ(d.DataOp, cfgtables::CfgDataOpTypeCreate);
      rows.push_back(d.DataJSON);
    }
    for (const auto& l : lines) {
      // The prefixes "debug: " and "error: " are both seven characters long, hence the same cut.
      if (l.starts_with("debug: Reply.")) debug.push_back(l.substr(7));
      if (l.starts_with("error: ")) errors.push_back(l.substr(7));
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(debug, c.debug);
    EXPECT_EQ(errors, c.errors);
    // One request per registration: a truncated reply is not asked for again.
    EXPECT_EQ(manager.Requests(), std::vector<std::string>{"download.amf_plmn"});
    EXPECT_TRUE(Contains(lines, "info: sendToSubscriber. subj:download.amf_plmn"));
  }
}

TEST_F(AgentTest, RegistrationSubscribesStoresAndDownloadsEachTypeInOrder) {
  // Both answers must be in place before the agent registers, because the downloads are requested
  // inside that call.
  ASSERT_TRUE(manager_->Answer("download.talc_global", Bytes({1, 0, 2}) + "{}"));
  ASSERT_TRUE(manager_->Answer("download.amf_plmn", Bytes({2, 0, 1}) + "1" + Bytes({0, 1}) + "2"));
  Recorder rec;
  Lines();
  const base::Status st =
      Agent().RegisterAndDownloadCfgData({CfgDataTypeTalcGlobal, CfgDataTypeAmfPlmn}, rec.Callback());
  EXPECT_TRUE(st) << st.error().Text();
  // No waiting is needed: downloaded rows have been delivered by the time the registration
  // returns.
  auto rows = rec.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].DataType, CfgDataTypeTalcGlobal);
  EXPECT_EQ(rows[1].DataJSON, "1");
  EXPECT_EQ(rows[2].DataJSON, "2");
  EXPECT_EQ(rows[2].DataType, CfgDataTypeAmfPlmn);
  EXPECT_EQ(manager_->Requests(), (std::vector<std::string>{"download.talc_global", "download.amf_plmn"}));
  EXPECT_EQ(agent_->RegisteredTypes(), (std::vector{CfgDataTypeTalcGlobal, CfgDataTypeAmfPlmn}));
  auto trace = Messages("trace");
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front(), "Entering Subscriber:RegisterAndDownloadCfgData");
  EXPECT_EQ(trace.back(), "Exiting Subscriber:RegisterAndDownloadCfgData");
  // One download per type, and one hand-over per row: one for talc_global and two for amf_plmn
  // make three.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "Entering Subscriber:sendToSubscriber"), 2);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "Entering Subscriber:publishToApp"), 3);

  // The subscription on the type's own name carries published rows.
  Sync();
  ASSERT_TRUE(manager_->Publish("talc_global", "UPDATE", R"({"id":"x"})"));
  // The three downloaded rows are already recorded, so the published one is the fourth.
  rows = rec.WaitFor(4);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].DataOp, cfgtables::CfgDataOpTypeUpdate);
}

TEST_F(AgentTest, ASilentManagerFailsOneDownloadAndTheNextTypeIsStillDownloaded) {
  // Nobody answers download.talc_global.
  ASSERT_TRUE(manager_->Answer("download.amf_plmn", Bytes({1, 0, 2}) + "{}"));
  Recorder rec;
  Lines();
  // The status stays Ok although the first download fails; the failure is seen only in the error
  // line.
  const base::Status st =
      Agent().RegisterAndDownloadCfgData({CfgDataTypeTalcGlobal, CfgDataTypeAmfPlmn}, rec.Callback());
  EXPECT_TRUE(st) << st.error().Text();
  auto errors = Messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("sendToSubscriber failed:")) << errors[0];
  auto rows = rec.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DataType, CfgDataTypeAmfPlmn);
  // The callback is stored before the download, so the type whose download failed stays registered
  // for published rows.
  EXPECT_EQ(agent_->RegisteredTypes(), (std::vector{CfgDataTypeTalcGlobal, CfgDataTypeAmfPlmn}));
}

TEST_F(AgentTest, PublishedRowsTakeTheirOperationFromTheReplyField) {
  Recorder rec;
  // Nobody answers the download of amf_global, so the registration brings no rows and the count of
  // recorded rows starts at 0.
  const base::Status st = Agent(1).RegisterAndDownloadCfgData({CfgDataTypeAmfGlobal}, rec.Callback());
  ASSERT_TRUE(st) << st.error().Text();
  Sync();
  // The names are matched exactly, including case. Whatever is not one of the four, such as
  // "update", an inbox subject or a missing reply, counts as CREATE.
  struct Case {
    const char* op;
    cfgtables::CfgDataOpType want;
  } cases[] = {
      {"UPDATE", cfgtables::CfgDataOpTypeUpdate},   {"", cfgtables::CfgDataOpTypeCreate},
      {"DELETE", cfgtables::CfgDataOpTypeDelete},   {"READ", cfgtables::CfgDataOpTypeRead},
      {"CREATE", cfgtables::CfgDataOpTypeCreate},   {"update", cfgtables::CfgDataOpTypeCreate},
      {"_INBOX.x", cfgtables::CfgDataOpTypeCreate},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The row carries the operation's name, so the comparison below also shows that the row
    // belongs to this round.
    const std::string row = std::string(R"({"op":")") + c.op + "\"}";
    ASSERT_TRUE(manager_->Publish("amf_global", c.op, row));
    // Waiting for each row before publishing the next makes back() the row just sent, whatever
    // order the pool would give to several at once.
    auto rows = rec.WaitFor(++n);
    ASSERT_EQ(rows.size(), n) << c.op;
    EXPECT_EQ(rows.back().DataOp, c.want) << c.op;
    EXPECT_EQ(rows.back().DataJSON, row);
    EXPECT_EQ(rows.back().DataType, CfgDataTypeAmfGlobal);
  }
  auto trace = Messages("trace");
  EXPECT_TRUE(Contains(trace, "Entering Subscriber:ProcessPubData with subj : amf_global"));
}

TEST_F(AgentTest, RowsWithoutACallbackOrWithoutATypeAreDroppedWithTheirLine) {
  Recorder rec;
  // Subscribes cfg.*, cfg.common.*, a.b.c.* and a.b.common.*; only amf_global
  // has a callback.
  Subscriber& agent = Agent(1);
  // Returns Ok without an answered download, as does the next registration; each leaves an error
  // line.
  const base::Status plain = agent.RegisterDownloadCfgWithPrefix({CfgDataTypeAmfGlobal}, "cfg", "", rec.Callback());
  ASSERT_TRUE(plain) << plain.error().Text();
  const base::Status named = agent.RegisterDownloadCfgWithPrefix({CfgDataTypeAmfGlobal}, "a.b", "c", rec.Callback());
  ASSERT_TRUE(named) << named.error().Text();
  Sync();
  // Clears the error lines of the two unanswered downloads, which would otherwise be found among
  // the drops checked below.
  Lines();
  ASSERT_TRUE(manager_->Publish("a.b.c.amf_global", "UPDATE", "{}"));  // four tokens: no type
  ASSERT_TRUE(manager_->Publish("cfg.amf_plmn", "UPDATE", "{}"));      // a type without a callback
  // Each drop is seen in its line; neither reaches the callback.
  // Waits on the captured lines without taking them, so no line written
  // meanwhile is lost; then takes them once.
  auto* out = dynamic_cast<logger::MemoryOutput*>(logger::GetOutput().get());
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(base::Eventually([&] {
    int dropped = 0;
    // Each line containing the text adds 1 to the count.
    for (const auto& l : out->Lines()) dropped += l.find("not found in DataCbMap") != std::string::npos;
    return dropped >= 2;
  }));
  std::vector<std::string> errors = Messages("error");
  // The two rows come in on different subscriptions, so their lines may be written in either
  // order.
  std::sort(errors.begin(), errors.end());
  // A name that resolves to a type is logged as the type's number, here 2 for amf_plmn; one that
  // does not is logged as it stands.
  EXPECT_EQ(errors, (std::vector<std::string>{"DataType(2) not found in DataCbMap",
                                              "DataType(a.b.c.amf_global) not found in DataCbMap"}));
  EXPECT_TRUE(rec.Rows().empty());
}

TEST_F(AgentTest, ATypeRegisteredTwiceReachesOnlyTheSecondCallback) {
  Recorder first, second;
  const base::Status once = Agent(1).RegisterAndDownloadCfgData({CfgDataTypeAmfGlobal}, first.Callback());
  ASSERT_TRUE(once) << once.error().Text();
  // The second registration adds another subscription to the same subject and replaces the stored
  // callback.
  const base::Status again = agent_->RegisterAndDownloadCfgData({CfgDataTypeAmfGlobal}, second.Callback());
  ASSERT_TRUE(again) << again.error().Text();
  Sync();
  ASSERT_TRUE(manager_->Publish("amf_global", "UPDATE", "{}"));
  // Both subscriptions deliver the row, each to the callback now stored.
  auto rows = second.WaitFor(2);
  EXPECT_EQ(rows.size(), 2u);
  // The callback is looked up when a row arrives and not when the subscription is made, so the
  // older subscription does not bring the first one back.
  EXPECT_TRUE(first.Rows().empty());
}

TEST_F(AgentTest, PrefixRegistrationSubscribesItsSubjectsOnceAndDownloadsPerType) {
  // A "*" stands for exactly one token, so cfg.* does not match cfg.common.amf_global and each
  // published row arrives through one subscription only.
  struct Case {
    const char* node;
    std::vector<std::string> arrive;  // subjects whose rows reach the callback
    std::vector<std::string> downloads;
  } cases[] = {
      {"", {"cfg.amf_global", "cfg.common.amf_global", "cfg.amf_plmn"}, {"download.amf_global", "download.amf_plmn"}},
      {"node7",
       {"cfg.node7.amf_global", "cfg.common.amf_plmn"},
       {"download.node7.amf_global", "download.node7.amf_plmn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    CfgManager manager(server_->Url());
    for (const auto& d : c.downloads) ASSERT_TRUE(manager.Answer(d, Bytes({1, 0, 2}) + "{}"));
    Recorder rec;
    Lines();
    // Declared after the recorder and the manager, so it is destroyed first and its callbacks have
    // ended while the recorder still exists.
    Subscriber agent(conn_, 1);
    const base::Status st =
        agent.RegisterDownloadCfgWithPrefix({CfgDataTypeAmfGlobal, CfgDataTypeAmfPlmn}, "cfg", c.node, rec.Callback());
    ASSERT_TRUE(st) << st.error().Text();
    // Also checks the order: downloads follow the order of the types passed in.
    EXPECT_EQ(manager.Requests(), c.downloads);
    // One downloaded row for each of the two types, delivered before the call returned.
    ASSERT_EQ(rec.Rows().size(), 2u);
    auto trace = Messages("trace");
    EXPECT_TRUE(Contains(trace, "Prefix : cfg"));
    Sync();
    // Each row is its own subject in quotes, so the rows received tell which subjects got through.
    for (const auto& s : c.arrive) ASSERT_TRUE(manager.Publish(s, "UPDATE", "\"" + s + "\""));
    auto rows = rec.WaitFor(2 + c.arrive.size());
    std::vector<std::string> got;
    // Skips the two downloaded rows, which were recorded before anything was published.
    for (std::size_t i = 2; i < rows.size(); ++i) got.push_back(rows[i].DataJSON);
    std::vector<std::string> want;
    for (const auto& s : c.arrive) want.push_back("\"" + s + "\"");
    // Rows from different subscriptions have no fixed order, so both lists are sorted before they
    // are compared.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(AgentTest, WithoutAConnectionBothRegistrationsFailAndStoreNothing) {
  Subscriber agent(nullptr);
  Recorder rec;
  Lines();
  EXPECT_EQ(base::ErrOf(agent.RegisterAndDownloadCfgData({CfgDataTypeTalcGlobal}, rec.Callback())),
            talerrors::ErrMsgSendFailed);
  // The comparison is exact: any line about a subscription or a download attempt would fail it.
  // The exit line is written on the early return too.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"trace: Entering Subscriber:RegisterAndDownloadCfgData",
                                               "error: Nats Connection is not up",
                                               "trace: Exiting Subscriber:RegisterAndDownloadCfgData"}));
  EXPECT_EQ(base::ErrOf(agent.RegisterDownloadCfgWithPrefix({CfgDataTypeTalcGlobal}, "cfg", "", rec.Callback())),
            talerrors::ErrMsgSendFailed);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"trace: Entering Subscriber:RegisterDownloadCfgWithPrefix",
                                               "error: Nats Connection is not up",
                                               "trace: Exiting Subscriber:RegisterDownloadCfgWithPrefix"}));
  // The check for a connection comes before a callback is stored, so a failed registration leaves
  // nothing behind.
  EXPECT_TRUE(agent.RegisteredTypes().empty());
  agent.Close();  // nothing to close
  EXPECT_EQ(Messages("trace"),
            (std::vector<std::string>{"Entering Subscriber:Close", "Entering cfgtables:CloseNatsConnection"}));
}

TEST_F(AgentTest, CloseFlushesWhatIsPendingAndLaterRowsArriveNowhere) {
  Recorder rec;
  const base::Status st = Agent(1).RegisterAndDownloadCfgData({CfgDataTypeAmfGlobal}, rec.Callback());
  ASSERT_TRUE(st) << st.error().Text();
  Sync();
  // The manager's own subscription sees what the agent's connection sent.
  natsSubscription* watch = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&watch, manager_->conn(), "amf_plmn"), NATS_OK);
  // The server must know the watcher before another connection publishes, or it would drop the
  // message for want of a subscriber.
  ASSERT_EQ(natsConnection_FlushTimeout(manager_->conn(), 10000), NATS_OK);
  // Publishing only puts the message in the client's buffer, so without a flush in Close() it
  // could be lost with the connection.
  ASSERT_EQ(natsConnection_PublishString(conn_, "amf_plmn", "pending"), NATS_OK);
  agent_->Close();
  EXPECT_TRUE(natsConnection_IsClosed(conn_));
  natsMsg* msg = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&msg, watch, 10000), NATS_OK);
  // The length is passed because message data is bytes with a count, not text up to a zero.
  EXPECT_EQ(std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)), "pending");
  natsMsg_Destroy(msg);

  // A row published now reaches the server's other subscriber, not the agent.
  natsSubscription_Destroy(watch);
  ASSERT_EQ(natsConnection_SubscribeSync(&watch, manager_->conn(), "amf_global"), NATS_OK);
  // This goes over the same connection as the subscription just made, so the server handles the
  // two in order and no flush is needed between them.
  ASSERT_TRUE(manager_->Publish("amf_global", "UPDATE", "{}"));
  // Once the watcher has the row, the server has passed it on, so its absence at the agent is not
  // mere delay.
  ASSERT_EQ(natsSubscription_NextMsg(&msg, watch, 10000), NATS_OK);
  natsMsg_Destroy(msg);
  natsSubscription_Destroy(watch);
  agent_.reset();  // every delivery has ended
  EXPECT_TRUE(rec.Rows().empty());
}

TEST_F(AgentTest, AnAgentDestroyedWhileRowsArriveWaitsForItsDeliveries) {
  // Run under AddressSanitizer: no delivery may touch the agent after it is
  // gone.
  std::atomic<int> seen{0};
  // The counter is atomic because two workers may run the callback at once. It is captured by
  // reference, so the agent has to be gone before this function returns.
  const base::Status st = Agent(2).RegisterAndDownloadCfgData({CfgDataTypeAmfGlobal}, [&](const CfgData&) {
    ++seen;
    return base::Ok();
  });
  ASSERT_TRUE(st) << st.error().Text();
  Sync();
  // Publishes without a flush per row, unlike Publish(), so that rows are still coming in when the
  // agent is destroyed.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(natsConnection_PublishRequestString(manager_->conn(), "amf_global", "UPDATE", "{}"), NATS_OK);
  // Makes sure the server has all 200 rows; how many of them have reached the agent by then is
  // left open.
  ASSERT_EQ(natsConnection_FlushTimeout(manager_->conn(), 10000), NATS_OK);
  agent_.reset();
  const int after = seen.load();
  // Rows that had not reached the client when draining began may be missing, so only the upper
  // bound is fixed.
  EXPECT_LE(after, 200);
  EXPECT_EQ(seen.load(), after);  // nothing runs any more
}

}  // namespace
}  // namespace cfglib
