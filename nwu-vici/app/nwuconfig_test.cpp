// The session server's configuration: rows as a table, then the agent on a
// real nats-server downloading the existing row and following published ones.
#include "nwu-vici/app/nwuconfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "common/base/eventually.h"
#include "common/cfgtables/testing/test_util.h"
#include "talmw/cfglib/testing/agentfixture.h"
#include "talmw/cfglib/subscriber.h"
#include "talmw/cfglib/testing/testmanager.h"
#include "talmw/logevt/logevt.h"

namespace vici {
namespace {

using cfgtables::CfgData;
using cfgtables::CfgDataOpTypeCreate;
using cfgtables::CfgDataOpTypeDelete;
using cfgtables::CfgDataOpTypeRead;
using cfgtables::CfgDataOpTypeUpdate;
using cfgtables::CfgDataTypeN3iwfNwu;

// The arguments are pasted in without escaping, so a quote or backslash in either would break the
// JSON.
std::string Row(const std::string& core, const std::string& level) {
  return R"({"id":"0a0a0a0a-0000-4000-8000-00000000000a","node_name":"edge1","talcore_name":")" + core +
         R"(","log_level":")" + level + R"("})";
}

// Compared as a prefix only, so the reason after it can be reworded without breaking these tests.
const std::string kBadLevel = "Failed to update log level..ERROR: ";

class NwuConfigTest : public cfgtables::testing::LogTest {
 protected:
  // The log level belongs to the whole process, so a test that lowered it would otherwise silence
  // trace lines in the tests after it.
  void TearDown() override {
    logger::SetLevel(logger::TraceLevel);
    LogTest::TearDown();
  }
  std::shared_ptr<logevt::TalLogEvt> poster_ = std::make_shared<logevt::TalLogEvt>();
};

TEST_F(NwuConfigTest, LogLevelNames) {
  struct Case {
    const char* name;
    uint32_t want;  // the level set; for a refused name the level before
    bool ok;
  } cases[] = {
      {"panic", logger::PanicLevel, true}, {"FATAL", logger::FatalLevel, true},  {"Error", logger::ErrorLevel, true},
      {"warn", logger::WarnLevel, true},   {"WARNING", logger::WarnLevel, true}, {"info", logger::InfoLevel, true},
      {"DeBuG", logger::DebugLevel, true}, {"trace", logger::TraceLevel, true},  {"verbose", logger::InfoLevel, false},
      {"", logger::InfoLevel, false},      {"info ", logger::InfoLevel, false},  {"warnings", logger::InfoLevel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A known start level makes a refusal visible: after "verbose" the level must still be info.
    logger::SetLevel(logger::InfoLevel);
    auto st = updateLogLevel(c.name);
    // Read before the level goes back to trace; in the other order each case would see trace.
    const uint32_t got = logger::GetLevel();
    logger::SetLevel(logger::TraceLevel);
    EXPECT_EQ(got, c.want);
    // An assertion, because the error text below may be read only when the result really holds an
    // error.
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().Text().starts_with(kBadLevel)) << st.error().Text();
    }
  }
}

TEST_F(NwuConfigTest, Rows) {
  struct Case {
    const char* name;
    cfgtables::CfgDataOpType op;
    std::string json;
    std::string core;   // the core name afterwards, here and in the poster
    uint32_t level;     // the log level afterwards (trace before)
    std::string error;  // the start of the error, or empty
  } cases[] = {
      {"CREATE takes the core and the level", CfgDataOpTypeCreate, Row("c1", "DEBUG"), "c1", logger::DebugLevel, ""},
      {"UPDATE the same", CfgDataOpTypeUpdate, Row("c2", "warn"), "c2", logger::WarnLevel, ""},
      {"READ changes nothing", CfgDataOpTypeRead, Row("c3", "debug"), "c0", logger::TraceLevel, ""},
      {"DELETE changes nothing", CfgDataOpTypeDelete, Row("c3", "debug"), "c0", logger::TraceLevel, ""},
      {"a level that is none still takes the core", CfgDataOpTypeCreate, Row("c1", "verbose"), "c1", logger::TraceLevel,
       kBadLevel},
      {"an empty level is none either", CfgDataOpTypeUpdate, Row("c4", ""), "c4", logger::TraceLevel, kBadLevel},
      {"a row without a core empties it", CfgDataOpTypeUpdate, R"({"log_level":"error"})", "", logger::ErrorLevel, ""},
      {"unreadable JSON changes nothing", CfgDataOpTypeCreate, R"({"talcore_name":"c5",)", "c0", logger::TraceLevel,
       "ProcessPubData Unmarshal failed:"},
      {"a value of the wrong kind changes nothing", CfgDataOpTypeCreate, R"({"talcore_name":5,"log_level":"debug"})",
       "c0", logger::TraceLevel, "ProcessPubData Unmarshal failed:"},
      {"a JSON text that is no object", CfgDataOpTypeUpdate, R"(["c6"])", "c0", logger::TraceLevel,
       "ProcessPubData Unmarshal failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NwuConfig cfg(poster_);
    // Each case starts from core "c0" and level trace, in the poster too, which the cases share.
    // Finding "c0" and trace afterwards therefore means that the row changed nothing.
    ASSERT_TRUE(cfg.ProcessPubData(CfgData{CfgDataTypeN3iwfNwu, CfgDataOpTypeCreate, Row("c0", "trace")}));
    Lines();
    auto st = cfg.ProcessPubData(CfgData{CfgDataTypeN3iwfNwu, c.op, c.json});
    // Taken before the reset to trace on the next line, which would hide the level the row set.
    const uint32_t level = logger::GetLevel();
    logger::SetLevel(logger::TraceLevel);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(cfg.TalCoreName(), c.core);
    EXPECT_EQ(logevt::TalLogEvt::GetTalcoreName(poster_.get()), c.core);
    EXPECT_EQ(cfg.TalEdgeName(), "");  // no row sets it
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with(c.error)) << st.error().Text();
    }
    // Expected in each case, including the rows that do not decode, so this line has to be logged
    // whether or not decoding succeeds.
    const std::string received =
        "debug: Received. DataType:n3iwf_nwu, DataOp:" + cfgtables::S(c.op) + ", JsonData:" + c.json;
    const auto lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), received), lines.end()) << received;
  }
}

TEST_F(NwuConfigTest, WithoutAPosterOnlyTheConfigurationTakesTheCore) {
  // The poster defaults to null, so the row below also passes a null pointer to SetTalcoreName,
  // which has to accept it.
  NwuConfig cfg;
  EXPECT_TRUE(cfg.ProcessPubData(CfgData{CfgDataTypeN3iwfNwu, CfgDataOpTypeCreate, Row("c1", "trace")}));
  EXPECT_EQ(cfg.TalCoreName(), "c1");
  cfg.SetTalEdgeName("edge-7");
  EXPECT_EQ(cfg.TalEdgeName(), "edge-7");
}

// -- With the configuration agent on nats-server. ---------------------------

using cfglib::testing::DownloadReply;

// Stacks the agent fixture on NwuConfigTest, which gives these tests poster_ next to conn_,
// manager_ and agent_.
class NwuConfigAgentTest : public cfglib::testing::AgentFixture<NwuConfigTest> {};

TEST_F(NwuConfigAgentTest, DownloadsTheRowThenFollowsPublishedRows) {
  // The answer must be in place before registration, because the download request is sent from
  // inside InitiateRegAndDownloadCfg.
  ASSERT_TRUE(manager_->Answer("download.n3iwf_nwu", DownloadReply({Row("c0", "info")})));
  agent_ = std::make_unique<cfglib::Subscriber>(conn_, 2);
  NwuConfig cfg(poster_);
  // Differs from the "info" of the stored row, so finding info afterwards proves that the download
  // applied it.
  logger::SetLevel(logger::WarnLevel);
  ASSERT_TRUE(cfg.InitiateRegAndDownloadCfg(*agent_));
  // The download ran on this task: the row is applied on return.
  EXPECT_EQ(cfg.TalCoreName(), "c0");
  EXPECT_EQ(logger::GetLevel(), logger::InfoLevel);
  EXPECT_EQ(manager_->Requests(), std::vector<std::string>{"download.n3iwf_nwu"});
  EXPECT_EQ(agent_->RegisteredTypes(), std::vector<cfgtables::CfgDataType>{CfgDataTypeN3iwfNwu});
  // The round trip makes the server handle the subscription before anything is published. Core
  // NATS keeps no messages for later subscribers, so an earlier row could be lost.
  ASSERT_EQ(natsConnection_FlushTimeout(conn_, 10000), NATS_OK);

  // A created row names core c1 and the level "DEBUG".
  ASSERT_TRUE(manager_->Publish("n3iwf_nwu", "CREATE", Row("c1", "DEBUG")));
  // The row is handled on another task, and its core name is stored before its level is set, so
  // each is waited for separately.
  EXPECT_TRUE(base::Eventually([&] { return cfg.TalCoreName() == "c1"; }));
  EXPECT_TRUE(base::Eventually([&] { return logger::GetLevel() == logger::DebugLevel; }));
  // Needs no waiting: ProcessPubData sets the poster before the level, so once debug is seen the
  // poster has the name.
  EXPECT_EQ(logevt::TalLogEvt::GetTalcoreName(poster_.get()), "c1");
  Lines();

  // A deleted row changes nothing; the row after it shows it was handled.
  ASSERT_TRUE(manager_->Publish("n3iwf_nwu", "DELETE", Row("gone", "error")));
  // Repeats core "c1" and names a refused level, so it changes nothing visible itself. Had the
  // DELETE been applied, "gone" or the error level would show.
  ASSERT_TRUE(manager_->Publish("n3iwf_nwu", "UPDATE", Row("c1", "verbose")));
  // Gathered across polls, since the two lines may turn up in different ones. The count of 2
  // relies on Lines() handing out each line once.
  std::vector<std::string> got;
  EXPECT_TRUE(base::Eventually([&] {
    for (const auto& l : Lines()) got.push_back(l);
    return std::count_if(got.begin(), got.end(), [](const std::string& l) {
             return l.starts_with("debug: Received. DataType:n3iwf_nwu");
           }) >= 2;
  }));
  EXPECT_EQ(cfg.TalCoreName(), "c1");
  EXPECT_EQ(logevt::TalLogEvt::GetTalcoreName(poster_.get()), "c1");
  EXPECT_EQ(logger::GetLevel(), logger::DebugLevel);  // "verbose" names no level
  // The agent's callback points at the local cfg, so the agent goes first; otherwise a late row
  // could reach a destroyed object.
  agent_.reset();
}

TEST_F(NwuConfigAgentTest, WithoutAConnectionRegistrationFails) {
  cfglib::Subscriber agent(nullptr);
  NwuConfig cfg(poster_);
  // The agent's error comes back unchanged, and the failed registration must leave no type behind.
  auto st = cfg.InitiateRegAndDownloadCfg(agent);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Message Send failed");
  EXPECT_TRUE(agent.RegisteredTypes().empty());
}

}  // namespace
}  // namespace vici
