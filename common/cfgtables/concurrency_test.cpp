// Name tables, row rules and validators used from many threads at once: every
// answer is compared with the one computed before the threads start, and the
// error lines written add up to exactly what the calls write one by one. Run
// it under ThreadSanitizer (-DCORVANTA_TSAN=ON) to check for data races.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cfgtables/cfgdata.h"
#include "common/cfgtables/shapes.h"
#include "common/cfgtables/testing/testrow.h"
#include "common/cfgtables/validators.h"
#include "common/utils/logger/log.h"

namespace cfgtables {
namespace {

struct Call {
  std::function<std::string()> run;
  std::string want;  // the answer of a single-threaded call
  size_t error_lines = 0;
};

std::vector<Call> Calls(const std::shared_ptr<logger::MemoryOutput>& out) {
  std::vector<std::function<std::string()>> fns = {
      [] { return S(CfgDataTypeN3iwfN2fe); },
      [] { return S(CfgDataType(30)); },
      [] { return std::to_string(T(CfgDataStr{"tler"})); },
      [] { return std::to_string(T(CfgDataOpStr{"DELETE"})); },
      [] { return GetCfgDataOpStr(TalcRestMsgTypeUpdate); },
      [] { return std::to_string(CfgDataPrefixStrToType().size()); },
      [] { return std::to_string(CfgTables().size()); },
      [] { return std::to_string(IsValidUserID("001-01-0000000001")) + std::to_string(IsValidUserID("a@b")); },
      [] { return std::to_string(IsValidSrvNwName("5G:mnc001.mcc001.3gppnetwork.org")); },
      [] { return std::to_string(IsDigits("12a")) + std::to_string(IsValidMcc("")); },
      [] { return std::to_string(IsIpv4Port("10.0.0.1:-5")) + std::to_string(IsHostPort(":6379")); },
      [] { return std::to_string(IsValidURL("http://a b")) + std::to_string(IsValidIP("2001:db8::1")); },
      [] { return std::to_string(IsValidUUID("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}")); },
      [] { return std::to_string(IsValidFirewallRule("10.0.0.0/8/443/6")); },
      [] { return Ipv6IntToString(0x20010db800000001ull); },
      [] {
        return EncodeRows<testing::KindsRow>("KindsTable", {R"({"id":"11111111111111111111111111111111"})", "{}"});
      },
      [] {
        return EncodeRows<testing::KindsRow>("KindsTable", {"{}", R"({"small":256})"});
      },
  };
  std::vector<Call> calls;
  for (auto& f : fns) {
    out->Clear();
    std::string want = f();
    calls.push_back({f, want, out->Lines().size()});
  }
  out->Clear();
  return calls;
}

TEST(Concurrency, ManyThreadsGetTheSingleThreadedAnswers) {
  auto out = std::make_shared<logger::MemoryOutput>();
  auto old = logger::SetOutput(out);
  uint32_t level = logger::GetLevel();
  logger::SetLevel(logger::ErrorLevel);

  const auto calls = Calls(out);
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // Each thread walks the calls from its own starting point.
        for (size_t i = 0; i < calls.size(); ++i) {
          const Call& c = calls[(i + static_cast<size_t>(t)) % calls.size()];
          if (c.run() != c.want) wrong.fetch_add(1);
        }
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();

  size_t lines_per_round = 0;
  for (const auto& c : calls) lines_per_round += c.error_lines;
  const size_t lines = out->Lines().size();
  logger::SetOutput(old);
  logger::SetLevel(level);

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(lines_per_round, 0u);
  EXPECT_EQ(lines, lines_per_round * kThreads * kRounds);
}

}  // namespace
}  // namespace cfgtables
