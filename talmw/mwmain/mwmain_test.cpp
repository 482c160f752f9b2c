#include <thread>

#include <gtest/gtest.h>

#include "talmw/mwmain/mwcomps.h"

TEST(MWComps, OneEmptyRecordForAllTasks) {
  mwmain::MWComps* a = nullptr;
  mwmain::MWComps* b = nullptr;
  std::thread t1([&] { a = mwmain::GetMWCompsInstance(); });
  std::thread t2([&] { b = mwmain::GetMWCompsInstance(); });
  t1.join();
  t2.join();
  ASSERT_EQ(a, b);
  EXPECT_FALSE(a->Sessdb);
  EXPECT_FALSE(a->Timer);
  EXPECT_FALSE(a->Tracer);
  EXPECT_FALSE(a->Metrics);
  EXPECT_FALSE(a->Config);
  EXPECT_FALSE(a->CfgMgrAgent);
  EXPECT_FALSE(a->LogEvt);
  // Operations on the absent components do nothing.
  metrics::TalMetrics::IncrementGauge(a->Metrics.get(), 3);
  logevt::TalLogEvt::PostAlarm(a->LogEvt.get(), "nas", logevt::CommonAlarm{});
}
