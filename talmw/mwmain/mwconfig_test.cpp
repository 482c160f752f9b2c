// The middleware configuration record: rows and environment as a table, then
// end to end with the configuration agent on a real nats-server.
#include "talmw/mwmain/mwconfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "common/base/eventually.h"
#include "common/cfgtables/rowjson.h"
#include "common/cfgtables/testing/test_util.h"
#include "talmw/cfglib/testing/agentfixture.h"
#include "talmw/cfglib/testing/testmanager.h"
#include "tools/testpeers/procstatus.h"

namespace mwmain {
namespace {

using cfgtables::CfgData;
using cfgtables::CfgDataOpType;
using cfgtables::TalcGlobal;

constexpr const char* kIdA = "0a0a0a0a-0000-4000-8000-00000000000a";
constexpr const char* kIdB = "0b0b0b0b-0000-4000-8000-00000000000b";

// A full row as the manager sends it.
std::string Row(const char* id, const char* level, const char* extra = "") {
  return fmt::format(
      R"({{"id":"{}","redis_master":"row-master:6379","redis_slave":"row-slave:6379","jeager_server":"jaeger:6831",)"
      R"("log_level":"{}","tracer_enabled":true,"metrics_enabled":true,"metrics_suffix":"/row-metrics",)"
      R"("metrics_port":":9100","nats_enabled":true,"config_enabled":true,"nats_server":"nats://row:4222",)"
      R"("fluent_server":"fluent:24224"{}}})",
      id, level, extra);
}

// The connection settings the owner gave the record.
TalcGlobal Owned() {
  TalcGlobal g;
  g.NatsServer = "nats://own:4222";
  g.RedisMaster = "own-master:6379";
  g.RedisSlave = "own-slave:6379";
  return g;
}

// A row's values as the record takes them: connection settings kept.
TalcGlobal Taken(const std::string& row, std::optional<std::pair<std::string, std::string>> metrics = {}) {
  TalcGlobal g;
  EXPECT_TRUE(cfgtables::ReadRow(row, g));
  TalcGlobal own = Owned();
  g.NatsServer = own.NatsServer;
  g.RedisMaster = own.RedisMaster;
  g.RedisSlave = own.RedisSlave;
  if (metrics) {
    g.MetricsPort = metrics->first;
    g.MetricsSuffix = metrics->second;
  }
  return g;
}

struct Env {
  const char* name;
  std::optional<std::string> value;  // none: unset
};

class MWConfigTest : public cfgtables::testing::LogTest {
 protected:
  void TearDown() override {
    unsetenv("METRICS_PORT");
    unsetenv("METRICS_SUFFIX");
    LogTest::TearDown();
  }
  static void SetEnv(const std::vector<Env>& env) {
    for (const auto& e : env) {
      if (e.value)
        setenv(e.name, e.value->c_str(), 1);
      else
        unsetenv(e.name);
    }
  }
};

TEST_F(MWConfigTest, RowsAndEnvironment) {
  const auto unset = std::vector<Env>{{"METRICS_PORT", std::nullopt}, {"METRICS_SUFFIX", std::nullopt}};
  struct Step {
    CfgDataOpType op;
    std::string row;
  };
  struct Case {
    const char* name;
    std::vector<Env> env;
    std::vector<Step> before;  // rows applied first
    Step step;
    TalcGlobal want;
    uint32_t level_before;
    uint32_t level_after;
    std::vector<std::string> info;   // info lines of the step, in order
    std::vector<std::string> error;  // error lines of the step
    bool fails = false;
  } cases[] = {
      {"initial row, variables unset",
       unset,
       {},
       {cfgtables::CfgDataOpTypeCreate, Row(kIdA, "debug")},
       Taken(Row(kIdA, "debug"), std::pair{":8080", "/metrics"}),
       logger::InfoLevel,
       logger::InfoLevel,
       {"ID not matching. must be initial cfg", "GetEnvString for METRICS_PORT",
        "GetEnvString for METRICS_PORT. Returning Default", "GetEnvString for METRICS_SUFFIX",
        "GetEnvString for METRICS_SUFFIX. Returning Default"},
       {}},
      {"initial row, variables set",
       {{"METRICS_PORT", ":9999"}, {"METRICS_SUFFIX", "/prom"}},
       {},
       {cfgtables::CfgDataOpTypeCreate, Row(kIdA, "debug")},
       Taken(Row(kIdA, "debug"), std::pair{":9999", "/prom"}),
       logger::InfoLevel,
       logger::InfoLevel,
       {"ID not matching. must be initial cfg", "GetEnvString for METRICS_PORT", "GetEnvString for METRICS_SUFFIX"},
       {}},
      {"initial row, variables set empty",
       {{"METRICS_PORT", ""}, {"METRICS_SUFFIX", ""}},
       {},
       {cfgtables::CfgDataOpTypeCreate, Row(kIdA, "debug")},
       Taken(Row(kIdA, "debug"), std::pair{"", ""}),
       logger::InfoLevel,
       logger::InfoLevel,
       {"ID not matching. must be initial cfg", "GetEnvString for METRICS_PORT", "GetEnvString for METRICS_SUFFIX"},
       {}},
      {"the same row again with CREATE is a later row",
       unset,
       {{cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")}},
       {cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")},
       Taken(Row(kIdA, "info")),
       logger::InfoLevel,
       logger::InfoLevel,
       {},
       {}},
      {"a CREATE with yet another id is initial again",
       unset,
       {{cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")}},
       {cfgtables::CfgDataOpTypeCreate, Row(kIdB, "trace")},
       Taken(Row(kIdB, "trace"), std::pair{":8080", "/metrics"}),
       logger::InfoLevel,
       logger::InfoLevel,
       {"ID not matching. must be initial cfg", "GetEnvString for METRICS_PORT",
        "GetEnvString for METRICS_PORT. Returning Default", "GetEnvString for METRICS_SUFFIX",
        "GetEnvString for METRICS_SUFFIX. Returning Default"},
       {}},
      {"UPDATE debug over info switches the log",
       unset,
       {{cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")}},
       {cfgtables::CfgDataOpTypeUpdate, Row(kIdA, "debug")},
       Taken(Row(kIdA, "debug")),
       logger::InfoLevel,
       logger::DebugLevel,
       {"LogLevel Changed from:info to:debug"},
       {}},
      {"DELETE is applied like UPDATE; level names in any case",
       unset,
       {{cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")}},
       {cfgtables::CfgDataOpTypeDelete, Row(kIdA, "WARNING")},
       Taken(Row(kIdA, "WARNING")),
       logger::InfoLevel,
       logger::WarnLevel,
       {"LogLevel Changed from:info to:WARNING"},
       {}},
      {"READ and an UPDATE of another id are later rows too",
       unset,
       {{cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")}},
       {cfgtables::CfgDataOpTypeRead, Row(kIdB, "Error")},
       Taken(Row(kIdB, "Error")),
       logger::InfoLevel,
       logger::ErrorLevel,
       {"LogLevel Changed from:info to:Error"},
       {}},
      {"the same level writes no line and leaves the log",
       unset,
       {{cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")}},
       {cfgtables::CfgDataOpTypeUpdate, Row(kIdA, "info")},
       Taken(Row(kIdA, "info")),
       logger::TraceLevel,
       logger::TraceLevel,
       {},
       {}},
      {"a level that names none is kept; the log keeps its level",
       unset,
       {{cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")}},
       {cfgtables::CfgDataOpTypeUpdate, Row(kIdA, "verbose")},
       Taken(Row(kIdA, "verbose")),
       logger::DebugLevel,
       logger::DebugLevel,
       {"LogLevel Changed from:info to:verbose"},
       {"ProcessPubData: log level verbose names no level; the log keeps its level"}},
      {"a row without metrics values empties them",
       unset,
       {{cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")}},
       {cfgtables::CfgDataOpTypeUpdate, R"({"id":")" + std::string(kIdA) + R"(","log_level":"info"})"},
       Taken(R"({"id":")" + std::string(kIdA) + R"(","log_level":"info"})"),
       logger::InfoLevel,
       logger::InfoLevel,
       {},
       {}},
      {"unreadable JSON leaves the record",
       unset,
       {{cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")}},
       {cfgtables::CfgDataOpTypeUpdate, R"({"id":")" + std::string(kIdA) + R"(","log_level":"debug",)"},
       Taken(Row(kIdA, "info"), std::pair{":8080", "/metrics"}),
       logger::InfoLevel,
       logger::InfoLevel,
       {},
       {"ProcessPubData Unmarshal failed:"},
       true},
      {"a value of the wrong kind leaves the record, also the fields before it",
       unset,
       {{cfgtables::CfgDataOpTypeCreate, Row(kIdA, "info")}},
       {cfgtables::CfgDataOpTypeUpdate, R"({"log_level":"debug","tracer_enabled":"yes"})"},
       Taken(Row(kIdA, "info"), std::pair{":8080", "/metrics"}),
       logger::InfoLevel,
       logger::InfoLevel,
       {},
       {"ProcessPubData Unmarshal failed:"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv(unset);
    MWConfig cfg(Owned());
    for (const auto& b : c.before) {
      const base::Status st = cfg.ProcessPubData(CfgData{cfgtables::CfgDataTypeTalcGlobal, b.op, b.row});
      ASSERT_TRUE(st) << st.error().Text();
    }
    SetEnv(c.env);
    logger::SetLevel(c.level_before);
    // Only the step's own lines (at info and error level) are looked at.
    Lines();
    const base::Status st = cfg.ProcessPubData(CfgData{cfgtables::CfgDataTypeTalcGlobal, c.step.op, c.step.row});
    const uint32_t level_after = logger::GetLevel();
    logger::SetLevel(logger::TraceLevel);
    EXPECT_EQ(!st, c.fails);
    EXPECT_EQ(level_after, c.level_after);
    EXPECT_EQ(cfgtables::WriteRow(cfg.Values()), cfgtables::WriteRow(c.want));
    std::vector<std::string> info, error;
    for (const auto& l : Lines()) {
      if (l.starts_with("info: ")) info.push_back(l.substr(6));
      if (l.starts_with("error: ")) error.push_back(l.substr(7));
    }
    EXPECT_EQ(info, c.info);
    ASSERT_EQ(error.size(), c.error.size());
    for (std::size_t i = 0; i < error.size(); ++i) EXPECT_TRUE(error[i].starts_with(c.error[i])) << error[i];
  }
}

// -- With the configuration agent on nats-server. ---------------------------

using cfglib::testing::DownloadReply;
using testpeers::ThreadCount;

class MWConfigAgentTest : public cfglib::testing::AgentFixture<MWConfigTest> {
 protected:
  // Waits (at most 10 s) until `done` holds for the record's values.
  template <typename F>
  static bool Eventually(const MWConfig& cfg, F done) {
    return base::Eventually([&] { return done(cfg.Values()); });
  }
};

TEST_F(MWConfigAgentTest, DownloadsTheRowThenFollowsItsUpdates) {
  ASSERT_TRUE(manager_->Answer("download.talc_global", DownloadReply({Row(kIdA, "info")})));
  agent_ = std::make_unique<cfglib::Subscriber>(conn_, 2);
  MWConfig cfg(Owned());
  logger::SetLevel(logger::InfoLevel);
  cfg.InitiateRegAndDownloadCfg(*agent_);
  // The download ran on this task: the record is filled on return.
  EXPECT_EQ(cfgtables::WriteRow(cfg.Values()),
            cfgtables::WriteRow(Taken(Row(kIdA, "info"), std::pair{":8080", "/metrics"})));
  EXPECT_EQ(logger::GetLevel(), logger::InfoLevel);
  EXPECT_EQ(manager_->Requests(), std::vector<std::string>{"download.talc_global"});

  ASSERT_EQ(natsConnection_FlushTimeout(conn_, 10000), NATS_OK);
  ASSERT_TRUE(manager_->Publish("talc_global", "UPDATE", Row(kIdA, "debug")));
  EXPECT_TRUE(Eventually(cfg, [](const TalcGlobal& g) { return g.LogLevel == "debug"; }));
  EXPECT_EQ(logger::GetLevel(), logger::DebugLevel);
  EXPECT_EQ(cfg.Values().MetricsPort, ":9100");
  EXPECT_EQ(cfg.Values().NatsServer, "nats://own:4222");
  agent_.reset();
  logger::SetLevel(logger::TraceLevel);
}

TEST_F(MWConfigAgentTest, WithoutAConnectionTheRecordKeepsItsValues) {
  cfglib::Subscriber agent(nullptr);
  MWConfig cfg(Owned());
  cfg.InitiateRegAndDownloadCfg(agent);
  EXPECT_EQ(cfgtables::WriteRow(cfg.Values()), cfgtables::WriteRow(Owned()));
  EXPECT_TRUE(agent.RegisteredTypes().empty());
}

TEST_F(MWConfigAgentTest, ABurstOfRowsRunsOnThePoolAndChangesTheRecordOneRowAtATime) {
  constexpr int kRows = 2000;
  constexpr std::size_t kWorkers = 4;
  ASSERT_TRUE(manager_->Answer("download.talc_global", DownloadReply({Row(kIdA, "info")})));
  agent_ = std::make_unique<cfglib::Subscriber>(conn_, kWorkers);
  MWConfig cfg(Owned());
  logger::SetLevel(logger::ErrorLevel);  // rows do not fill the log
  cfg.InitiateRegAndDownloadCfg(*agent_);
  ASSERT_EQ(natsConnection_FlushTimeout(conn_, 10000), NATS_OK);
  const int threads_before = ThreadCount();

  // Each row names its number in two fields; a record changed by two rows at
  // once would show two numbers.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> max_threads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        TalcGlobal g = cfg.Values();
        const std::string j = g.JeagerServer;
        const std::string f = g.FluentServer;
        const bool burst_j = j.starts_with("j:"), burst_f = f.starts_with("f:");
        if (burst_j != burst_f || (burst_j && j.substr(2) != f.substr(2))) ++torn;
        int t = ThreadCount();
        int m = max_threads.load();
        while (t > m && !max_threads.compare_exchange_weak(m, t)) {
        }
      }
    });
  for (int i = 1; i <= kRows; ++i) {
    const std::string row = fmt::format(
        R"({{"id":"{}","log_level":"error","jeager_server":"j:{}","fluent_server":"f:{}","metrics_port":":{}"}})", kIdA,
        i, i, i);
    ASSERT_EQ(natsConnection_PublishRequest(manager_->conn(), "talc_global", "UPDATE", row.data(),
                                            static_cast<int>(row.size())),
              NATS_OK);
  }
  ASSERT_EQ(natsConnection_FlushTimeout(manager_->conn(), 10000), NATS_OK);
  // Rows of the burst reach the record.
  EXPECT_TRUE(Eventually(cfg, [](const TalcGlobal& g) { return g.JeagerServer.starts_with("j:"); }));
  agent_.reset();  // the rows still queued run before it returns
  stop = true;
  for (auto& t : readers) t.join();
  logger::SetLevel(logger::TraceLevel);

  EXPECT_EQ(torn.load(), 0);
  TalcGlobal last = cfg.Values();
  EXPECT_EQ(last.JeagerServer.substr(2), last.FluentServer.substr(2));
  EXPECT_EQ(last.LogLevel, "error");
  // No thread per row: the count stays at what the pool and the client had,
  // with the two readers and a little room for the client's own.
  EXPECT_LE(max_threads.load(), threads_before + 2 + 2) << "threads before the burst: " << threads_before;
}

}  // namespace
}  // namespace mwmain
