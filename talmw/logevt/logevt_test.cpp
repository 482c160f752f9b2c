#include <gtest/gtest.h>

#include "talmw/logevt/logevt.h"
#include "talmw/sessdb/sessdb.h"
#include "tools/testpeers/testpeers.h"

namespace {

struct Recorder : logevt::LogCollector {
  std::vector<std::pair<std::string, base::Json>> posts;
  base::Status Post(const std::string& tag, const base::Json& m) override {
    posts.emplace_back(tag, m);
    return {};
  }
  void Close() override {}
};

TEST(LogEvt, TagsFromSupi) {
  struct Row {
    const char* supi;
    const char* dev;
    const char* tenant;
    const char* user;
  } rows[] = {
      {"nai-alice!laptop@acme.example.com", "laptop", "acme", "alice"},
      {"bob@corp", "none", "corp", "bob"},
      {"plainuser", "none", "system", "plainuser"},
      {"", "none", "system", "none"},
  };
  for (auto& r : rows) {
    auto [dev, tenant, user] = logevt::getDevTenanatUserTags(r.supi);
    EXPECT_EQ(dev, r.dev) << r.supi;
    EXPECT_EQ(tenant, r.tenant) << r.supi;
    EXPECT_EQ(user, r.user) << r.supi;
  }
  EXPECT_EQ(logevt::StringFrom(""), "null");
  EXPECT_EQ(logevt::StringFrom("x"), "x");
}

TEST(LogEvt, AbsentPosterOrCollectorPostsNothing) {
  logevt::TalLogEvt::PostAlarm(nullptr, "t", {});
  logevt::TalLogEvt::PostEvent(nullptr, "t", {});
  logevt::TalLogEvt noCollector;
  logevt::TalLogEvt::PostAlarm(&noCollector, "t", {});
  EXPECT_EQ(logevt::TalLogEvt::RaiseAlarm(&noCollector, "t", {}), "");
}

TEST(LogEvt, RecordsAreFilledAndPosted) {
  auto rec = std::make_shared<Recorder>();
  logevt::TalLogEvt p{rec, nullptr, "core1", "edge1"};
  logevt::CommonEvent e;
  e.Supi = "nai-alice!laptop@acme.example.com";
  e.Result = "ok";
  logevt::TalLogEvt::PostEvent(&p, "reg", e);
  logevt::CommonAlarm a;
  a.Type = "mine";
  a.TalcoreName = "own";
  logevt::TalLogEvt::PostAlarm(&p, "nas", a);
  EXPECT_EQ(logevt::TalLogEvt::RaiseAlarm(&p, "nas", a), "");  // no session database
  logevt::TalLogEvt::Post(&p, "x", base::Json{{"k", 1}});
  ASSERT_EQ(rec->posts.size(), 4u);
  auto& ev = rec->posts[0].second;
  EXPECT_EQ(rec->posts[0].first, "reg");
  EXPECT_EQ(ev["type"], "event");
  EXPECT_EQ(ev["tenant"], "acme");
  EXPECT_EQ(ev["usertag"], "alice");
  EXPECT_EQ(ev["devtag"], "laptop");
  EXPECT_EQ(ev["talcorename"], "core1");
  std::vector<std::string> keys;
  for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "supi", "tenant", "usertag", "devtag", "proctype", "result",
                                            "reason", "talcorename", "taledgename", "addlinfo"}));
  auto& al = rec->posts[1].second;
  EXPECT_EQ(al["type"], "alarm");
  EXPECT_EQ(al["tenant"], "system");
  EXPECT_EQ(al["talcorename"], "own");
  EXPECT_EQ(al["taledgename"], "edge1");
  EXPECT_EQ(rec->posts[2].second["type"], "mine") << "raised without a database keeps its own type";
  EXPECT_EQ(rec->posts[3].first, "event.x");
}

TEST(LogEvt, RaiseAlarmNumbersFromTheSessionDatabase) {
  testpeers::RedisServer srv;
  ASSERT_TRUE(srv.ok());
  auto db = sessdb::RedisClient::Connect("127.0.0.1", srv.port());
  ASSERT_TRUE(db);
  auto rec = std::make_shared<Recorder>();
  logevt::TalLogEvt p{rec, *db, "c", "e"};
  EXPECT_EQ(logevt::TalLogEvt::RaiseAlarm(&p, "amf", {}), "amf1");
  EXPECT_EQ(logevt::TalLogEvt::RaiseAlarm(&p, "amf", {}), "amf2");
  EXPECT_EQ(rec->posts[0].second["type"], "alarm");
  EXPECT_EQ(rec->posts[0].second["uuid"], "amf1");
}

}  // namespace
