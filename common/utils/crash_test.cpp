#include <gtest/gtest.h>

#include "common/base/chan.h"
#include "common/base/eventually.h"
#include "common/utils/crash.h"
#include "common/utils/logger/log.h"

namespace {

class CrashGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::make_shared<logger::MemoryOutput>();
    old_ = logger::SetOutput(out_);
  }
  void TearDown() override { logger::SetOutput(old_); }
  std::vector<std::string> Msgs() {
    std::vector<std::string> m;
    for (auto& l : out_->Lines()) {
      auto p = l.find("msg=\"");
      m.push_back(l.substr(p + 5, l.rfind('"') - p - 5));
    }
    return m;
  }
  std::shared_ptr<logger::MemoryOutput> out_;
  std::shared_ptr<logger::Output> old_;
};

TEST_F(CrashGuard, NormalEndWritesNothing) {
  utils::Guarded(true, [] {});
  EXPECT_TRUE(out_->Lines().empty());
}

TEST_F(CrashGuard, FaultInTaskIsDumpedAndProcessGoesOn) {
  for (bool recover : {true, false}) {
    out_->Clear();
    base::Chan<int> done(1);
    utils::GoGuarded(
        [&] {
          struct Done {
            base::Chan<int>& d;
            ~Done() { d.Send(1); }
          } guard{done};
          std::vector<int> v;
          (void)v.at(3);  // index out of range
        },
        recover);
    done.Recv();
    // The guard runs after the body's frames are gone; wait for its last record.
    EXPECT_TRUE(base::Eventually([&] {
      auto m = Msgs();
      return !m.empty() && m.back().rfind("mustRecover", 0) == 0;
    }));
    auto m = Msgs();
    ASSERT_GE(m.size(), 5u);
    EXPECT_EQ(m[0].rfind("HandleCrash: ", 0), 0u) << m[0];
    EXPECT_NE(m[0].find("vector"), std::string::npos);
    EXPECT_EQ(m[1], ">>>>> START CrashDump: ");
    EXPECT_EQ(m[m.size() - 2], "<<<<< END CrashDump: ");
    EXPECT_EQ(m.back(), recover ? "mustRecover: true" : "mustRecover: false");
    EXPECT_EQ(m[m.size() - 3], "");  // the piece after the final line break
    EXPECT_GE(m.size(), 6u);         // at least one stack frame
    for (auto& l : out_->Lines()) EXPECT_NE(l.find("level=error"), std::string::npos);
  }
}

}  // namespace
