#include <gtest/gtest.h>

#include "talmw/metrics/metrics.h"
#include "tools/testpeers/testpeers.h"

namespace {

TEST(Metrics, AbsentHolderDoesNothing) {
  metrics::TalMetrics::IncrementGauge(nullptr, 1);
  metrics::TalMetrics::SetGaugeVec(nullptr, 1, 2, {{"a", "b"}});
  metrics::TalMetrics::FetchAndSetGaugeOnce(nullptr);
  EXPECT_EQ(metrics::TalMetrics::Expose(nullptr), "");
}

TEST(Metrics, LocalCountersGaugesAndFamilies) {
  metrics::TalMetrics m;
  m.CtrMap[1] = std::make_shared<metrics::Counter>();
  m.GaugeMap[2] = std::make_shared<metrics::Gauge>();
  m.GaugeVecMap[3] = std::make_shared<metrics::GaugeVec>();
  m.CtrVecMap[4] = std::make_shared<metrics::CounterVec>();
  metrics::TalMetrics::IncrementCounter(&m, 1);
  metrics::TalMetrics::IncrementCounter(&m, 99);  // unknown id: nothing
  metrics::TalMetrics::IncrementGauge(&m, 2);
  metrics::TalMetrics::IncrementGauge(&m, 2);
  metrics::TalMetrics::DecrementGauge(&m, 2);
  EXPECT_EQ(m.CtrMap[1]->Value(), 1);
  EXPECT_EQ(m.GaugeMap[2]->Value(), 1);
  metrics::TalMetrics::SetGauge(&m, 2, 42);
  EXPECT_EQ(m.GaugeMap[2]->Value(), 42);
  metrics::TalMetrics::ResetGauge(&m, 2);
  EXPECT_EQ(m.GaugeMap[2]->Value(), 0);
  metrics::TalMetrics::SetGaugeVec(&m, 3, 5, {{"ue", "1"}});
  metrics::TalMetrics::IncrementGaugeVec(&m, 3, {{"ue", "1"}});
  metrics::TalMetrics::IncrementVecCounter(&m, 4, {{"cause", "x"}});
  EXPECT_EQ(m.GaugeVecMap[3]->With({{"ue", "1"}}).Value(), 6);
  auto text = metrics::TalMetrics::Expose(&m);
  EXPECT_NE(text.find("counter_1 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("gauge_3{ue=\"1\"} 6\n"), std::string::npos) << text;
}

TEST(Metrics, GaugesThroughTheSessionDatabase) {
  testpeers::RedisServer srv;
  ASSERT_TRUE(srv.ok()) << "the test peer redis-server did not start (is it installed?)";
  auto db = sessdb::RedisClient::Connect("127.0.0.1", srv.port());
  ASSERT_TRUE(db);
  // A node of type 1 keeps its gauges in the database.
  metrics::TalMetrics ctr;
  ctr.NodeType = 1;
  ctr.SessDb = *db;
  metrics::TalMetrics::IncrementGauge(&ctr, 7);
  metrics::TalMetrics::IncrementGauge(&ctr, 7);
  metrics::TalMetrics::SetGauge(&ctr, 8, 3);
  EXPECT_EQ(*(*db)->GetHashKeyValueByInt("gaugemetrics", "7"), 2);
  EXPECT_EQ(*(*db)->GetHashKeyValue("gaugemetrics", "8"), "3");
  // A node of type 0 reads them back; negative and non-numeric values count as 0.
  ASSERT_TRUE((*db)->SetHashKeyValue("gaugemetrics", "49", "-3", 0));
  ASSERT_TRUE((*db)->SetHashKeyValue("gaugemetrics", "50", "abc", 0));
  metrics::TalMetrics node;
  node.SessDb = *db;
  for (int id : {7, 8, 49, 50}) {
    node.GaugeMap[id] = std::make_shared<metrics::Gauge>();
    node.GaugeMap[id]->Set(100);
  }
  metrics::TalMetrics::FetchAndSetGaugeOnce(&node);
  EXPECT_EQ(node.GaugeMap[7]->Value(), 2);
  EXPECT_EQ(node.GaugeMap[8]->Value(), 3);
  EXPECT_EQ(node.GaugeMap[49]->Value(), 0);
  EXPECT_EQ(node.GaugeMap[50]->Value(), 0);
}

}  // namespace
